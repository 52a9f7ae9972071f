#pragma once
// Sends the service's events to an MQTT broker without ever holding up the
// caller: publish() only queues, and the network is the publisher's own
// business.
//
// Owns a libmosquitto client, a bounded queue of messages waiting to be sent
// and two threads: the network thread (connects, reconnects with a growing
// delay, reads and writes the socket) and the sender (hands queued messages
// to libmosquitto while connected, oldest first). Every message goes out with
// QoS 1, not retained. At most max_inflight messages are handed over and not
// yet acknowledged; the rest stay in the queue, so an outage costs at most
// queue_limit messages of memory. When the queue is full the oldest message
// is dropped: the newest events are the ones worth having after an outage.
// A tracked message (publish_tracked) is never the one dropped: it is kept
// elsewhere until its acknowledgement, which on_acknowledged reports; its
// sender bounds how many it queues. One that is still unacknowledged at
// shutdown is simply not reported.
//
// The broker keeps <prefix>/status: "online" (retained) on every connect,
// "offline" (retained) on shutdown, and "offline" as the last will when the
// process dies or the connection is lost without a goodbye.
//
// Lifecycle: construct (starts the threads; connecting happens on the network
// thread, so a broker that is down or a name that does not resolve neither
// fails nor blocks the constructor) -> publish() -> shutdown() -> destroy.
//
// Threads: publish(), the counters and connected() may be called from any
// thread at once. shutdown() may be called from any thread, more than once;
// from the moment it begins, publish() drops everything. The log functions are called from the
// caller's thread (drops) and the publisher's threads, so they must be
// thread-safe; they never see the password.
//
// Failures: settings that mqtt_settings_problems() rejects, or a client that
// cannot be set up (TLS files), throw from the constructor. Everything that
// happens on the network later (refused, lost, wrong password) is logged and
// retried; messages wait in the queue meanwhile.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;

struct MqttSettings {
    std::string host;
    int port = 1883;
    // Topics go under it (event_payloads.hpp); default_topic_prefix(camera)
    // is the usual choice.
    std::string topic_prefix;
    std::string username;  // empty: anonymous
    std::string password;
    std::string ca_file;    // non-empty: TLS, the broker's certificate checked against it
    std::string client_id;  // empty: libmosquitto makes one up
    size_t queue_limit = 1000;
    int keepalive_s = 30;
    // Messages handed to libmosquitto and not yet acknowledged.
    int max_inflight = 20;
    // Wait between connection attempts: doubles from min to max while the
    // broker stays away.
    std::chrono::milliseconds reconnect_delay_min{1000};
    std::chrono::milliseconds reconnect_delay_max{30000};
    // While messages are being dropped, a line about it at most this often.
    std::chrono::milliseconds drop_log_interval{30000};
    // Empty functions: lines go to standard output and error.
    std::function<void(const std::string&)> log;
    std::function<void(const std::string&)> log_error;
    // The broker acknowledged the tracked message with this token. Called on
    // the network thread, never under the publisher's lock; it must not block.
    std::function<void(uint64_t token)> on_acknowledged;
};

// One line per problem, naming the configuration key (MQTT_HOST, MQTT_PORT,
// MQTT_TOPIC_PREFIX, MQTT_USERNAME, MQTT_CA_FILE, MQTT_QUEUE_LIMIT,
// MQTT_KEEPALIVE); empty when the settings can be used.
std::vector<std::string> mqtt_settings_problems(const MqttSettings& settings);

class MqttPublisher {
  public:
    explicit MqttPublisher(MqttSettings settings);
    // Shuts down with a short drain.
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Queues a message; never waits for the network. False when the message
    // could not be kept as it is: the queue was full and its oldest message
    // was dropped to make room (this one is queued), or the topic is not one
    // a message can be published on, or the publisher is shut down (this one
    // is dropped). Every drop is counted in dropped().
    bool publish(const std::string& topic, std::string payload);
    // Like publish(), for a message whose sender keeps it until the broker
    // acknowledged it: `token` (not 0) comes back through on_acknowledged.
    // Never dropped to make room; false only for an unusable topic or after
    // shutdown.
    bool publish_tracked(const std::string& topic, std::string payload, uint64_t token);

    // Waits up to `drain` for the queue to empty and every message to be
    // acknowledged, then publishes "offline", disconnects cleanly (the broker
    // does not send the last will) and stops the threads. What is still
    // queued after the drain is dropped and counted.
    void shutdown(std::chrono::milliseconds drain);

    bool connected() const { return connected_.load(); }
    // Messages the broker acknowledged (the status messages not included).
    uint64_t published() const { return published_.load(); }
    uint64_t dropped() const { return dropped_.load(); }
    // Messages waiting in the queue right now.
    size_t queued() const { return queued_.load(); }
    const std::string& topic_prefix() const { return settings_.topic_prefix; }

  private:
    struct Message {
        uint64_t seq;
        std::string topic;
        std::string payload;
        uint64_t token = 0;  // set for a tracked message, zero otherwise
    };
    struct Inflight {
        bool is_status = false;
        uint64_t token = 0;
    };
    bool enqueue(const std::string& topic, std::string payload, uint64_t token);

    static void on_connect(struct mosquitto* mosq, void* self, int rc);
    static void on_disconnect(struct mosquitto* mosq, void* self, int rc);
    static void on_publish(struct mosquitto* mosq, void* self, int mid);

    void network_main();
    void sender_main();
    // Records a message libmosquitto took (under mutex_); its acknowledgement
    // may have come already.
    // Returns the token of a tracked message whose acknowledgement came
    // already, for the caller to report once the lock is released.
    uint64_t note_handed_over(int mid, bool is_status, uint64_t token = 0);
    bool drained() const;  // under mutex_
    void info(const std::string& line) const;
    void error(const std::string& line) const;
    std::string where() const;

    const MqttSettings settings_;
    struct mosquitto* mosq_ = nullptr;

    std::atomic<bool> connected_{false};
    std::atomic<uint64_t> published_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<size_t> queued_{0};

    mutable std::mutex mutex_;      // guards everything below
    std::condition_variable wake_;  // queue, connection, acknowledgements, stopping
    std::deque<Message> queue_;
    uint64_t next_seq_ = 0;
    // Handed over and not yet acknowledged, by message id.
    std::map<int, Inflight> inflight_;
    // Acknowledgements that came before mosquitto_publish returned the id.
    std::set<int> early_acks_;
    int inflight_events_ = 0;
    // After a reconnect libmosquitto sends the unacknowledged messages again;
    // new ones wait until those are through, so the order holds.
    bool resending_ = false;
    bool stop_sender_ = false;
    bool stop_network_ = false;
    bool closing_ = false;  // the clean disconnect is under way
    bool shut_down_ = false;
    bool reset_backoff_ = false;
    std::string refusal_;  // the broker's reason when it refused the last connect
    std::chrono::steady_clock::time_point last_drop_log_{};
    uint64_t drops_at_last_log_ = 0;

    std::mutex shutdown_mutex_;  // one shutdown at a time
    std::thread network_;
    std::thread sender_;
};
