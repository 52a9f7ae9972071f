/*
 * Queues messages in memory and delivers them to an MQTT broker from two threads of its own, so
 * that callers of publish() don't wait for the network. The sender thread hands the front of
 * queue_ to libmosquitto; the network thread connects, reconnects and runs the callbacks, where
 * acknowledgements come in. Between the two, a message is tracked in inflight_ under the id
 * libmosquitto gave it. mutex_ guards the shared state and wake_ announces its changes; log and
 * acknowledgement callbacks are called with mutex_ released. Shutdown stops the sender first, then
 * says goodbye, then stops the network thread.
 */
#include "events/mqtt_publisher.hpp"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "events/event_payloads.hpp"

namespace {

// At least once: the broker acknowledges each message, which is what on_publish reports, and a
// resend after a lost connection can deliver a message twice.
constexpr int kQos = 1;

// Once per process and never undone: libmosquitto's global state (and the
// TLS library's) is shared by every client, and a cleanup while another
// publisher still runs would pull it from under that one.
void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

bool has_space_or_control(const std::string& s) {
    for (char c : s) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return true;
    }
    return false;
}

// Errors after which handing the same message over again cannot succeed.
bool hopeless(int rc) {
    return rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_MALFORMED_UTF8 ||
           rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_QOS_NOT_SUPPORTED;
}

// saved_errno matters only for MOSQ_ERR_ERRNO; the other codes have a text of their own in
// libmosquitto.
std::string error_text(int rc, int saved_errno) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(saved_errno);
    return mosquitto_strerror(rc);
}

}  // namespace

// Gathers the problems of all settings instead of stopping at the first, so one run shows
// everything to correct. Within host and prefix the checks are chained, and only the first that
// fails is named.
std::vector<std::string> mqtt_settings_problems(const MqttSettings& s) {
    std::vector<std::string> problems;
    if (s.host.empty()) {
        problems.push_back("MQTT_HOST is empty");
    } else if (has_space_or_control(s.host)) {
        problems.push_back("MQTT_HOST must not contain spaces or control characters");
    }
    if (s.port < 1 || s.port > 65535) {
        problems.push_back("MQTT_PORT must be between 1 and 65535 (is " + std::to_string(s.port) +
                           ")");
    }
    const std::string& prefix = s.topic_prefix;
    if (prefix.empty()) {
        problems.push_back("MQTT_TOPIC_PREFIX is empty");
    } else if (prefix.find_first_of(std::string("+#\0", 3)) != std::string::npos) {
        problems.push_back("MQTT_TOPIC_PREFIX must not contain '+', '#' or NUL");
    } else if (prefix.front() == '/' || prefix.back() == '/') {
        problems.push_back("MQTT_TOPIC_PREFIX must not begin or end with '/'");
    } else if (mosquitto_validate_utf8(prefix.c_str(), static_cast<int>(prefix.size())) !=
               MOSQ_ERR_SUCCESS) {
        problems.push_back("MQTT_TOPIC_PREFIX is not valid UTF-8");
    }
    if (!s.password.empty() && s.username.empty()) {
        problems.push_back("MQTT_USERNAME must be set when MQTT_PASSWORD is");
    }
    if (!s.ca_file.empty()) {
        std::error_code ec;
        std::ifstream f(s.ca_file);
        // A directory can open as a stream on some systems, hence the file type check as well.
        // With ec passed, a missing path gives false instead of an exception.
        if (!std::filesystem::is_regular_file(s.ca_file, ec) || !f.good()) {
            problems.push_back("MQTT_CA_FILE " + s.ca_file + " cannot be read");
        }
    }
    if (s.queue_limit < 1) problems.push_back("MQTT_QUEUE_LIMIT must be at least 1");
    // The keepalive travels as a 16-bit number of seconds, which sets the upper bound.
    if (s.keepalive_s < 5 || s.keepalive_s > 65535) {
        problems.push_back("MQTT_KEEPALIVE must be between 5 and 65535 seconds (is " +
                           std::to_string(s.keepalive_s) + ")");
    }
    if (s.max_inflight < 1) problems.push_back("MQTT in-flight limit must be at least 1");
    if (s.reconnect_delay_min.count() < 1 || s.reconnect_delay_max < s.reconnect_delay_min) {
        problems.push_back("MQTT reconnect delays must be positive, the least first");
    }
    return problems;
}

