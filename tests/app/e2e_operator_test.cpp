// The operator's view on the real service: the web page and its JSON while a
// clip plays at its own pace with a viewer that never reads, and the MQTT
// events on a broker of the test's own, also when the broker or the service
// goes away in the middle of a run. Brokers and services are started and
// stopped by their pids; every port is the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mqtt_test_broker.hpp"
#include "process.hpp"
#include "service_binary.hpp"
#include "service_output.hpp"
#include "sqlite_rows.hpp"
#include "stuck_viewer.hpp"
#include "temp_dir.hpp"

#ifdef SCENEGEN_BIN
#include "belt_truth.hpp"
#endif

namespace {

#ifdef SCENEGEN_BIN

using ::testing::HasSubstr;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kWidth = 640;
constexpr int kHeight = 360;

// Six chickens and two boards in about seven seconds: the boards close two
// batches while the clip plays (the first after some 2.5 s) and the end of
// the clip the third.
BeltTruth make_clip(const TempDir& dir) {
    const auto made = run_process(
        {{SCENEGEN_BIN, "video", "--out", dir.file("belt.mp4"), "--truth", dir.file("belt.csv"),
          "--chickens", "6", "--boards", "2", "--seed", "7", "--width", std::to_string(kWidth),
          "--height", std::to_string(kHeight)},
         {},
         {},
         ""},
        std::chrono::seconds(120));
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return read_belt_truth(dir.file("belt.csv"));
}

std::string settings(const TempDir& dir, const std::string& camera, const std::string& extra) {
    return "SOURCE=" + dir.file("belt.mp4") + "\nMODEL_PATH=" MODEL_FILE "\nOUTPUT_DIR=" +
           dir.file("out") + "\nSHM_DIR=" + dir.file("shm") +
           "\nLIVE_STREAM_FRAME_PATH=" + dir.file("shm/live.jpg") +
           "\nMIN_OBJECT_PER_BATCH=1\nMIN_DURATION_PER_BATCH=0\nCAMERA_NAME=" + camera +
           // The clip's boards pass 1.6 s of video apart; the default window
           // after a board would take the second for the first seen again.
           "\nIGNORE_BATCH_LABEL_TIMEOUT_SECONDS=1\n" + extra;
}

ProcessOptions service_options(const TempDir& dir, bool realtime) {
    std::vector<std::string> args = {dir.file("line.env")};
    if (realtime) args.push_back("--realtime");
    return tallygate_options(args, dir.path());
}

std::string db_of(const TempDir& dir) {
    return dir.file("out/tallygate.db");
}

// (batch number, count) of every stored batch, in order.
std::vector<std::pair<int, int>> stored_counts(const std::string& db_path) {
    std::vector<std::pair<int, int>> out;
    for (const auto& row : query_rows(db_path,
                                 "SELECT batch_number, count FROM batches"
                                 " ORDER BY counting_date, batch_number"))
        out.emplace_back(std::stoi(row[0]), std::stoi(row[1]));
    return out;
}

std::vector<std::pair<int, int>> expected_counts(const BeltTruth& t) {
    std::vector<std::pair<int, int>> out;
    for (size_t b = 0; b < t.batch_counts.size(); ++b)
        out.emplace_back(static_cast<int>(b) + 1, t.batch_counts[b]);
    return out;
}

std::vector<std::pair<int, int>> every_count_of(const BeltTruth& t) {
    std::vector<std::pair<int, int>> out;
    for (size_t b = 0; b < t.batch_counts.size(); ++b)
        for (int c = 1; c <= t.batch_counts[b]; ++c) out.emplace_back(static_cast<int>(b) + 1, c);
    return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// ---------------------------------------------------------------- web

struct Fetched {
    int status = -1;  // stays negative when the server did not answer
    std::string type;
    std::string body;
};

Fetched fetch(int port, const std::string& path) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(10);
    c.set_read_timeout(30);
    const auto r = c.Get(path.c_str());
    if (!r) return {};
    return {r->status, r->get_header_value("Content-Type"), r->body};
}

json fetch_json(int port, const std::string& path) {
    const Fetched f = fetch(port, path);
    EXPECT_EQ(f.status, 200) << path << " " << f.body;
    EXPECT_EQ(f.type, "application/json") << path;
    return json::parse(f.body, nullptr, false);
}

// The JPEG of the first whole part of an MJPEG body; empty while incomplete.
std::vector<uchar> first_part(const std::string& body) {
    const auto boundary = body.find("--tallygateframe\r\n");
    if (boundary == std::string::npos) return {};
    const auto head_end = body.find("\r\n\r\n", boundary);
    if (head_end == std::string::npos) return {};
    const std::string head = body.substr(boundary, head_end - boundary);
    const auto at = head.find("Content-Length: ");
    if (at == std::string::npos || head.find("Content-Type: image/jpeg") == std::string::npos)
        return {};
    const size_t length = std::stoul(head.substr(at + 16));
    if (body.size() < head_end + 4 + length) return {};
    const auto begin = body.begin() + static_cast<long>(head_end + 4);
    return std::vector<uchar>(begin, begin + static_cast<long>(length));
}

cv::Mat decoded(const std::vector<uchar>& bytes) {
    return bytes.empty() ? cv::Mat() : cv::imdecode(bytes, cv::IMREAD_COLOR);
}

// The page and its endpoints while a clip plays at its own pace, with one
// viewer that asked for the stream and never reads: what the page shows is
// what the database holds at that moment, the images are frames of the clip,
// nonsense gets a client error, and the stuck viewer costs no chicken.
TEST(OperatorWeb, PageAndEndpointsFollowARunWhileAViewerIsStuck) {
    TempDir dir;
    const BeltTruth truth = make_clip(dir);
    ASSERT_EQ(truth.batch_counts.size(), 3u) << "the clip is not the one this test is about";
    const int port = free_port();
    ASSERT_GT(port, 0);
    write_file(dir.file("line.env"),
               settings(dir, "e2e-web", "HTTP_PORT=" + std::to_string(port) + "\n"));
    Process service(service_options(dir, true));
    ASSERT_TRUE(service.wait_for_output(
        "[INFO] Web view on http://127.0.0.1:" + std::to_string(port) + "/", 60s))
        << service.out() << service.err();
    const int stuck = stuck_viewer(port, "/live.mjpeg");
    ASSERT_GE(stuck, 0);

    // The first board has closed a batch; the clip still plays for seconds.
    json status;
    ASSERT_TRUE(eventually([&] {
        if (!service.running()) return true;
        const Fetched f = fetch(port, "/api/status");
        if (f.status != 200) return false;
        status = json::parse(f.body, nullptr, false);
        return status.value("batches_stored_today", 0) >= 1;
    }));
    ASSERT_TRUE(service.running()) << "the clip ended before the page was read\n" << service.out();
    EXPECT_EQ(status["state"], "running");
    EXPECT_EQ(status["camera_name"], "e2e-web");
    EXPECT_GT(status["frames_processed"].get<long>(), 0);
    const std::string today = status["counting_date"];
    ASSERT_TRUE(std::regex_match(today, std::regex(R"(\d{4}-\d\d-\d\d)"))) << status.dump();

    // A batch may be stored while the page is read: compare with a database
    // that stood still around the request.
    const std::string rows_sql =
        "SELECT batch_number, count, start_time, end_time FROM batches WHERE counting_date = '" +
        today + "' ORDER BY batch_number";
    const std::string day_sql =
        "SELECT total_count, total_batches FROM daily_summaries WHERE counting_date = '" + today +
        "'";
    json day, summary;
    std::vector<std::vector<std::string>> rows, totals;
    bool still = false;
    for (int attempt = 0; attempt < 20 && !still; ++attempt) {
        rows = query_rows(db_of(dir), rows_sql);
        totals = query_rows(db_of(dir), day_sql);
        day = fetch_json(port, "/api/batches");
        summary = fetch_json(port, "/api/summary?from=" + today + "&to=" + today);
        still = rows == query_rows(db_of(dir), rows_sql) && totals == query_rows(db_of(dir), day_sql);
    }
    ASSERT_TRUE(still) << "the database never held still";
    ASSERT_FALSE(rows.empty());
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_EQ(day["counting_date"], today);
    ASSERT_EQ(day["batches"].size(), rows.size()) << day.dump();
    int sum = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const json& b = day["batches"][i];
        EXPECT_EQ(b["batch_number"], std::stoi(rows[i][0])) << b.dump();
        EXPECT_EQ(b["count"], std::stoi(rows[i][1])) << b.dump();
        EXPECT_EQ(b["start_time"], rows[i][2]);
        EXPECT_EQ(b["end_time"], rows[i][3]);
        EXPECT_GE(b["duration_seconds"].get<long>(), 0);
        sum += std::stoi(rows[i][1]);
    }
    EXPECT_EQ(day["total_count"], std::stoi(totals[0][0]));
    EXPECT_EQ(day["total_count"], sum);
    EXPECT_EQ(day["total_batches"], std::stoi(totals[0][1]));
    EXPECT_EQ(day["total_batches"], static_cast<int>(rows.size()));
    ASSERT_EQ(summary["days"].size(), 1u) << summary.dump();
    EXPECT_EQ(summary["days"][0],
              json({{"counting_date", today},
                    {"total_count", std::stoi(totals[0][0])},
                    {"total_batches", std::stoi(totals[0][1])}}));
    // The day named in the request is the same day as the default one.
    EXPECT_EQ(fetch_json(port, "/api/batches?date=" + today)["batches"].size(), rows.size());

