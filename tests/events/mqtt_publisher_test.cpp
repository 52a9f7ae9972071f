#include "events/mqtt_publisher.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "events/event_payloads.hpp"
#include "mqtt_test_broker.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

const std::string kPrefix = "tallygate/line1";

// Log lines as the service would keep them, from any thread.
struct CapturedLog {
    std::mutex mutex;
    std::vector<std::string> lines;

    std::function<void(const std::string&)> sink(const std::string& level) {
        return [this, level](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(level + " " + line);
        };
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    bool contains(const std::string& text) {
        for (const auto& l : snapshot())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

MqttSettings test_settings(int port, CapturedLog& log) {
    MqttSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.topic_prefix = kPrefix;
    s.keepalive_s = 5;
    s.reconnect_delay_min = 100ms;
    s.reconnect_delay_max = 500ms;
    s.log = log.sink("info");
    s.log_error = log.sink("error");
    return s;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::vector<std::string> numbered(const std::string& stem, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(stem + std::to_string(i));
    return out;
}

// QoS 1 is "at least once": a broker that restarts may hand the subscriber
// a message again. What counts is that each arrives, in order, once first.
std::vector<std::string> first_arrivals(const std::vector<std::string>& payloads) {
    std::vector<std::string> out;
    for (const auto& p : payloads)
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    return out;
}

}  // namespace

TEST(MqttSettings, ProblemsNameTheKey) {
    TempDir dir;
    write_file(dir.file("ca.pem"), "not checked here, only read");
    MqttSettings good;
    good.host = "broker.plant.local";
    good.topic_prefix = kPrefix;
    good.username = "line1";
    good.password = "pw";
    good.ca_file = dir.file("ca.pem");
    EXPECT_TRUE(mqtt_settings_problems(good).empty());

    struct Case {
        const char* key;
        std::function<void(MqttSettings&)> spoil;
    };
    const std::vector<Case> cases = {
        {"MQTT_HOST", [](MqttSettings& s) { s.host = ""; }},
        {"MQTT_HOST", [](MqttSettings& s) { s.host = "broker plant"; }},
        {"MQTT_PORT", [](MqttSettings& s) { s.port = 0; }},
        {"MQTT_PORT", [](MqttSettings& s) { s.port = 65536; }},
        {"MQTT_TOPIC_PREFIX", [](MqttSettings& s) { s.topic_prefix = ""; }},
        {"MQTT_TOPIC_PREFIX", [](MqttSettings& s) { s.topic_prefix = "tallygate/+"; }},
        {"MQTT_TOPIC_PREFIX", [](MqttSettings& s) { s.topic_prefix = "tallygate/#"; }},
        {"MQTT_TOPIC_PREFIX", [](MqttSettings& s) { s.topic_prefix = "tallygate/"; }},
        {"MQTT_USERNAME", [](MqttSettings& s) { s.username = ""; }},
        {"MQTT_CA_FILE", [&](MqttSettings& s) { s.ca_file = dir.file("missing.pem"); }},
        {"MQTT_CA_FILE", [&](MqttSettings& s) { s.ca_file = dir.path(); }},
        {"MQTT_QUEUE_LIMIT", [](MqttSettings& s) { s.queue_limit = 0; }},
        {"MQTT_KEEPALIVE", [](MqttSettings& s) { s.keepalive_s = 2; }},
    };
    for (const auto& c : cases) {
        MqttSettings s = good;
        c.spoil(s);
        const auto problems = mqtt_settings_problems(s);
        SCOPED_TRACE(c.key);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].find(c.key), std::string::npos) << problems[0];
        EXPECT_EQ(problems[0].find("pw"), std::string::npos) << problems[0];
        // The publisher refuses what the check refuses.
        EXPECT_THROW(MqttPublisher{s}, std::invalid_argument);
    }
}

// No broker anywhere: publish() keeps the newest queue_limit messages,
// refuses what cannot be published, and shutting down does not hang.
TEST(MqttPublisher, QueueKeepsTheNewestWithoutABroker) {
    CapturedLog log;
    MqttSettings s = test_settings(free_port(), log);
    s.queue_limit = 3;
    MqttPublisher publisher(s);

    std::vector<bool> kept;
    for (int i = 0; i < 7; ++i)
        kept.push_back(publisher.publish(count_topic(kPrefix), "m" + std::to_string(i)));
    EXPECT_EQ(kept, (std::vector<bool>{true, true, true, false, false, false, false}));
    EXPECT_EQ(publisher.queued(), 3u);
    EXPECT_EQ(publisher.dropped(), 4u);
    EXPECT_FALSE(publisher.connected());

    for (const std::string topic : {"tallygate/+/count", "tallygate/#", "", "bad\xff"}) {
        EXPECT_FALSE(publisher.publish(topic, "x")) << topic;
    }
    EXPECT_EQ(publisher.dropped(), 8u);
    EXPECT_EQ(publisher.queued(), 3u);

    // Eight drops, but the first one was said and the interval has not passed.
    size_t drop_lines = 0;
    for (const auto& l : log.snapshot()) drop_lines += l.find("dropped") != std::string::npos;
    EXPECT_EQ(drop_lines, 1u);
    EXPECT_TRUE(log.contains("1 dropped so far"));

    publisher.shutdown(0ms);
    publisher.shutdown(0ms);
    EXPECT_EQ(publisher.queued(), 0u);
    EXPECT_EQ(publisher.dropped(), 11u);  // the three left in the queue too
    EXPECT_FALSE(publisher.publish(count_topic(kPrefix), "late"));
    EXPECT_EQ(publisher.published(), 0u);
}

TEST(MqttPublisher, RepeatedDropsAreSaidAgainAfterTheInterval) {
    CapturedLog log;
    MqttSettings s = test_settings(free_port(), log);
    s.queue_limit = 1;
    s.drop_log_interval = 50ms;
    MqttPublisher publisher(s);
    publisher.publish(count_topic(kPrefix), "a");
    publisher.publish(count_topic(kPrefix), "b");
    EXPECT_TRUE(log.contains("1 dropped so far"));
    // Drops keep coming; sooner or later the interval has passed.
    ASSERT_TRUE(wait_until([&] {
        publisher.publish(count_topic(kPrefix), "c");
        return log.contains("error MQTT: queue full");
    }));
    ASSERT_TRUE(wait_until([&] {
        publisher.publish(count_topic(kPrefix), "c");
        for (const auto& l : log.snapshot())
            if (l.find("dropped so far") != std::string::npos &&
                l.find(" 1 dropped") == std::string::npos)
                return true;
        return false;
    }));
}

TEST(MqttPublisher, DeliversInOrderAndSaysOnlineAndOffline) {
    TestBroker broker(free_port());
    ASSERT_TRUE(broker.start());
    CapturedLog log;
    MqttPublisher publisher(test_settings(broker.port(), log));
    ASSERT_TRUE(wait_until([&] { return publisher.connected(); }));

    // A subscriber that comes later finds "online" kept by the broker.
    TestSubscriber sub(broker.port(), kPrefix + "/#", "sub");
    ASSERT_TRUE(sub.wait_subscribed());
    ASSERT_TRUE(sub.wait_for([](const std::vector<Received>& got) { return !got.empty(); }));
    const Received first = sub.received().front();
    EXPECT_EQ(first.topic, status_topic(kPrefix));
    EXPECT_EQ(first.payload, "online");
    EXPECT_TRUE(first.retained);

    // More than the in-flight limit, from two threads at once: each thread's
    // messages keep their order.
    const int per_thread = 100;
    auto send = [&](const std::string& stem) {
        for (const auto& p : numbered(stem, 0, per_thread))
            EXPECT_TRUE(publisher.publish(count_topic(kPrefix), p));
    };
    std::thread other(send, "b");
    send("a");
    other.join();
    publisher.publish(batch_closed_topic(kPrefix), "closed");

    ASSERT_TRUE(sub.wait_for([&](const std::vector<Received>& got) {
        return count_on(got, count_topic(kPrefix)) >= 2 * per_thread &&
               count_on(got, batch_closed_topic(kPrefix)) >= 1;
    }));
    std::vector<std::string> a, b;
    for (const auto& p : sub.payloads(count_topic(kPrefix))) (p[0] == 'a' ? a : b).push_back(p);
    EXPECT_EQ(a, numbered("a", 0, per_thread));
    EXPECT_EQ(b, numbered("b", 0, per_thread));
    ASSERT_TRUE(wait_until([&] { return publisher.published() == 2u * per_thread + 1; }));
    EXPECT_EQ(publisher.dropped(), 0u);

    publisher.shutdown(5s);
    EXPECT_FALSE(publisher.connected());
    ASSERT_TRUE(sub.wait_for([](const std::vector<Received>& got) {
        return has_message(got, status_topic(kPrefix), "offline");
    }));
    // The last word is "offline", and the broker keeps it for newcomers.
    EXPECT_EQ(sub.payloads(status_topic(kPrefix)).back(), "offline");
    TestSubscriber later(broker.port(), status_topic(kPrefix), "later");
    ASSERT_TRUE(later.wait_for([](const std::vector<Received>& got) { return !got.empty(); }));
    EXPECT_EQ(later.received().front().payload, "offline");
    EXPECT_TRUE(later.received().front().retained);
    EXPECT_TRUE(log.contains("info MQTT: connected to 127.0.0.1:" + std::to_string(broker.port())));
}

// A process that dies without a word: the broker says "offline" for it.
TEST(MqttPublisher, LastWillSaysOfflineWhenTheProcessIsKilled) {
    TestBroker broker(free_port());
    ASSERT_TRUE(broker.start());
    TestSubscriber sub(broker.port(), kPrefix + "/#", "sub");
    ASSERT_TRUE(sub.wait_subscribed());

    Process child(
        {{EVENTS_CHILD_BIN, "127.0.0.1", std::to_string(broker.port()), kPrefix}, {}, {}, ""});
    ASSERT_TRUE(child.wait_for_output("connected", 30s)) << child.err();
    ASSERT_TRUE(sub.wait_for([](const std::vector<Received>& got) {
        return has_message(got, status_topic(kPrefix), "online");
    }));
    EXPECT_FALSE(has_message(sub.received(), status_topic(kPrefix), "offline"));

    child.signal(SIGKILL);
    child.wait(30s);
    ASSERT_TRUE(sub.wait_for([](const std::vector<Received>& got) {
        return has_message(got, status_topic(kPrefix), "offline");
    }));
}

// Started while the broker is away: the newest messages wait and go out, in
// order, once it is there.
TEST(MqttPublisher, BrokerThatComesLaterGetsTheNewestMessages) {
    TestBroker broker(free_port());
    ASSERT_TRUE(broker.start());
    TestSubscriber sub(broker.port(), kPrefix + "/#", "sub");
    ASSERT_TRUE(sub.wait_subscribed());  // the broker now keeps its session
    broker.stop();

    CapturedLog log;
    MqttSettings s = test_settings(broker.port(), log);
    s.queue_limit = 5;
    MqttPublisher publisher(s);
    for (const auto& p : numbered("m", 0, 12)) publisher.publish(count_topic(kPrefix), p);
    EXPECT_EQ(publisher.queued(), 5u);
    EXPECT_EQ(publisher.dropped(), 7u);
    ASSERT_TRUE(wait_until([&] { return log.contains("cannot connect to 127.0.0.1"); }));

    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(wait_until([&] { return publisher.connected(); }));
    ASSERT_TRUE(sub.wait_for([&](const std::vector<Received>& got) {
        return has_message(got, count_topic(kPrefix), "m11") &&
               has_message(got, status_topic(kPrefix), "online");
    }));
    EXPECT_EQ(first_arrivals(sub.payloads(count_topic(kPrefix))), numbered("m", 7, 12));
    ASSERT_TRUE(wait_until([&] { return publisher.published() == 5u; }));
    EXPECT_EQ(publisher.queued(), 0u);
}

// The broker goes away mid-run and comes back: publishing never waits, and
// what was published meanwhile (up to the limit) arrives after all.
TEST(MqttPublisher, OutageMidRunLosesOnlyWhatTheQueueCannotHold) {
    TestBroker broker(free_port());
    ASSERT_TRUE(broker.start());
    TestSubscriber sub(broker.port(), kPrefix + "/#", "sub");
    ASSERT_TRUE(sub.wait_subscribed());
    CapturedLog log;
    MqttSettings s = test_settings(broker.port(), log);
    s.queue_limit = 10;
    MqttPublisher publisher(s);
    ASSERT_TRUE(wait_until([&] { return publisher.connected(); }));

    for (const auto& p : numbered("m", 0, 3)) publisher.publish(count_topic(kPrefix), p);
    ASSERT_TRUE(wait_until([&] { return publisher.published() == 3u; }));

    broker.stop();
    ASSERT_TRUE(wait_until([&] { return !publisher.connected(); }));
    for (const auto& p : numbered("m", 3, 18)) publisher.publish(count_topic(kPrefix), p);
    EXPECT_EQ(publisher.queued(), 10u);
    EXPECT_EQ(publisher.dropped(), 5u);
    ASSERT_TRUE(wait_until([&] { return log.contains("connection to 127.0.0.1"); }));

    ASSERT_TRUE(broker.start());
    std::vector<std::string> expected = numbered("m", 0, 3);
    for (const auto& p : numbered("m", 8, 18)) expected.push_back(p);
    ASSERT_TRUE(sub.wait_for([&](const std::vector<Received>& got) {
        return has_message(got, count_topic(kPrefix), "m17");
    }));
    EXPECT_EQ(first_arrivals(sub.payloads(count_topic(kPrefix))), expected);
    ASSERT_TRUE(wait_until([&] { return publisher.published() == 13u; }));
}

// Log lines name the broker and the user, never the password, whether the
// broker takes it or not.
TEST(MqttPublisher, PasswordNeverReachesTheLog) {
    const std::string user = "line1";
    const std::string password = "Zq8-secret-Tx4";
    const std::string wrong = "Wrong-pw-77Kd";
    TestBroker broker(free_port(), user, password);
    ASSERT_TRUE(broker.start());
    TestSubscriber sub(broker.port(), kPrefix + "/#", "sub");  // anonymous: refused

    CapturedLog log;
    {
        MqttSettings s = test_settings(broker.port(), log);
        s.username = user;
        s.password = wrong;
        MqttPublisher refused(s);
        ASSERT_TRUE(wait_until([&] { return log.contains("refused"); }));
        EXPECT_FALSE(refused.connected());
    }
    {
        MqttSettings s = test_settings(broker.port(), log);
        s.username = user;
        s.password = password;
        MqttPublisher publisher(s);
        ASSERT_TRUE(wait_until([&] { return publisher.connected(); }));
        publisher.publish(count_topic(kPrefix), "m0");
        ASSERT_TRUE(wait_until([&] { return publisher.published() == 1u; }));
        publisher.shutdown(2s);
    }
    const auto lines = log.snapshot();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(log.contains("127.0.0.1:" + std::to_string(broker.port()) + " as " + user));
    for (const auto& l : lines) {
        EXPECT_EQ(l.find(password), std::string::npos) << l;
        EXPECT_EQ(l.find(wrong), std::string::npos) << l;
    }
}
