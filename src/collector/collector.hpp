#pragma once
// Takes every line's events from the broker into the plant's PostgreSQL
// database, so that a message the broker handed over is in the database
// before the broker hears it was received.
//
// Owns a libmosquitto client with a persistent session (clean_session off,
// the configured fixed client id, the topic filter subscribed at QoS 1) and
// the writer's PlantStore connection, both driven by one network thread of
// its own: it connects to PostgreSQL and migrates the schema (retrying with a
// growing wait), then to the broker, and runs the client's loop by hand.
//
// Messages are committed in groups: one transaction per COMMIT_GROUP_MESSAGES
// messages or COMMIT_GROUP_MS after the group's first, whichever comes first
// (past its time a group still takes the messages already waiting on the
// socket, up to its size, so that a backlog goes in full groups).
// libmosquitto queues a QoS 1 acknowledgement as it reads the message; told
// that the application runs threads (mosquitto_threaded_set) it only queues
// it, and this loop writes the queue only between groups, after the commit:
// while a group is open nothing is written to the broker at all. A collector
// killed between receipt and commit leaves its group unacknowledged, and the
// broker sends it again; killed between commit and acknowledgement, the
// broker sends it again too, and the writes are keyed so that a repeat
// changes nothing. A group the database refuses is retried message by
// message, so one bad message is refused alone. While PostgreSQL is away the
// thread holds the group and retries (the broker may drop the silent
// connection meanwhile; the messages then come again). A message that cannot
// be read, that is not its topic's line's to send, whose values are out of
// bounds (check_line_event) or that the database refuses as data is refused:
// counted, logged once per burst, kept with its raw payload in
// refused_messages and acknowledged with its group: holding it would stop the
// line's queue behind it for good. What still can be lost lies outside the
// collector: the broker's queue for an absent session is bounded (mosquitto's
// max_queued_messages, 1000 by default; a plant sets it to 0, no limit).
//
// Lifecycle: construct (starts the network thread; nothing blocks) -> ... ->
// stop() (also from the destructor): a group waiting for PostgreSQL is given
// up and the connection cut without a write, so it stays unacknowledged.
// Any thread may call the accessors and stop(); `at` (a test's seam) is
// called on the network thread.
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
#include <vector>

#include "collector/collector_config.hpp"
#include "collector/line_events.hpp"
#include "collector/plant_store.hpp"

struct mosquitto;
struct mosquitto_message;

// Points of a message's way where a test may end the process.
enum class CollectorStep {
    Received,   // a message is in the open group, not committed
    Committed,  // a group is committed, its acknowledgements not yet written
};

class Collector {
  public:
    explicit Collector(CollectorConfig config, std::function<void(CollectorStep)> at = {});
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
    // Transactions of message groups, the largest group, and the time spent
    // committing them: how a collector keeps up, for its log.
    uint64_t groups() const { return groups_.load(); }
    uint64_t largest_group() const { return largest_group_.load(); }
    double commit_seconds() const { return static_cast<double>(commit_us_.load()) / 1e6; }
    // The collector's counting day now (YYYY-MM-DD), by DAILY_CUTOFF_TIME.
    std::string counting_day() const;

  private:
    static void on_connect(mosquitto* mosq, void* self, int rc);
    static void on_disconnect(mosquitto* mosq, void* self, int rc);
    static void on_subscribe(mosquitto* mosq, void* self, int mid, int count, const int* granted);
    static void on_message(mosquitto* mosq, void* self, const mosquitto_message* msg);

    // A message read and judged, waiting for its group's commit.
    struct Pending {
        std::string topic;
        std::string payload;
        PlantStore::Write write;  // the event's, or its refusal's
        bool event = false;       // false: a refusal
    };

    void network_main();
    // Until the store is connected and migrated, or stopping; false when stopping.
    bool bring_up_database();
    // Until the broker took the connection, or stopping; false when stopping.
    bool connect_broker();
    // Reads, groups, commits, acknowledges, until stop().
    void run_loop();
    // Judges one message into the open group.
    void receive(const std::string& topic, const std::string& payload);
    // Commits the open group; false when stop() came while it waited for
    // PostgreSQL (nothing of the group may be acknowledged then).
    bool commit_group();
    // Runs `write` until the database commits or refuses it, waiting out (and
    // reconnecting through) connection trouble; false when stop() came first.
    bool store_until_done(const std::function<PlantStore::Result(std::string&)>& write,
                          PlantStore::Result& result, std::string& why);
    Pending refusal(const std::string& verdict, const std::string& topic,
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
    std::function<void(CollectorStep)> at_;
    std::vector<Pending> group_;  // the network thread's
    std::chrono::steady_clock::time_point group_due_{};
    std::chrono::milliseconds reconnect_delay_{500};  // the network thread's
    PlantStore store_;  // the network thread's
    mosquitto* mosq_ = nullptr;

    std::atomic<bool> broker_connected_{false};
    std::atomic<bool> database_ready_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> stored_{0};
    std::atomic<uint64_t> unreadable_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> wrong_line_{0};
    std::atomic<uint64_t> invalid_{0};
    std::atomic<uint64_t> groups_{0};
    std::atomic<uint64_t> largest_group_{0};
    std::atomic<uint64_t> commit_us_{0};
    std::atomic<int64_t> away_since_ms_;  // steady clock, ms; meaningful while not connected

    std::mutex stop_mutex_;
    std::mutex mutex_;  // for the waits only
    std::condition_variable wake_;
    int wake_fd_ = -1;  // an eventfd: stop() ends the network thread's poll
    std::thread network_;
};