    const Fetched page = fetch(port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.type.rfind("text/html", 0), 0u) << page.type;
    EXPECT_THAT(page.body, HasSubstr("Tallygate"));
    EXPECT_THAT(page.body, HasSubstr("id=\"batches\""));

    const json health = fetch_json(port, "/api/health");
    EXPECT_EQ(health["status"], "ok") << health.dump();

    const Fetched still_image = fetch(port, "/live.jpg");
    EXPECT_EQ(still_image.status, 200);
    EXPECT_EQ(still_image.type, "image/jpeg");
    const cv::Mat frame =
        decoded(std::vector<uchar>(still_image.body.begin(), still_image.body.end()));
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(frame.cols, kWidth);
    EXPECT_EQ(frame.rows, kHeight);

    // A second viewer that does read gets whole frames beside the stuck one.
    httplib::Client viewer("127.0.0.1", port);
    viewer.set_connection_timeout(10);
    viewer.set_read_timeout(30);
    int stream_status = -1;
    std::string stream_type, received;
    viewer.Get(
        "/live.mjpeg",
        [&](const httplib::Response& r) {
            stream_status = r.status;
            stream_type = r.get_header_value("Content-Type");
            return true;
        },
        [&](const char* data, size_t n) {
            received.append(data, n);
            return first_part(received).empty() && received.size() < (8u << 20);
        });
    EXPECT_EQ(stream_status, 200);
    EXPECT_EQ(stream_type, "multipart/x-mixed-replace; boundary=tallygateframe");
    const cv::Mat part = decoded(first_part(received));
    ASSERT_FALSE(part.empty()) << received.substr(0, 200);
    EXPECT_EQ(part.cols, kWidth);
    EXPECT_EQ(part.rows, kHeight);