// Checks the settings before it creates anything, sets every client option before the first
// connect, and starts the threads last, since both use the client at once. Throws
// std::invalid_argument for bad settings and std::runtime_error when the client cannot be set up.
MqttPublisher::MqttPublisher(MqttSettings settings) : settings_(std::move(settings)) {
    const auto problems = mqtt_settings_problems(settings_);
    if (!problems.empty()) {
        std::string text = "MQTT settings:";
        for (const auto& p : problems) text += " " + p + ";";
        throw std::invalid_argument(text);
    }
    init_library();
    // Without an id libmosquitto makes up a random one, which it allows only with a clean session
    // (the true). `this` comes back as `obj` in the static callbacks.
    mosq_ = mosquitto_new(settings_.client_id.empty() ? nullptr : settings_.client_id.c_str(), true,
                          this);
    if (!mosq_)
        throw std::runtime_error("MQTT: cannot create a client: " +
                                 error_text(MOSQ_ERR_ERRNO, errno));

    // A constructor that throws gets no destructor call, so the client has to be destroyed here.
    auto fail = [this](const std::string& what, int rc) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        throw std::runtime_error("MQTT: " + what + ": " + error_text(rc, errno));
    };
    // Several threads call into the client: publishes must wake the network
    // thread instead of writing to the socket themselves.
    int rc = mosquitto_threaded_set(mosq_, true);
    if (rc != MOSQ_ERR_SUCCESS) fail("threaded mode", rc);
    const std::string status = status_topic(settings_.topic_prefix);
    // The will is part of the connect request, so it must be set before connecting. The broker
    // publishes it, retained, when the connection ends without a clean disconnect.
    rc = mosquitto_will_set(mosq_, status.c_str(), static_cast<int>(std::strlen(kStatusOffline)),
                            kStatusOffline, kQos, true);
    if (rc != MOSQ_ERR_SUCCESS) fail("last will", rc);
    if (!settings_.username.empty()) {
        rc = mosquitto_username_pw_set(
            mosq_, settings_.username.c_str(),
            settings_.password.empty() ? nullptr : settings_.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) fail("user name", rc);
    }
    if (!settings_.ca_file.empty()) {
        rc =
            mosquitto_tls_set(mosq_, settings_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) fail("TLS with " + settings_.ca_file, rc);
        rc = mosquitto_tls_insecure_set(mosq_, false);
        if (rc != MOSQ_ERR_SUCCESS) fail("TLS host name check", rc);
    }
    // Room for the status messages on top of the events.
    rc = mosquitto_max_inflight_messages_set(mosq_,
                                             static_cast<unsigned>(settings_.max_inflight) + 2);
    if (rc != MOSQ_ERR_SUCCESS) fail("in-flight limit", rc);
    mosquitto_connect_callback_set(mosq_, &MqttPublisher::on_connect);
    mosquitto_disconnect_callback_set(mosq_, &MqttPublisher::on_disconnect);
    mosquitto_publish_callback_set(mosq_, &MqttPublisher::on_publish);

    network_ = std::thread([this] { network_main(); });
    sender_ = std::thread([this] { sender_main(); });
}

// After an earlier shutdown() the call here returns at once. Both threads are joined before the
// client is destroyed, as they use it until they end.
MqttPublisher::~MqttPublisher() {
    shutdown(std::chrono::milliseconds(1000));
    if (mosq_) mosquitto_destroy(mosq_);
}

std::string MqttPublisher::where() const {
    std::string w = settings_.host + ":" + std::to_string(settings_.port);
    if (!settings_.username.empty()) w += " as " + settings_.username;
    if (!settings_.ca_file.empty()) w += " over TLS";
    return w;
}

// Can run on the caller's, the sender's or the network thread, so a log callback must cope with
// that.
void MqttPublisher::info(const std::string& line) const {
    if (settings_.log) {
        settings_.log(line);
    } else {
        std::cout << line << std::endl;
    }
}

void MqttPublisher::error(const std::string& line) const {
    if (settings_.log_error) {
        settings_.log_error(line);
    } else {
        std::cerr << line << std::endl;
    }
}

bool MqttPublisher::publish(const std::string& topic, std::string payload) {
    return enqueue(topic, std::move(payload), 0);
}

// A token of 0 means untracked: such a message can be evicted from a full queue and is not
// reported to on_acknowledged.
bool MqttPublisher::publish_tracked(const std::string& topic, std::string payload,
                                    uint64_t token) {
    return enqueue(topic, std::move(payload), token);
}

