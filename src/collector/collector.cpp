#include "collector/collector.hpp"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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

Collector::Collector(CollectorConfig config, std::function<void(CollectorStep)> at)
    : config_(std::move(config)),
      at_(std::move(at)),
      store_(pg_conninfo(config_)),
      away_since_ms_(steady_ms()) {
    limits_.line_level = line_level_of_filter(config_.mqtt_topic_filter);
    limits_.days_old = config_.event_max_days_old;
    limits_.days_ahead = config_.event_max_days_ahead;
    if (!parse_cutoff_time(config_.daily_cutoff_time, cutoff_hour_, cutoff_minute_))
        throw std::invalid_argument("DAILY_CUTOFF_TIME is not a time of day");
    static std::once_flag init;
    std::call_once(init, [] { mosquitto_lib_init(); });
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::runtime_error("cannot make an eventfd");
    mosq_ = mosquitto_new(config_.mqtt_client_id.c_str(), false, this);
    if (!mosq_) {
        ::close(wake_fd_);
        throw std::runtime_error("cannot create the MQTT client");
    }
    // Its loop is ours: libmosquitto then only queues what it sends from
    // within a read (the acknowledgements), and run_loop() decides when the
    // queue is written.
    mosquitto_threaded_set(mosq_, true);
    if (!config_.mqtt_username.empty())
        mosquitto_username_pw_set(
            mosq_, config_.mqtt_username.c_str(),
            config_.mqtt_password.empty() ? nullptr : config_.mqtt_password.c_str());
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_disconnect_callback_set(mosq_, on_disconnect);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    mosquitto_message_callback_set(mosq_, on_message);
    network_ = std::thread([this] { network_main(); });
}