    // Nothing from a URL reaches the files or the SQL; a bad date is said so.
    const std::pair<std::string, int> bad[] = {
        {"/api/batches?date=2026-02-30", 400},
        {"/api/batches?date=" + today + "'%20OR%20'1'='1", 400},
        {"/api/batches?date=today", 400},
        {"/api/summary?from=" + today + "&to=2000-01-01", 400},
        {"/api/summary?from=2000-01-01&to=" + today, 400},
        {"/api/summary?to=not-a-date", 400},
        {"/tallygate.db", 404},
        {"/out/tallygate.db", 404},
        {"/api/nothing", 404},
        {"/live.jpg/../out/tallygate.db", 404},
        {"/../../etc/passwd", 404},
    };
    for (const auto& [path, want] : bad) {
        const Fetched f = fetch(port, path);
        EXPECT_EQ(f.status, want) << path << " " << f.body;
        EXPECT_THAT(f.body, ::testing::Not(HasSubstr("SQLite format"))) << path;
        EXPECT_THAT(f.body, ::testing::Not(HasSubstr("root:"))) << path;
    }

    // The run ends on its own although the stuck viewer is still connected.
    const ProcessResult r = service.wait(120s);
    close(stuck);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(count_lines(r.out), every_count_of(truth)) << r.out;
    EXPECT_EQ(stored_counts(db_of(dir)), expected_counts(truth)) << r.out;
}

// ---------------------------------------------------------------- MQTT

// An event as a line that says what matters for its order and its figures.
std::string event_line(const std::string& prefix, const Received& m) {
    if (m.topic == prefix + "/status") return "status " + m.payload;
    const json j = json::parse(m.payload, nullptr, false);
    if (j.is_discarded()) return "not JSON on " + m.topic + ": " + m.payload;
    if (m.topic == prefix + "/batch/opened") return "opened #" + j["batch"].dump();
    if (m.topic == prefix + "/count")
        return "count #" + j["batch"].dump() + " " + j["count"].dump();
    if (m.topic == prefix + "/batch/closed")
        return "closed #" + j["batch"].dump() + " count " + j["count"].dump() + " " +
               j["outcome"].get<std::string>() + " by " + j["reason"].get<std::string>();
    return "unexpected topic " + m.topic;
}