// Returns false when any message was dropped: this one (unusable topic, or shut down), or an older
// one that made room while this one was queued. The topic is checked before taking the lock, as
// that needs no shared state.
bool MqttPublisher::enqueue(const std::string& topic, std::string payload, uint64_t token) {
    const bool valid_topic =
        mosquitto_pub_topic_check2(topic.c_str(), topic.size()) == MOSQ_ERR_SUCCESS &&
        mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) == MOSQ_ERR_SUCCESS;
    std::string line;
    bool kept = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!valid_topic || shut_down_) {
            kept = false;
        } else {
            if (queue_.size() >= settings_.queue_limit) {
                // The oldest message nobody else keeps makes room; tracked
                // ones wait in their sender's store and are bounded there.
                const auto victim = std::find_if(queue_.begin(), queue_.end(),
                                                 [](const Message& m) { return m.token == 0; });
                // With a limit of 3 and tokens 7, 0, 0 queued, the second message goes and the
                // size stays 3. With 7, 8, 9 there is no victim, so the queue grows to 4 and
                // nothing counts as dropped.
                if (victim != queue_.end()) {
                    queue_.erase(victim);
                    kept = false;
                }
            }
            queue_.push_back(Message{next_seq_++, topic, std::move(payload), token});
            queued_.store(queue_.size());
        }
        if (!kept) {
            // fetch_add returns the value before the addition, so total includes this drop and is
            // at least 1. That is why 0 in drops_at_last_log_ can mean "nothing logged yet".
            const uint64_t total = dropped_.fetch_add(1) + 1;
            const auto now = std::chrono::steady_clock::now();
            // The first drop is said at once; after that a line at most every
            // interval, so an outage of hours does not fill the log.
            if (drops_at_last_log_ == 0 || now - last_drop_log_ >= settings_.drop_log_interval) {
                last_drop_log_ = now;
                drops_at_last_log_ = total;
                if (!valid_topic) {
                    line = "MQTT: dropped a message for the unusable topic '" + topic + "'";
                } else if (shut_down_) {
                    line = "MQTT: dropped a message published after shutdown";
                } else {
                    line = "MQTT: queue full (" + std::to_string(settings_.queue_limit) +
                           " messages), dropped the oldest";
                }
                line += "; " + std::to_string(total) + " dropped so far";
            }
        }
    }
    wake_.notify_all();
    if (!line.empty()) error(line);
    return kept;
}

// Call with mutex_ held, right after mosquitto_publish gave the id. The acknowledgement may
// already have come in on the network thread; on_publish then left the id in early_acks_, and the
// message is settled here. The token is returned in that case, so that the caller reports it;
// otherwise the result is 0 and on_publish reports it later.
uint64_t MqttPublisher::note_handed_over(int mid, bool is_status, uint64_t token) {
    if (early_acks_.erase(mid) > 0) {
        if (!is_status) published_.fetch_add(1);
        return token;
    }
    inflight_[mid] = Inflight{is_status, token};
    // Status messages are left out of this count, so they neither use up max_inflight nor hold
    // back the drain.
    if (!is_status) ++inflight_events_;
    return 0;
}

// Call with mutex_ held. The sender removes a message from the queue and enters it as in flight
// under one lock, so a message on its way between the two is not missed.
bool MqttPublisher::drained() const {
    return queue_.empty() && inflight_events_ == 0;
}

void MqttPublisher::sender_main() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        // Besides a connection and a message, this needs a free in-flight slot and no resend under
        // way. After a reconnect, events handed over earlier are thus acknowledged before new ones
        // follow.
        wake_.wait(lock, [this] {
            return stop_sender_ || (connected_.load() && !resending_ && !queue_.empty() &&
                                    inflight_events_ < settings_.max_inflight);
        });
        if (stop_sender_) break;
        // A copy goes out; the message itself stays queued (and counted)
        // until libmosquitto has taken it.
        const Message m = queue_.front();
        // Released during the call, so that publish() and the callbacks can go on. The queue may
        // change meanwhile, and the acknowledgement can arrive before the lock is taken again.
        lock.unlock();
        int mid = 0;
        const int rc =
            mosquitto_publish(mosq_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                              m.payload.data(), kQos, false);
        lock.lock();
        // A QoS 1 message that meets a connection that just went away is
        // kept by libmosquitto, which says "no connection" but has given it an
        // id and sends it after the reconnect.
        const bool taken = rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && mid != 0);
        if (taken || hopeless(rc)) {
            // enqueue may have evicted this very message while the lock was open; without
            // comparing seq, the next one would be removed unsent.
            if (!queue_.empty() && queue_.front().seq == m.seq) queue_.pop_front();
            queued_.store(queue_.size());
        }
        if (taken) {
            const uint64_t acked = note_handed_over(mid, false, m.token);
            if (acked != 0 && settings_.on_acknowledged) {
                // Called unlocked, so the callback may publish again without a deadlock.
                lock.unlock();
                settings_.on_acknowledged(acked);
                lock.lock();
            }
        } else if (hopeless(rc)) {
            dropped_.fetch_add(1);
            const std::string line =
                "MQTT: cannot publish on " + m.topic + ": " + error_text(rc, errno) + "; dropped";
            lock.unlock();
            error(line);
            lock.lock();
        } else {
            // Out of memory or a client in transition: try again shortly.
            wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_sender_; });
        }
        // Wakes shutdown(), which may be waiting for the queue to drain.
        wake_.notify_all();
    }
}

