#pragma once
// A mosquitto broker of the test's own on 127.0.0.1, with its configuration
// and persistence in a temporary folder, and a subscribing client. Both are
// for one test; the broker is stopped by its pid.
//
// The broker keeps sessions across a restart (persistence on) and the
// subscriber's session is persistent: whatever is published while the
// subscriber is away, it gets once it is back, so tests do not race the
// publisher's reconnect against the subscriber's.
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

inline void init_mosquitto_for_tests() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

inline bool port_accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

class TestBroker {
  public:
    // With `username`, only that user with `password` may connect.
    explicit TestBroker(int port, const std::string& username = "",
                        const std::string& password = "")
        : port_(port) {
        std::string conf = "listener " + std::to_string(port) + " 127.0.0.1\n" +
                           "persistence true\npersistence_location " + dir_.path() + "/\n";
        if (geteuid() == 0) conf += "user root\n";
        if (username.empty()) {
            conf += "allow_anonymous true\n";
        } else {
            const std::string passwd = dir_.file("passwd");
            run_process({{"/usr/bin/mosquitto_passwd", "-b", "-c", passwd, username, password},
                         {},
                         {},
                         ""});
            conf += "allow_anonymous false\npassword_file " + passwd + "\n";
        }
        write_file(dir_.file("mosquitto.conf"), conf);
    }
    // Each of `users` (name, password) may connect, nobody else, and what
    // each may read and write is `acl`, a mosquitto access list.
    TestBroker(int port, const std::vector<std::pair<std::string, std::string>>& users,
               const std::string& acl)
        : TestBroker(port, users.at(0).first, users.at(0).second) {
        const std::string passwd = dir_.file("passwd");
        for (size_t i = 1; i < users.size(); ++i)
            run_process(
                {{"/usr/bin/mosquitto_passwd", "-b", passwd, users[i].first, users[i].second},
                 {},
                 {},
                 ""});
        write_file(dir_.file("acl"), acl);
        write_file(dir_.file("mosquitto.conf"),
                   read_file(dir_.file("mosquitto.conf")) + "acl_file " + dir_.file("acl") + "\n");
    }
    ~TestBroker() { stop(); }
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;

    int port() const { return port_; }

    // Starts the broker and waits until it takes connections.
    bool start() {
        process_ = std::make_unique<Process>(
            ProcessOptions{{"/usr/sbin/mosquitto", "-c", dir_.file("mosquitto.conf")}, {}, {}, ""});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (port_accepts(port_)) return true;
            if (!process_->running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Stops it the polite way, so it saves its sessions.
    void stop() {
        if (!process_) return;
        process_->signal(SIGTERM);
        process_->wait(std::chrono::seconds(15));
        process_.reset();
    }

  private:
    TempDir dir_;
    int port_;
    std::unique_ptr<Process> process_;
};

struct Received {
    std::string topic;
    std::string payload;
    bool retained = false;
};

class TestSubscriber {
  public:
    // Subscribes to `filter` with QoS 1 on every connect.
    TestSubscriber(int port, std::string filter, const std::string& client_id)
        : filter_(std::move(filter)) {
        init_mosquitto_for_tests();
        mosq_ = mosquitto_new(client_id.c_str(), false, this);
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* obj, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, static_cast<TestSubscriber*>(obj)->filter_.c_str(),
                                    1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* obj, int, int, const int*) {
            auto* self = static_cast<TestSubscriber*>(obj);
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->subscribed_ = true;
            self->cv_.notify_all();
        });
        mosquitto_message_callback_set(
            mosq_, [](mosquitto*, void* obj, const mosquitto_message* msg) {
                auto* self = static_cast<TestSubscriber*>(obj);
                std::lock_guard<std::mutex> lock(self->mutex_);
                self->received_.push_back({msg->topic,
                                           std::string(static_cast<const char*>(msg->payload),
                                                       static_cast<size_t>(msg->payloadlen)),
                                           msg->retain});
                self->cv_.notify_all();
            });
        mosquitto_connect_async(mosq_, "127.0.0.1", port, 10);
        mosquitto_loop_start(mosq_);
    }
    ~TestSubscriber() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    TestSubscriber(const TestSubscriber&) = delete;
    TestSubscriber& operator=(const TestSubscriber&) = delete;

    bool wait_subscribed(std::chrono::seconds timeout = std::chrono::seconds(15)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return subscribed_; });
    }

    // Waits until what has arrived satisfies `done`.
    bool wait_for(const std::function<bool(const std::vector<Received>&)>& done,
                  std::chrono::seconds timeout = std::chrono::seconds(15)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return done(received_); });
    }

    std::vector<Received> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

    // The payloads that arrived on `topic`, in order.
    std::vector<std::string> payloads(const std::string& topic) {
        std::vector<std::string> out;
        for (const auto& r : received())
            if (r.topic == topic) out.push_back(r.payload);
        return out;
    }

  private:
    std::string filter_;
    mosquitto* mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool subscribed_ = false;
    std::vector<Received> received_;
};

// Whether `topic` has seen `payload` among `got`.
inline bool has_message(const std::vector<Received>& got, const std::string& topic,
                        const std::string& payload) {
    for (const auto& r : got)
        if (r.topic == topic && r.payload == payload) return true;
    return false;
}

inline size_t count_on(const std::vector<Received>& got, const std::string& topic) {
    size_t n = 0;
    for (const auto& r : got) n += r.topic == topic ? 1 : 0;
    return n;
}
