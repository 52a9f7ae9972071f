/*
 * Makes one throwaway client, connects it and turns the result into a verdict and one line of
 * text. No network thread is started: the caller's thread drives mosquitto_loop until on_connect
 * has filled the Outcome, a call fails or the deadline passes. Which of these ended the loop
 * decides the text.
 */
#include "events/mqtt_probe.hpp"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

struct Outcome {
    bool answered = false;
    // The broker's CONNACK code, 0 when accepted; -1 until on_connect has run.
    int connack = -1;
};

void on_connect(struct mosquitto*, void* obj, int rc) {
    auto* o = static_cast<Outcome*>(obj);
    o->answered = true;
    o->connack = rc;
}

// errno is passed in because later calls may overwrite it; it counts only for MOSQ_ERR_ERRNO.
std::string failure_text(int rc, int saved_errno) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(saved_errno);
    if (rc == MOSQ_ERR_EAI) return "the host name does not resolve";
    return mosquitto_strerror(rc);
}

}  // namespace

MqttProbe probe_mqtt_broker(const MqttSettings& s, std::chrono::milliseconds timeout) {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    MqttProbe probe;
    const std::string where = "broker " + s.host + ":" + std::to_string(s.port);
    // Declared before the client and so destroyed after it: the client keeps a pointer to it for
    // on_connect.
    Outcome outcome;
    std::unique_ptr<mosquitto, void (*)(mosquitto*)> mosq(mosquitto_new(nullptr, true, &outcome),
                                                          mosquitto_destroy);
    if (!mosq) {
        probe.text = where + ": no MQTT client could be made (" + std::strerror(errno) + ")";
        return probe;
    }
    mosquitto_connect_callback_set(mosq.get(), on_connect);
    int rc = MOSQ_ERR_SUCCESS;
    if (!s.username.empty())
        rc = mosquitto_username_pw_set(mosq.get(), s.username.c_str(),
                                       s.password.empty() ? nullptr : s.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && !s.ca_file.empty())
        rc = mosquitto_tls_set(mosq.get(), s.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        probe.text = where + ": the client cannot be set up: " + failure_text(rc, errno);
        return probe;
    }
    const int keepalive_s = 10;
    rc = mosquitto_connect_async(mosq.get(), s.host.c_str(), s.port, keepalive_s);
    int saved_errno = errno;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (rc == MOSQ_ERR_SUCCESS && !outcome.answered &&
           std::chrono::steady_clock::now() < deadline) {
        // Waits for at most about 100 ms, which bounds how far the deadline is overrun. on_connect
        // runs inside this call, on this thread, so Outcome needs no lock.
        rc = mosquitto_loop(mosq.get(), 100, 1);
        saved_errno = errno;
    }
    // The answer is looked at before rc, because a refusal can end the loop with an error too and
    // the broker's reason says more.
    if (outcome.answered && outcome.connack == 0) {
        probe.accepted = true;
        probe.text = where + ": connected" +
                     (s.username.empty() ? " without a user name" : " as " + s.username) +
                     (s.ca_file.empty() ? "" : " over TLS");
        mosquitto_disconnect(mosq.get());
        // One more pass, so that the DISCONNECT can be written before the client is destroyed.
        mosquitto_loop(mosq.get(), 100, 1);
    } else if (outcome.answered) {
        probe.text = where + ": refused the connection: " + mosquitto_connack_string(outcome.connack) +
                     (s.username.empty() ? " (no MQTT_USERNAME set)" : " (user " + s.username + ")");
    } else if (rc != MOSQ_ERR_SUCCESS) {
        probe.text = where + ": not reached: " + failure_text(rc, saved_errno);
    } else {
        // Whole seconds, rounded down: 2500 ms reads "2 s".
        probe.text = where + ": no answer within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                     " s";
    }
    return probe;
}
