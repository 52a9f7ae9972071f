#include "pipeline/outbox_forwarder.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "batch/batch_outbox.hpp"
#include "events/mqtt_publisher.hpp"
#include "mqtt_test_broker.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

const std::string kPrefix = "tallygate/line7";
const std::string kClosed = kPrefix + "/batch/closed";
const std::string kCount = kPrefix + "/count";

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The board's side of the database: events written as the batch store does.
// Like the store it waits for the forwarder's read lock: without a wait its
// commit fails whenever a round happens to be reading, and the events it
// meant to write never exist.
class Board {
  public:
    explicit Board(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
        sqlite3_busy_timeout(db_, 30000);
        create_outbox_table(db_);
    }
    ~Board() { sqlite3_close(db_); }
    void close_batches(int from, int to) {
        ASSERT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db_);
        for (int n = from; n < to; ++n)
            outbox_append(db_, kClosed, "batch " + std::to_string(n), "2026-12-16 10:00:00");
        ASSERT_EQ(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db_);
    }

  private:
    sqlite3* db_ = nullptr;
};

// A publisher and a forwarder wired as the service wires them: the
// publisher's acknowledgements go to the forwarder. The publisher is shut
// down first, so no acknowledgement comes after the forwarder is gone.
class Sender {
  public:
    Sender(int port, const std::string& db_path) {
        MqttSettings s;
        s.host = "127.0.0.1";
        s.port = port;
        s.topic_prefix = kPrefix;
        s.keepalive_s = 5;
        s.queue_limit = 10;
        s.reconnect_delay_min = 100ms;
        s.reconnect_delay_max = 300ms;
        s.log = [](const std::string&) {};
        s.log_error = [](const std::string&) {};
        s.on_acknowledged = [relay = relay_](uint64_t id) {
            if (OutboxForwarder* f = relay->load()) f->acknowledged(id);
        };
        publisher = std::make_unique<MqttPublisher>(s);
        OutboxForwarderSettings fs;
        fs.db_path = db_path;
        fs.window = 8;
        fs.poll = 50ms;
        forwarder = std::make_unique<OutboxForwarder>(
            fs, [p = publisher.get()](const std::string& topic, const std::string& payload,
                                      uint64_t token) {
                return p->publish_tracked(topic, payload, token);
            });
        relay_->store(forwarder.get());
    }
    ~Sender() {
        publisher->shutdown(0ms);
        relay_->store(nullptr);
        forwarder.reset();
    }

    std::unique_ptr<MqttPublisher> publisher;
    std::unique_ptr<OutboxForwarder> forwarder;

  private:
    std::shared_ptr<std::atomic<OutboxForwarder*>> relay_ =
        std::make_shared<std::atomic<OutboxForwarder*>>(nullptr);
};

std::vector<std::string> first_arrivals(const std::vector<std::string>& payloads) {
    std::vector<std::string> out;
    for (const auto& p : payloads)
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    return out;
}

std::vector<std::string> batches(int from, int to) {
    std::vector<std::string> out;
    for (int n = from; n < to; ++n) out.push_back("batch " + std::to_string(n));
    return out;
}

}  // namespace

