#include "collector/collector.hpp"

#include <mosquitto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "batch/batch_time.hpp"
#include "collector/line_events.hpp"
#include "log/log.hpp"

namespace {

constexpr int kQos = 1;
constexpr std::chrono::milliseconds kRetryMin{500};
constexpr std::chrono::milliseconds kRetryMax{30000};
constexpr std::chrono::seconds kBurstQuiet{60};

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A topic or payload as it may go into a log line: short, printable.
std::string shown(const std::string& s, size_t max = 160) {
    std::string out;
    for (char c : s.substr(0, max)) {
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    if (s.size() > max) out += "...";
    return out;
}

}  // namespace

Collector::Collector(CollectorConfig config)
    : config_(std::move(config)), store_(pg_conninfo(config_)), away_since_ms_(steady_ms()) {
    limits_.line_level = line_level_of_filter(config_.mqtt_topic_filter);
    limits_.days_old = config_.event_max_days_old;
    limits_.days_ahead = config_.event_max_days_ahead;
    if (!parse_cutoff_time(config_.daily_cutoff_time, cutoff_hour_, cutoff_minute_))
        throw std::invalid_argument("DAILY_CUTOFF_TIME is not a time of day");
    static std::once_flag init;
    std::call_once(init, [] { mosquitto_lib_init(); });
    mosq_ = mosquitto_new(config_.mqtt_client_id.c_str(), false, this);
    if (!mosq_) throw std::runtime_error("cannot create the MQTT client");
    if (!config_.mqtt_username.empty())
        mosquitto_username_pw_set(
            mosq_, config_.mqtt_username.c_str(),
            config_.mqtt_password.empty() ? nullptr : config_.mqtt_password.c_str());
    mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_disconnect_callback_set(mosq_, on_disconnect);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    mosquitto_message_callback_set(mosq_, on_message);
    starter_ = std::thread([this] { starter_main(); });
}

Collector::~Collector() {
    stop();
    if (mosq_) mosquitto_destroy(mosq_);
}

void Collector::stop() {
    std::lock_guard<std::mutex> one_at_a_time(stop_mutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (starter_.joinable()) starter_.join();
    if (loop_started_) {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        loop_started_ = false;
    }
    store_.disconnect();
}

double Collector::seconds_away_from_broker() const {
    if (broker_connected_.load()) return 0.0;
    return static_cast<double>(steady_ms() - away_since_ms_.load()) / 1000.0;
}

bool Collector::pause(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

bool Collector::bring_up_database() {
    auto delay = kRetryMin;
    std::string last;
    while (!stopping_.load()) {
        std::string why;
        if (store_.connect(why)) {
            const int ran = store_.migrate(why);
            if (ran >= 0) {
                if (ran > 0)
                    tglog::info("PostgreSQL schema migrated to version " +
                                std::to_string(store_.schema_version()));
                if (!last.empty()) tglog::info("PostgreSQL reachable again");
                return true;
            }
        }
        if (why != last) tglog::error("PostgreSQL: " + why + " (retrying)");
        last = why;
        if (!pause(delay)) break;
        delay = std::min(delay * 2, kRetryMax);
    }
    return false;
}

void Collector::starter_main() {
    if (!bring_up_database()) return;
    database_ready_ = true;
    tglog::info("PostgreSQL ready, schema version " + std::to_string(store_.schema_version()));
    // The first connection is the starter's to retry: libmosquitto's loop
    // takes over reconnecting only once a connection was made. From the
    // loop's start the store is the network thread's alone.
    auto delay = kRetryMin;
    std::string last;
    while (true) {
        const int rc = mosquitto_connect_async(mosq_, config_.mqtt_host.c_str(), config_.mqtt_port,
                                               config_.mqtt_keepalive_s);
        if (rc == MOSQ_ERR_SUCCESS) break;
        const std::string why =
            rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
        if (why != last)
            tglog::error("MQTT broker " + config_.mqtt_host + ":" +
                         std::to_string(config_.mqtt_port) + ": " + why + " (retrying)");
        last = why;
        if (!pause(delay)) return;
        delay = std::min(delay * 2, kRetryMax);
    }
    if (mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS) loop_started_ = true;
}

void Collector::on_connect(mosquitto* mosq, void* self_ptr, int rc) {
    auto* self = static_cast<Collector*>(self_ptr);
    if (rc != 0) {
        tglog::error("MQTT broker refused the collector: " +
                     std::string(mosquitto_connack_string(rc)));
        return;
    }
    self->broker_connected_ = true;
    // The session outlives the connection, but subscribing again is harmless
    // and covers a broker that lost its sessions.
    mosquitto_subscribe(mosq, nullptr, self->config_.mqtt_topic_filter.c_str(), kQos);
    tglog::info("MQTT connected to " + self->config_.mqtt_host + ":" +
                std::to_string(self->config_.mqtt_port));
}

void Collector::on_subscribe(mosquitto*, void* self_ptr, int, int count, const int* granted) {
    auto* self = static_cast<Collector*>(self_ptr);
    // 0x80: the broker refused the filter (its access list, a malformed filter).
    if (count < 1 || granted[0] >= 0x80) {
        tglog::error("MQTT broker refused the subscription to " + self->config_.mqtt_topic_filter);
        return;
    }
    tglog::info("MQTT subscribed to " + self->config_.mqtt_topic_filter + " with QoS " +
                std::to_string(granted[0]));
}

void Collector::on_disconnect(mosquitto*, void* self_ptr, int rc) {
    auto* self = static_cast<Collector*>(self_ptr);
    if (self->broker_connected_.exchange(false)) self->away_since_ms_ = steady_ms();
    if (rc != 0 && !self->stopping_.load())
        tglog::warning("MQTT connection lost (" + std::string(mosquitto_strerror(rc)) +
                       "); reconnecting");
}

void Collector::on_message(mosquitto* mosq, void* self_ptr, const mosquitto_message* msg) {
    auto* self = static_cast<Collector*>(self_ptr);
    const std::string topic = msg->topic ? msg->topic : "";
    const std::string payload(static_cast<const char*>(msg->payload),
                              static_cast<size_t>(std::max(msg->payloadlen, 0)));
    if (!self->handle(topic, payload)) {
        // Stopped before the message was committed: the acknowledgement that
        // libmosquitto queued must not leave. A socket shut down under it
        // fails the write; the broker keeps the message for the next start.
        const int fd = mosquitto_socket(mosq);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
}

bool Collector::store_until_done(const std::function<PlantStore::Result(std::string&)>& write,
                                 PlantStore::Result& result, std::string& why) {
    auto delay = kRetryMin;
    std::string last;
    while (true) {
        if (!store_.connected()) {
            database_ready_ = false;
            std::string cwhy;
            if (!store_.connect(cwhy) || store_.migrate(cwhy) < 0) {
                if (cwhy != last) tglog::error("PostgreSQL: " + cwhy + " (holding the message)");
                last = cwhy;
                if (!pause(delay)) return false;
                delay = std::min(delay * 2, kRetryMax);
                continue;
            }
            database_ready_ = true;
            tglog::info("PostgreSQL reachable again");
        }
        result = write(why);
        if (result != PlantStore::Result::Retry) return true;
        if (why != last) tglog::error("PostgreSQL: " + why + " (holding the message)");
        last = why;
        store_.disconnect();
        database_ready_ = false;
        if (!pause(delay)) return false;
        delay = std::min(delay * 2, kRetryMax);
    }
}

void Collector::note_refusal(const std::string& verdict, const std::string& topic,
                             const std::string& why) {
    // A board gone wrong, or someone forging, may send thousands a second:
    // the first of a burst is logged, the rest counted into the next line.
    const auto now = std::chrono::steady_clock::now();
    const std::string key = verdict + " " + topic;
    Burst& b = bursts_[key];
    if (b.logged.time_since_epoch().count() != 0 && now - b.logged < kBurstQuiet) {
        ++b.unlogged;
        return;
    }
    std::string more;
    if (b.unlogged > 0) more = " (and " + std::to_string(b.unlogged) + " more like it before)";
    tglog::error("refused a message on " + shown(topic) + " (" + verdict + "): " + shown(why) +
                 more);
    b.logged = now;
    b.unlogged = 0;
    if (bursts_.size() > 10000) bursts_.clear();  // topics made up by the thousand
}

bool Collector::refuse(const std::string& verdict, const std::string& topic,
                       const std::string& payload, const std::string& why) {
    note_refusal(verdict, topic, why);
    const PlantStore::Refusal refusal{topic, payload, verdict, why};
    PlantStore::Result result;
    std::string dbwhy;
    if (!store_until_done([&](std::string& w) { return store_.refuse(refusal, w); }, result,
                          dbwhy))
        return false;
    if (result == PlantStore::Result::Rejected)
        tglog::error("PostgreSQL would not keep a refused message: " + dbwhy);
    return true;
}

bool Collector::handle(const std::string& topic, const std::string& payload) {
    LineEvent event;
    std::string why;
    if (kind_of_topic(topic) == EventKind::Other) return true;  // not ours: nothing to keep
    if (!parse_line_event(topic, payload, event, why)) {
        ++unreadable_;
        return refuse("unreadable", topic, payload, why);
    }
    switch (check_line_event(event, limits_, counting_day(), why)) {
        case Verdict::WrongLine:
            ++wrong_line_;
            return refuse("wrong_line", topic, payload, why);
        case Verdict::Invalid:
            ++invalid_;
            return refuse("invalid", topic, payload, why);
        case Verdict::Accepted:
            break;
    }
    PlantStore::Result result;
    if (!store_until_done([&](std::string& w) { return store_.apply(event, w); }, result, why))
        return false;
    if (result == PlantStore::Result::Rejected) {
        ++refused_;
        return refuse("database", topic, payload, why);
    }
    ++stored_;
    return true;
}

std::string Collector::counting_day() const {
    return counting_date_at(std::time(nullptr), cutoff_hour_, cutoff_minute_);
}