// Each round of the outer loop is one connection attempt and, if it succeeds, the life of that
// connection. The inner loop runs until an error or a stop; what follows it decides between
// ending, logging and waiting for the next attempt.
void MqttPublisher::network_main() {
    auto delay = settings_.reconnect_delay_min;
    bool first = true;
    std::string last_failure;
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_network_) break;
        }
        // Resolving the name and opening the socket happen here, on this
        // thread, never on the caller's.
        int rc = first ? mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port,
                                                 settings_.keepalive_s)
                       : mosquitto_reconnect_async(mosq_);
        // Saved at once, because locking, logging and other calls before its use may change errno.
        int saved_errno = errno;
        first = false;
        if (rc == MOSQ_ERR_SUCCESS) {
            std::chrono::steady_clock::time_point stop_deadline{};
            while (true) {
                // The callbacks run inside this call and take mutex_ themselves, so it must not be
                // held here. The wait of at most about 500 ms also bounds how late a stop is
                // noticed.
                rc = mosquitto_loop(mosq_, 500, 1);
                saved_errno = errno;
                if (rc != MOSQ_ERR_SUCCESS) break;
                std::lock_guard<std::mutex> lock(mutex_);
                if (!stop_network_ && !closing_) continue;
                // Stopping: without a connection there is nothing to finish;
                // with one, the goodbye is written out first, for a while.
                if (!connected_.load()) break;
                const auto now = std::chrono::steady_clock::now();
                // The zero time point means no deadline has been set: the first pass that sees the
                // stop sets it 2 s ahead, and later passes compare against it.
                if (stop_deadline == std::chrono::steady_clock::time_point{}) {
                    stop_deadline = now + std::chrono::seconds(2);
                } else if (now >= stop_deadline) {
                    break;
                }
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (closing_) {
            // Disconnected on purpose: no reconnecting, only the end.
            wake_.wait(lock, [this] { return stop_network_; });
            break;
        }
        if (stop_network_) break;
        // connected_ is of no use here, as on_disconnect has usually cleared it by now.
        // reset_backoff_ is set by on_connect and stays set, so it tells whether the broker
        // accepted this round's connection.
        const bool was_connected = reset_backoff_;
        if (reset_backoff_) {
            reset_backoff_ = false;
            delay = settings_.reconnect_delay_min;
            last_failure.clear();
        }
        // A refusal by the broker explains more than the loop's error code. It is cleared
        // afterwards so that it does not colour the next round.
        std::string why = refusal_.empty() ? error_text(rc, saved_errno) : refusal_;
        refusal_.clear();
        std::string line;
        if (was_connected) {
            line = "MQTT: connection to " + where() + " lost (" + why + "); reconnecting";
        } else if (why != last_failure) {
            line = "MQTT: cannot connect to " + where() + ": " + why + "; retrying";
        }
        last_failure = why;
        if (!line.empty()) {
            lock.unlock();
            error(line);
            lock.lock();
        }
        wake_.wait_for(lock, delay, [this] { return stop_network_; });
        // With delays of 1 s and 30 s the waits are 1, 2, 4, 8, 16, 30 and then 30 s each, until a
        // connection succeeds and starts again from the least.
        delay = std::min(delay * 2, settings_.reconnect_delay_max);
    }
}

// Runs on the network thread for each answer to a connect. On a refusal it only keeps the reason
// for network_main; connected_ stays false, so the sender remains idle.
void MqttPublisher::on_connect(struct mosquitto* mosq, void* obj, int rc) {
    auto* self = static_cast<MqttPublisher*>(obj);
    if (rc != 0) {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->refusal_ = std::string("refused: ") + mosquitto_connack_string(rc);
        return;
    }
    const std::string topic = status_topic(self->settings_.topic_prefix);
    int mid = 0;
    // Sent on each connect, not just the first: the will may have left a retained "offline" on the
    // topic, which this replaces.
    const int prc =
        mosquitto_publish(mosq, &mid, topic.c_str(), static_cast<int>(std::strlen(kStatusOnline)),
                          kStatusOnline, kQos, true);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (prc == MOSQ_ERR_SUCCESS) self->note_handed_over(mid, true);
        // Events still unacknowledged here were handed over on an earlier connection and are sent
        // again by libmosquitto. New ones wait until their count is 0.
        self->resending_ = self->inflight_events_ > 0;
        self->reset_backoff_ = true;
        self->connected_.store(true);
    }
    self->wake_.notify_all();
    self->info("MQTT: connected to " + self->where());
}