// The broker of the test and a subscriber to everything under `prefix`,
// subscribed before the service starts.
struct Events {
    explicit Events(const std::string& prefix_, const std::string& watcher)
        : prefix(prefix_), broker(free_port()) {
        started = broker.port() > 0 && broker.start();
        if (started) {
            subscriber = std::make_unique<TestSubscriber>(broker.port(), "#", watcher);
            started = subscriber->wait_subscribed();
        }
    }

    bool got(const std::string& topic, const std::string& payload, std::chrono::seconds limit) {
        return subscriber->wait_for(
            [&](const std::vector<Received>& seen) { return has_message(seen, topic, payload); },
            limit);
    }

    // The status a newcomer is told: the retained message on the status topic.
    Received retained_status(const std::string& watcher) {
        TestSubscriber late(broker.port(), prefix + "/status", watcher);
        late.wait_for([](const std::vector<Received>& got) { return !got.empty(); }, 30s);
        const auto got = late.received();
        return got.empty() ? Received{} : got.front();
    }

    std::string prefix;
    TestBroker broker;
    bool started = false;
    std::unique_ptr<TestSubscriber> subscriber;
};

// A whole run, as a dashboard sees it: online, then per batch its opening,
// every count in order and its close with the stored count, in the order the
// log printed them, then offline, retained for whoever comes later; the
// figures are those of the database.
TEST(OperatorEvents, EveryBatchOpensCountsAndClosesInOrderBetweenOnlineAndOffline) {
    TempDir dir;
    const BeltTruth truth = make_clip(dir);
    ASSERT_EQ(truth.batch_counts.size(), 3u) << "the clip is not the one this test is about";
    const std::string prefix = "tallygate/e2e-events";
    Events events(prefix, "e2e-events-watcher");
    ASSERT_TRUE(events.started);
    write_file(dir.file("line.env"),
               settings(dir, "e2e-events",
                        "MQTT_HOST=127.0.0.1\nMQTT_PORT=" + std::to_string(events.broker.port()) +
                            "\n"));
    const ProcessResult r = run_process(service_options(dir, false), 120s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("MQTT: connected to 127.0.0.1:" +
                                 std::to_string(events.broker.port())));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("unsent"))) << "a clean stop sends everything";
    ASSERT_TRUE(events.got(prefix + "/status", "offline", 60s)) << r.out << r.err;

    const auto printed = count_lines(r.out);
    EXPECT_EQ(printed, every_count_of(truth)) << r.out;
    const auto rows = query_rows(db_of(dir),
                            "SELECT batch_number, count, start_time, end_time, counting_date"
                            " FROM batches ORDER BY counting_date, batch_number");
    EXPECT_EQ(stored_counts(db_of(dir)), expected_counts(truth));

    // What should have come, from the log and the database.
    std::vector<std::string> expected = {"status online"};
    for (size_t i = 0; i < printed.size(); ++i) {
        const auto [batch, count] = printed[i];
        if (count == 1) expected.push_back("opened #" + std::to_string(batch));
        expected.push_back("count #" + std::to_string(batch) + " " + std::to_string(count));
        if (i + 1 == printed.size() || printed[i + 1].first != batch) {
            const size_t b = static_cast<size_t>(batch) - 1;
            const bool board = b < truth.closed_by_board.size() && truth.closed_by_board[b];
            std::string stored = "?";
            for (const auto& row : rows)
                if (row[0] == std::to_string(batch)) stored = row[1];
            expected.push_back("closed #" + std::to_string(batch) + " count " + stored +
                               " stored by " + (board ? "board" : "shutdown"));
        }
    }
    expected.push_back("status offline");

    const auto got = events.subscriber->received();
    std::vector<std::string> lines;
    for (const Received& m : got) lines.push_back(event_line(prefix, m));
    EXPECT_EQ(lines, expected);

    // The figures inside: the camera, the day, and the times the database has.
    const std::regex local_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)");
    for (const Received& m : got) {
        if (m.topic == prefix + "/status") continue;
        SCOPED_TRACE(m.topic + " " + m.payload);
        const json j = json::parse(m.payload, nullptr, false);
        ASSERT_FALSE(j.is_discarded());
        EXPECT_EQ(j["camera"], "e2e-events");
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& row) {
            return row[0] == j["batch"].dump();
        });
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(j["counting_date"], (*row)[4]);
        if (m.topic == prefix + "/batch/opened") {
            EXPECT_EQ(j["start"], (*row)[2]);
        } else if (m.topic == prefix + "/batch/closed") {
            EXPECT_EQ(j["start"], (*row)[2]);
            EXPECT_EQ(j["end"], (*row)[3]);
            // A file run has no stream figures; they are there, as zeros. The
            // model-fit figures come beside them: this belt raises no signal.
            json health = j["health"];
            EXPECT_TRUE(health["chicken_tracks"].is_number_integer()) << j.dump();
            EXPECT_GT(health["score_mean"].get<double>(), 0.5) << j.dump();
            health.erase("chicken_tracks");
            health.erase("score_mean");
            EXPECT_EQ(health, json({{"frames_skipped", 0},
                                    {"stream_drops", 0},
                                    {"seconds_without_video", 0.0},
                                    {"seconds_behind", 0.0},
                                    {"frames_never_read", 0},
                                    {"max_camera_lag", 0.0},
                                    {"odd_boxes", 0},
                                    {"fit_warnings", json::array()}}))
                << j.dump();
        } else {
            EXPECT_TRUE(j["track_id"].is_number_integer());
            EXPECT_GT(j["score"].get<double>(), 0.0);
            EXPECT_LE(j["score"].get<double>(), 1.0);
            EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), local_time));
        }
    }

    const Received later = events.retained_status("e2e-events-later");
    EXPECT_EQ(later.topic, prefix + "/status");
    EXPECT_EQ(later.payload, "offline");
    EXPECT_TRUE(later.retained);
}