Collector::~Collector() {
    stop();
    if (mosq_) mosquitto_destroy(mosq_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Collector::stop() {
    std::lock_guard<std::mutex> one_at_a_time(stop_mutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    const uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) {
        // Already signalled: the counter is full, which wakes the poll too.
    }
    if (network_.joinable()) network_.join();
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

bool Collector::connect_broker() {
    auto delay = kRetryMin;
    std::string last;
    bool first = true;
    while (!stopping_.load()) {
        const int rc = first ? mosquitto_connect(mosq_, config_.mqtt_host.c_str(),
                                                 config_.mqtt_port, config_.mqtt_keepalive_s)
                             : mosquitto_reconnect(mosq_);
        if (rc == MOSQ_ERR_SUCCESS) return true;
        first = first && rc != MOSQ_ERR_ERRNO && rc != MOSQ_ERR_CONN_REFUSED;
        const std::string why =
            rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
        if (why != last)
            tglog::error("MQTT broker " + config_.mqtt_host + ":" +
                         std::to_string(config_.mqtt_port) + ": " + why + " (retrying)");
        last = why;
        if (!pause(delay)) return false;
        delay = std::min(delay * 2, kRetryMax);
    }
    return false;
}

void Collector::network_main() {
    if (!bring_up_database()) return;
    database_ready_ = true;
    tglog::info("PostgreSQL ready, schema version " + std::to_string(store_.schema_version()));
    run_loop();
}

void Collector::run_loop() {
    const size_t group_max = static_cast<size_t>(config_.commit_group_messages);
    bool connected_before = false;
    bool gave_up = false;  // a commit given up for stop(): not tried again
    while (!stopping_.load()) {
        int fd = mosquitto_socket(mosq_);
        if (fd < 0) {
            // Whatever was read from the lost connection is committed (a
            // repeat of it later changes nothing); its acknowledgements die
            // with the connection and the broker sends it again.
            if (!group_.empty() && !commit_group()) {
                gave_up = true;
                break;
            }
            // A broker that takes the connection and then drops it (a
            // refused login, a broker going down) is not hammered.
            if (connected_before && !pause(reconnect_delay_)) break;
            reconnect_delay_ = std::min(reconnect_delay_ * 2, kRetryMax);
            connected_before = true;
            if (!connect_broker()) break;
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        // Past its time a group still takes what is already waiting on the
        // socket (up to its size): a backlog then goes in full groups, one
        // disk flush each, instead of one per window.
        pollfd ready{fd, POLLIN, 0};
        if (!group_.empty() &&
            (group_.size() >= group_max || (now >= group_due_ && ::poll(&ready, 1, 0) == 0))) {
            if (!commit_group()) {
                gave_up = true;
                break;
            }
            if (at_) at_(CollectorStep::Committed);
        }
        int wait_ms = 1000;
        if (group_.empty()) {
            // Between groups every queued packet may go: the acknowledgements
            // of what is committed, subscriptions, pings.
            mosquitto_loop_misc(mosq_);
            if (mosquitto_want_write(mosq_)) mosquitto_loop_write(mosq_, 1);
        } else {
            wait_ms = static_cast<int>(std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(group_due_ - now).count()));
        }
        fd = mosquitto_socket(mosq_);
        if (fd < 0) continue;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (group_.empty() && mosquitto_want_write(mosq_)) fds[0].events |= POLLOUT;
        const int n = ::poll(fds, 2, wait_ms);
        if (n <= 0) continue;
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) mosquitto_loop_read(mosq_, 1);
    }
    // A stop inside a group's window: committed if the database answers now
    // (its acknowledgements then leave with the disconnection).
    if (!group_.empty() && !gave_up) commit_group();
    if (!group_.empty()) {
        // Given up before its commit: its acknowledgements must not leave. A
        // socket shut down under them fails the write; the broker keeps the
        // messages for the next start.
        const int fd = mosquitto_socket(mosq_);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        group_.clear();
    } else {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_write(mosq_, 1);
    }
    broker_connected_ = false;
}

void Collector::on_connect(mosquitto* mosq, void* self_ptr, int rc) {
    auto* self = static_cast<Collector*>(self_ptr);
    if (rc != 0) {
        tglog::error("MQTT broker refused the collector: " +
                     std::string(mosquitto_connack_string(rc)));
        return;
    }
    self->broker_connected_ = true;
    self->reconnect_delay_ = kRetryMin;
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

void Collector::on_message(mosquitto*, void* self_ptr, const mosquitto_message* msg) {
    auto* self = static_cast<Collector*>(self_ptr);
    const std::string topic = msg->topic ? msg->topic : "";
    const std::string payload(static_cast<const char*>(msg->payload),
                              static_cast<size_t>(std::max(msg->payloadlen, 0)));
    self->receive(topic, payload);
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

Collector::Pending Collector::refusal(const std::string& verdict, const std::string& topic,
                                     const std::string& payload, const std::string& why) {
    note_refusal(verdict, topic, why);
    return {topic, payload, PlantStore::write_of(PlantStore::Refusal{topic, payload, verdict, why}),
            false};
}

void Collector::receive(const std::string& topic, const std::string& payload) {
    if (kind_of_topic(topic) == EventKind::Other) return;  // not ours: nothing to keep
    LineEvent event;
    std::string why;
    if (!parse_line_event(topic, payload, event, why)) {
        ++unreadable_;
        group_.push_back(refusal("unreadable", topic, payload, why));
    } else {
        switch (check_line_event(event, limits_, counting_day(), why)) {
            case Verdict::WrongLine:
                ++wrong_line_;
                group_.push_back(refusal("wrong_line", topic, payload, why));
                break;
            case Verdict::Invalid:
                ++invalid_;
                group_.push_back(refusal("invalid", topic, payload, why));
                break;
            case Verdict::Accepted:
                group_.push_back({topic, payload, PlantStore::write_of(event), true});
                break;
        }
    }
    if (group_.size() == 1)
        group_due_ = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(config_.commit_group_ms);
    if (at_) at_(CollectorStep::Received);
}

bool Collector::commit_group() {
    std::vector<PlantStore::Write> writes;
    writes.reserve(group_.size());
    for (const auto& p : group_) writes.push_back(p.write);
    PlantStore::Result result;
    std::string why;
    ++groups_;
    largest_group_ = std::max<uint64_t>(largest_group_, group_.size());
    const auto began = std::chrono::steady_clock::now();
    if (!store_until_done([&](std::string& w) { return store_.commit(writes, w); }, result, why))
        return false;
    commit_us_ += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now() - began)
                                            .count());
    if (result == PlantStore::Result::Applied) {
        for (const auto& p : group_) stored_ += p.event ? 1 : 0;
        group_.clear();
        return true;
    }
    // Something in it the database will not take: each alone, so that only
    // that one is refused.
    for (const auto& p : group_) {
        if (!store_until_done([&](std::string& w) { return store_.commit({p.write}, w); }, result,
                              why))
            return false;
        if (result == PlantStore::Result::Applied) {
            stored_ += p.event ? 1 : 0;
            continue;
        }
        if (!p.event) {
            tglog::error("PostgreSQL would not keep a refused message: " + why);
            continue;
        }
        ++refused_;
        const Pending r = refusal("database", p.topic, p.payload, why);
        if (!store_until_done([&](std::string& w) { return store_.commit({r.write}, w); }, result,
                              why))
            return false;
        if (result != PlantStore::Result::Applied)
            tglog::error("PostgreSQL would not keep a refused message: " + why);
    }
    group_.clear();
    return true;
}

std::string Collector::counting_day() const {
    return counting_date_at(std::time(nullptr), cutoff_hour_, cutoff_minute_);
}
