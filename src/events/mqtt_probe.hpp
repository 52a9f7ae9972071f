#pragma once
// One connection to an MQTT broker, made and closed again, to say whether the
// settings get in: for the configuration checks, run by a person or a unit
// before a start. Nothing is published or subscribed.
//
// The probe connects under a client id of its own (libmosquitto's random one)
// with a clean session: a running client's fixed id, and the session the
// broker keeps under it, are never touched.
//
// Blocks the caller for at most about `timeout` (a host name is resolved on
// the caller's thread, as the system resolver answers). Any thread; owns
// nothing after it returns. Failures are the result, never exceptions.
#include <chrono>
#include <string>

#include "events/mqtt_publisher.hpp"

struct MqttProbe {
    bool accepted = false;
    // "host:port" and what happened: accepted (with the user name), refused
    // by the broker (its reason: bad user name or password, not authorised),
    // or not reached (the system's reason, or no answer within the timeout).
    std::string text;
};

// Uses host, port, username, password and ca_file of `settings`.
MqttProbe probe_mqtt_broker(const MqttSettings& settings, std::chrono::milliseconds timeout);