// The broker goes away while chickens are counted: the service says so,
// counts on, stores every batch and still stops on its own at the end.
TEST(OperatorEvents, CountingGoesOnWhenTheBrokerDies) {
    TempDir dir;
    const BeltTruth truth = make_clip(dir);
    ASSERT_FALSE(truth.batch_counts.empty());
    TestBroker broker(free_port());
    ASSERT_TRUE(broker.start());
    const std::string where = "127.0.0.1:" + std::to_string(broker.port());
    write_file(dir.file("line.env"),
               settings(dir, "e2e-broker-dies",
                        "MQTT_HOST=127.0.0.1\nMQTT_PORT=" + std::to_string(broker.port()) + "\n"));
    Process service(service_options(dir, true));
    ASSERT_TRUE(service.wait_for_output("MQTT: connected to " + where, 90s))
        << service.out() << service.err();
    ASSERT_TRUE(service.wait_for_output("| count: 1 |", 90s)) << service.out() << service.err();
    broker.stop();

    const ProcessResult r = service.wait(120s);
    ASSERT_FALSE(r.timed_out) << "the stop hung without the broker\n" << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(count_lines(r.out), every_count_of(truth)) << r.out;
    EXPECT_EQ(stored_counts(db_of(dir)), expected_counts(truth)) << r.out;
    // Whatever words it uses, the lost connection is named with the broker.
    bool said = false;
    for (const auto& line : split_lines(r.out + r.err))
        said = said || (line.find("MQTT") != std::string::npos &&
                        line.find(where) != std::string::npos &&
                        line.find("lost") != std::string::npos);
    EXPECT_TRUE(said) << r.out << r.err;
}

// A service killed outright cannot say goodbye: the broker says it for it,
// with the will on the configured prefix, and keeps it for newcomers.
TEST(OperatorEvents, AKilledServiceLeavesItsWillOffline) {
    TempDir dir;
    ASSERT_FALSE(make_clip(dir).batch_counts.empty());
    const std::string prefix = "plant/line4";
    Events events(prefix, "e2e-will-watcher");
    ASSERT_TRUE(events.started);
    write_file(dir.file("line.env"),
               settings(dir, "e2e-will",
                        "MQTT_HOST=127.0.0.1\nMQTT_PORT=" + std::to_string(events.broker.port()) +
                            "\nMQTT_TOPIC_PREFIX=" + prefix + "\n"));
    Process service(service_options(dir, true));
    ASSERT_TRUE(events.subscriber->wait_for(
        [&](const std::vector<Received>& got) { return count_on(got, prefix + "/count") > 0; },
        90s))
        << service.out() << service.err();
    ASSERT_TRUE(service.running()) << service.out();
    service.signal(SIGKILL);
    const ProcessResult r = service.wait(30s);
    EXPECT_EQ(r.term_signal, SIGKILL);

    ASSERT_TRUE(events.got(prefix + "/status", "offline", 60s));
    const auto got = events.subscriber->received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().topic, prefix + "/status");
    EXPECT_EQ(got.front().payload, "online");
    for (const Received& m : got)
        EXPECT_EQ(m.topic.rfind(prefix + "/", 0), 0u) << "outside the prefix: " << m.topic;

    const Received later = events.retained_status("e2e-will-later");
    EXPECT_EQ(later.payload, "offline");
    EXPECT_TRUE(later.retained);
}

#endif

}  // namespace
