#pragma once
// Takes every line's events from the broker into the plant's PostgreSQL
// database, so that a message the broker handed over is in the database
// before the broker hears it was received.
//
// Owns a libmosquitto client with a persistent session (clean_session off,
// the configured fixed client id, the topic filter subscribed at QoS 1) and
// the writer's PlantStore connection. Threads: a starter, which connects to
// PostgreSQL and migrates the schema (retrying with a growing wait) and only
// then connects to the broker; and libmosquitto's network thread, which
// reconnects to the broker with a growing wait and runs the message handler.
// The handler commits each message in its own transaction before it returns.
// libmosquitto (2.0) queues a QoS 1 message's acknowledgement before calling
// the handler, but its threaded loop writes queued packets only once the
// handler has returned, so the broker is answered after the commit: a
// collector killed mid-write leaves the message unacknowledged and the broker
// sends it again. While PostgreSQL is away the handler waits (the broker may
// drop the silent connection meanwhile; the message then comes again). A
// message that cannot be read, that is not its topic's line's to send, whose
// values are out of bounds (check_line_event) or that the database refuses as
// data is refused: counted, logged once per burst, kept with its raw payload
// in refused_messages and acknowledged: holding it would stop the line's
// queue behind it for good. What still can be lost lies outside the collector: the
// broker's queue for an absent session is bounded (mosquitto's
// max_queued_messages, 1000 by default; a plant sets it to 0, no limit).
//
// Lifecycle: construct (starts the starter; nothing blocks) -> ... -> stop()
// (also from the destructor): a handler waiting for PostgreSQL gives up, and
// cuts the connection so that the message stays unacknowledged.
// Any thread may call the accessors and stop().
// Failures: settings are checked by load_collector_config(); everything on
// the network is logged and retried.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "collector/collector_config.hpp"
#include "collector/line_events.hpp"
#include "collector/plant_store.hpp"

struct mosquitto;
struct mosquitto_message;

class Collector {
  public:
    explicit Collector(CollectorConfig config);
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    void stop();

    bool broker_connected() const { return broker_connected_.load(); }
    // Seconds since the broker connection was last up (or since the start,
    // before the first); 0 while connected.
    double seconds_away_from_broker() const;
    bool database_ready() const { return database_ready_.load(); }
    uint64_t stored() const { return stored_.load(); }          // messages committed
    uint64_t unreadable() const { return unreadable_.load(); }  // skipped: payload or topic
    uint64_t refused() const { return refused_.load(); }        // skipped: the database said no
    uint64_t wrong_line() const { return wrong_line_.load(); }  // skipped: another line's camera
    uint64_t invalid() const { return invalid_.load(); }        // skipped: values out of bounds
    // The collector's counting day now (YYYY-MM-DD), by DAILY_CUTOFF_TIME.
    std::string counting_day() const;

  private:
    static void on_connect(mosquitto* mosq, void* self, int rc);
    static void on_disconnect(mosquitto* mosq, void* self, int rc);
    static void on_subscribe(mosquitto* mosq, void* self, int mid, int count, const int* granted);
    static void on_message(mosquitto* mosq, void* self, const mosquitto_message* msg);

    void starter_main();
    // Until the store is connected and migrated, or stopping; false when stopping.
    bool bring_up_database();
    // True once the message is committed, or skipped for good; false when
    // stop() came while it waited for PostgreSQL.
    bool handle(const std::string& topic, const std::string& payload);
    // Runs `write` until the database commits or refuses it, waiting out (and
    // reconnecting through) connection trouble; false when stop() came first.
    bool store_until_done(const std::function<PlantStore::Result(std::string&)>& write,
                          PlantStore::Result& result, std::string& why);
    // Logs (once per burst), and keeps the message in refused_messages;
    // false when stop() came first.
    bool refuse(const std::string& verdict, const std::string& topic,
                const std::string& payload, const std::string& why);
    void note_refusal(const std::string& verdict, const std::string& topic,
                      const std::string& why);
    // Waits `delay` unless stop() comes first; false when stopping.
    bool pause(std::chrono::milliseconds delay);

    const CollectorConfig config_;
    EventLimits limits_;
    int cutoff_hour_ = 20;
    int cutoff_minute_ = 0;
    struct Burst {
        std::chrono::steady_clock::time_point logged{};
        uint64_t unlogged = 0;
    };
    std::map<std::string, Burst> bursts_;  // the network thread's
    PlantStore store_;  // the network thread's, after the starter handed it over
    mosquitto* mosq_ = nullptr;

    std::atomic<bool> broker_connected_{false};
    std::atomic<bool> database_ready_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> stored_{0};
    std::atomic<uint64_t> unreadable_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> wrong_line_{0};
    std::atomic<uint64_t> invalid_{0};
    std::atomic<int64_t> away_since_ms_;  // steady clock, ms; meaningful while not connected

    std::mutex stop_mutex_;
    std::mutex mutex_;  // for the waits only
    std::condition_variable wake_;
    bool loop_started_ = false;  // the starter's, read by stop() after joining it
    std::thread starter_;
};