// inflight_ is kept, since libmosquitto resends those messages under the same ids. Reconnecting is
// left to network_main, once its loop call returns the error.
void MqttPublisher::on_disconnect(struct mosquitto*, void* obj, int) {
    auto* self = static_cast<MqttPublisher*>(obj);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->connected_.store(false);
    }
    self->wake_.notify_all();
}

// Called when the broker has acknowledged the message with this id. An id not in inflight_ means
// the acknowledgement outran note_handed_over, which then finds it in early_acks_.
void MqttPublisher::on_publish(struct mosquitto*, void* obj, int mid) {
    auto* self = static_cast<MqttPublisher*>(obj);
    uint64_t token = 0;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        const auto it = self->inflight_.find(mid);
        if (it == self->inflight_.end()) {
            self->early_acks_.insert(mid);
        } else {
            if (!it->second.is_status) {
                --self->inflight_events_;
                self->published_.fetch_add(1);
            }
            token = it->second.token;
            self->inflight_.erase(it);
            // With three events left over from the old connection, the third acknowledgement lets
            // the sender go on.
            if (self->inflight_events_ == 0) self->resending_ = false;
        }
    }
    self->wake_.notify_all();
    if (token != 0 && self->settings_.on_acknowledged) self->settings_.on_acknowledged(token);
}

// Takes no new messages, gives queued and in-flight ones up to `drain` to finish, then ends both
// threads. It may take longer than `drain`, because the goodbye and the network thread have time
// limits of their own.
void MqttPublisher::shutdown(std::chrono::milliseconds drain) {
    // A second caller waits here until the first has finished and then returns at shut_down_, so a
    // return means the threads have ended.
    std::lock_guard<std::mutex> one_at_a_time(shutdown_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + drain;
    size_t unsent = 0;
    int unacknowledged = 0;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (shut_down_) return;
        shut_down_ = true;  // publish() takes nothing more
        wake_.wait_until(lock, deadline, [this] { return drained(); });
        stop_sender_ = true;
    }
    wake_.notify_all();
    // Joined before counting: the sender may still be inside mosquitto_publish, and its message
    // belongs to either the unsent or the unacknowledged ones.
    if (sender_.joinable()) sender_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unsent = queue_.size();
        unacknowledged = inflight_events_;
        queue_.clear();
        queued_.store(0);
        // Unacknowledged events are not added to the drops, since they may have reached the
        // broker.
        dropped_.fetch_add(unsent);
    }
    if (unsent > 0 || unacknowledged > 0) {
        error("MQTT: shutting down with " + std::to_string(unsent) + " messages unsent and " +
              std::to_string(unacknowledged) + " not acknowledged");
    }

    const bool was_connected = connected_.load();
    if (was_connected) {
        // The goodbye goes before the disconnect on the same connection, so
        // the broker stores it; the clean disconnect keeps the will unsent.
        const std::string topic = status_topic(settings_.topic_prefix);
        int mid = 0;
        const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(),
                                         static_cast<int>(std::strlen(kStatusOffline)),
                                         kStatusOffline, kQos, true);
        std::unique_lock<std::mutex> lock(mutex_);
        if (rc == MOSQ_ERR_SUCCESS) {
            note_handed_over(mid, true);
            // The goodbye gets at least 1 s even if the drain used up all its time.
            const auto ack_deadline =
                std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
            // If the acknowledgement came first, note_handed_over did not enter the id and this
            // returns at once. A lost connection ends the wait as well.
            wake_.wait_until(lock, ack_deadline,
                             [&] { return inflight_.count(mid) == 0 || !connected_.load(); });
        }
        // Set before the disconnect, so that network_main takes the end of the connection as
        // intended and does not reconnect.
        closing_ = true;
        lock.unlock();
        mosquitto_disconnect(mosq_);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Ends the waits in network_main, both the one between attempts and the one after a
        // disconnect on purpose.
        stop_network_ = true;
    }
    wake_.notify_all();
    if (network_.joinable()) network_.join();
    // The network thread can give up at its 2 s deadline without on_disconnect having run, so the
    // flag is cleared here too.
    connected_.store(false);
    if (was_connected) info("MQTT: disconnected from " + where());
}
