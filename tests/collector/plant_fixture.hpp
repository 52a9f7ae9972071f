#pragma once
// A plant in miniature for end-to-end tests: the program's PostgreSQL
// cluster with a database of the test's own, a mosquitto broker, the
// collector binary on them, and boards publishing through the service's own
// MQTT publisher.
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "events/event_payloads.hpp"
#include "events/mqtt_publisher.hpp"
#include "mqtt_test_broker.hpp"
#include "plant_db.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

// Polls `done` until it holds or `cap` passes.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds cap = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + cap;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class TestPlant {
  public:
    TestPlant(PgTestCluster& cluster, int web_port = 0)
        : cluster_(cluster),
          conninfo_(cluster.conninfo(fresh_database(cluster))),
          broker_(free_port()),
          web_port_(web_port) {
        write_file(dir_.file("collector.env"),
                   "MQTT_HOST=127.0.0.1\nMQTT_PORT=" + std::to_string(broker_.port()) +
                       "\nMQTT_CLIENT_ID=collector-under-test\nMQTT_KEEPALIVE=5\n"
                       "PG_HOST=127.0.0.1\nPG_PORT=" +
                       std::to_string(cluster.port()) + "\nPG_DBNAME=" + dbname() +
                       "\nPG_USER=postgres\nPG_SSLMODE=disable\nWEB_PORT=" +
                       std::to_string(web_port) +
                       // The tests' batches are dated in 2024 (closed_batch below).
                       "\nEVENT_MAX_DAYS_OLD=36500\n");
    }

    bool start_broker() { return broker_.start(); }
    const std::string& conninfo() const { return conninfo_; }
    std::string dbname() const {
        const auto at = conninfo_.find("dbname=") + 7;
        return conninfo_.substr(at, conninfo_.find(' ', at) - at);
    }
    int broker_port() const { return broker_.port(); }
    std::string config_path() const { return dir_.file("collector.env"); }

    // Settings after the fixture's own (a key given again takes the later value).
    void add_settings(const std::string& lines) {
        write_file(config_path(), read_file(config_path()) + lines);
    }

    // Starts the collector (or `command`, another program in its place) and
    // waits for its subscription.
    bool start_collector(const std::vector<std::string>& command = {}) {
        launch_collector(command);
        return collector_->wait_for_output("MQTT subscribed", std::chrono::seconds(60));
    }
    void launch_collector(const std::vector<std::string>& command = {}) {
        collector_ = std::make_unique<Process>(ProcessOptions{
            command.empty() ? std::vector<std::string>{COLLECTOR_BIN, config_path()} : command,
            {},
            {},
            ""});
    }
    void stop_broker() { broker_.stop(); }
    // How often the collector has said `text` so far (standard output and error).
    size_t said(const std::string& text) const {
        const std::string all = collector_->out() + collector_->err();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    Process& collector() { return *collector_; }
    // Ends the collector by `sig`; its output stays readable until the next start.
    void end_collector(int sig) {
        if (!collector_) return;
        collector_->signal(sig);
        last_ = collector_->wait(std::chrono::seconds(60));
    }
    const ProcessResult& last_run() const { return last_; }

    // A board's publisher on this broker (or on `port`), as the service sets
    // it up, anonymous or as `user`.
    std::unique_ptr<MqttPublisher> board(const std::string& camera, const std::string& user = "",
                                         const std::string& password = "", int port = 0) {
        MqttSettings s;
        s.host = "127.0.0.1";
        s.port = port ? port : broker_.port();
        s.topic_prefix = default_topic_prefix(camera);
        s.client_id = "board-" + camera + (user.empty() ? "" : "-as-" + user);
        s.username = user;
        s.password = password;
        s.keepalive_s = 5;
        s.reconnect_delay_min = std::chrono::milliseconds(100);
        s.reconnect_delay_max = std::chrono::milliseconds(500);
        s.log = [](const std::string&) {};
        s.log_error = [](const std::string&) {};
        return std::make_unique<MqttPublisher>(s);
    }

    std::string value(const std::string& sql) const { return value_of(conninfo_, sql); }
    bool wait_value(const std::string& sql, const std::string& expected,
                    std::chrono::milliseconds cap = std::chrono::seconds(60)) const {
        return wait_until([&] { return value(sql) == expected; }, cap);
    }

  private:
    PgTestCluster& cluster_;
    std::string conninfo_;
    TestBroker broker_;
    TempDir dir_;
    int web_port_;
    std::unique_ptr<Process> collector_;
    ProcessResult last_;
};

inline BatchClosedEvent closed_batch(const std::string& camera, int batch, int count,
                                     const std::string& outcome = "stored") {
    BatchClosedEvent e;
    e.camera = camera;
    e.counting_date = "2024-03-05";
    e.batch = batch;
    e.count = count;
    char start[32], end[32];
    std::snprintf(start, sizeof start, "2024-03-05T%02d:%02d:00", 6 + batch / 60, batch % 60);
    std::snprintf(end, sizeof end, "2024-03-05T%02d:%02d:30", 6 + batch / 60, batch % 60);
    e.start = start;
    e.end = end;
    e.outcome = outcome;
    e.reason = "board";
    e.has_health = true;
    return e;
}

inline void publish_closed(MqttPublisher& board, const BatchClosedEvent& e) {
    board.publish(batch_closed_topic(board.topic_prefix()), batch_closed_payload(e));
}