// Batch events outlast a broker outage far longer than the publisher's
// queue, and another one with a restart of the sender in the middle of it;
// count events are best effort and make room for nothing the outbox holds.
TEST(OutboxForwarder, EveryEventArrivesThroughAnOutageAndARestart) {
    TempDir dir;
    const std::string db = dir.file("batches.db");
    Board board(db);
    TestBroker broker(free_port());
    ASSERT_TRUE(broker.start());
    TestSubscriber sub(broker.port(), kPrefix + "/#", "office");
    ASSERT_TRUE(sub.wait_subscribed());

    board.close_batches(0, 5);
    {
        Sender sender(broker.port(), db);
        ASSERT_TRUE(wait_until([&] { return sub.payloads(kClosed).size() >= 5; }));
        ASSERT_TRUE(wait_until([&] { return sender.forwarder->waiting() == 0; }));

        broker.stop();
        ASSERT_TRUE(wait_until([&] { return !sender.publisher->connected(); }));
        // More than the publisher's queue holds; once the forwarder has
        // handed its share over, a flood of counts comes behind.
        board.close_batches(5, 45);
        sender.forwarder->wake();
        EXPECT_TRUE(wait_until([&] { return sender.forwarder->waiting() == 40; }));
        for (int i = 0; i < 40; ++i)
            sender.publisher->publish(kCount, "count " + std::to_string(i));
        EXPECT_GT(sender.publisher->dropped(), 0u);
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(sub.wait_for([&](const std::vector<Received>& got) {
            return has_message(got, kClosed, "batch 44");
        }));
        ASSERT_TRUE(wait_until([&] { return sender.forwarder->waiting() == 0; }));

        broker.stop();
        ASSERT_TRUE(wait_until([&] { return !sender.publisher->connected(); }));
        board.close_batches(45, 60);
        sender.forwarder->wake();
        EXPECT_TRUE(wait_until([&] { return sender.forwarder->waiting() == 15; }));
    }  // the sender stops while the broker is down

    ASSERT_TRUE(broker.start());
    Sender again(broker.port(), db);
    ASSERT_TRUE(wait_until([&] { return again.forwarder->waiting() == 0; }));
    ASSERT_TRUE(sub.wait_for(
        [&](const std::vector<Received>& got) { return has_message(got, kClosed, "batch 59"); }));
    EXPECT_EQ(first_arrivals(sub.payloads(kClosed)), batches(0, 60));
}

// A database of an earlier version gains the table and keeps its rows; a
// removal of an entry that is already gone is no error.
TEST(OutboxForwarder, ReaderOnAnOlderDatabase) {
    TempDir dir;
    const std::string db = dir.file("old.db");
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h,
                               "CREATE TABLE batches (id INTEGER PRIMARY KEY); "
                               "INSERT INTO batches VALUES (1), (2);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(h);
    }
    OutboxReader reader(db);
    EXPECT_EQ(reader.waiting(), 0);
    EXPECT_NO_THROW(reader.remove(42));
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM batches", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 2);
    sqlite3_finalize(st);
    sqlite3_close(h);
    EXPECT_THROW(OutboxReader(dir.file("missing.db")), std::runtime_error);
}

// At the end of a run the last close's events must be with the publisher
// before its drain begins: hand_over_waiting() returns once a round that
// began after it has handed them, without waiting for the next look.
TEST(OutboxForwarder, HandOverWaitingSendsWhatWasJustWrittenAtOnce) {
    TempDir dir;
    const std::string db = dir.file("batches.db");
    Board board(db);
    std::mutex mutex;
    std::vector<std::string> sent;
    bool accepting = true;
    OutboxForwarderSettings fs;
    fs.db_path = db;
    fs.window = 4;
    fs.poll = std::chrono::hours(1);  // only a wake or a hand-over starts a round
    OutboxForwarder forwarder(fs, [&](const std::string&, const std::string& payload, uint64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!accepting) return false;
        sent.push_back(payload);
        return true;
    });
    const auto sent_now = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    };

    ASSERT_TRUE(wait_until([&] { return forwarder.waiting() == 0; }));
    board.close_batches(0, 2);
    ASSERT_TRUE(forwarder.hand_over_waiting(30s));
    EXPECT_EQ(sent_now(), batches(0, 2));

    // More than the window: one round hands what fits, the rest waits for
    // acknowledgements.
    board.close_batches(2, 9);
    ASSERT_TRUE(forwarder.hand_over_waiting(30s));
    EXPECT_EQ(sent_now(), batches(0, 4));

    // A publisher that takes nothing more (shut down) leaves the events in
    // the outbox.
    {
        std::lock_guard<std::mutex> lock(mutex);
        accepting = false;
    }
    for (uint64_t id = 1; id <= 4; ++id) forwarder.acknowledged(id);
    ASSERT_TRUE(forwarder.hand_over_waiting(30s));
    EXPECT_EQ(sent_now(), batches(0, 4));
    EXPECT_EQ(forwarder.waiting(), 5);

    forwarder.stop();
    EXPECT_FALSE(forwarder.hand_over_waiting(30s));
}
