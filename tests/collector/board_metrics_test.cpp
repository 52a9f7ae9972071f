// The board's /metrics, read as Prometheus reads it and checked with promtool.
#include <httplib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pipeline/notify.hpp"
#include "process.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "web/live_board.hpp"
#include "web/prometheus_metrics.hpp"
#include "web/web_server.hpp"

namespace {

const char* kPromtool = "/usr/bin/promtool";

// promtool's verdict on an exposition: "" when it parses and has no problem
// beyond the naming advice the board's long-standing metric names draw
// ("_ms", "_count" in a gauge's name: renaming them would break the plants'
// dashboards); the complaint otherwise. promtool exits 1 on text it cannot
// parse and 3 on lint findings.
std::string promtool_complaint(const TempDir& dir, const std::string& text) {
    write_file(dir.file("scrape.txt"), text);
    const ProcessResult r = run_process(
        {{"/bin/sh", "-c", std::string(kPromtool) + " check metrics < " + dir.file("scrape.txt")},
         {},
         {},
         ""});
    if (r.exit_code == 0) return "";
    if (r.exit_code != 3) return "exit " + std::to_string(r.exit_code) + ": " + r.out + r.err;
    std::string complaint;
    for (const auto& line : split_lines(r.out + r.err)) {
        const bool naming =
            line.find("should not contain abbreviated units") != std::string::npos ||
            line.find("should not have \"_count\" suffix") != std::string::npos;
        if (!line.empty() && !naming) complaint += line + "\n";
    }
    return complaint;
}

std::string scrape(int port) {
    httplib::Client client("127.0.0.1", port);
    const auto res = client.Get("/metrics");
    if (!res || res->status != 200) return "";
    EXPECT_NE(res->get_header_value("Content-Type").find("text/plain; version=0.0.4"),
              std::string::npos);
    return res->body;
}

}  // namespace

// With a metrics file the scrape is that file, to the byte: the figures the
// frame loop wrote, not a second reckoning of them.
TEST(BoardMetrics, ScrapeServesTheMetricsFileTheServiceWrites) {
    if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << "promtool not installed";
    TempDir dir;
    ScopedEnv env;
    env.unset("NOTIFY_SOCKET");
    env.set("METRICS_FILE", dir.file("tallygate.prom"));
    ServiceNotifier notifier("rtsp://cam/1", "hall \"A\" \\ line 1", dir.file("tallygate.prom"));
    NotifyFigures f;
    f.batch_number = 4;
    f.batch_count = 37;
    f.day_total = 1234;
    f.batches_stored_today = 3;
    f.source.frames_read = 5000;
    f.source.frames_skipped = 12;
    f.source.stream_drops = 1;
    notifier.frame_done(f);
    const std::string file = read_file(dir.file("tallygate.prom"));
    ASSERT_FALSE(file.empty());

    auto board = std::make_shared<LiveBoard>();
    WebSettings ws;
    ws.camera_name = "hall \"A\" \\ line 1";
    WebServer server(ws, board);
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string body = scrape(server.port());
    EXPECT_EQ(body, file);
    EXPECT_NE(body.find("tallygate_counted_today{camera=\"hall \\\"A\\\" \\\\ line 1\"} 1234"),
              std::string::npos)
        << body;
    EXPECT_EQ(promtool_complaint(dir, body), "");
}

// No file: the LiveBoard's figures under the same names, still a clean
// exposition, whatever the camera is called.
TEST(BoardMetrics, WithoutAFileTheLiveFiguresAreServed) {
    if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << "promtool not installed";
    TempDir dir;
    ScopedEnv env;
    env.unset("METRICS_FILE");
    auto board = std::make_shared<LiveBoard>();
    LiveStatus s;
    s.state = "running";
    s.batch_number = 2;
    s.batch_count = 17;
    s.day_total = 517;
    s.frames_processed = 900;
    s.fps = 12.5;
    s.last_count = std::time(nullptr) - 30;
    board->set_status(s);
    WebSettings ws;
    ws.camera_name = "line\n\"2\"";
    WebServer server(ws, board);
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string body = scrape(server.port());
    EXPECT_EQ(promtool_complaint(dir, body), "");
    for (const char* expected : {"tallygate_up{camera=\"line\\n\\\"2\\\"\"} 1\n",
                                 "tallygate_counted_today{camera=\"line\\n\\\"2\\\"\"} 517\n",
                                 "tallygate_open_batch_count{camera=\"line\\n\\\"2\\\"\"} 17\n",
                                 "# TYPE tallygate_frames_processed_total counter\n"}) {
        EXPECT_NE(body.find(expected), std::string::npos) << expected << "\n" << body;
    }
    // The live figures reach the scrape, not a copy from when the route was made.
    s.state = "stopped";
    board->set_status(s);
    EXPECT_NE(scrape(server.port()).find("tallygate_up{camera=\"line\\n\\\"2\\\"\"} 0\n"),
              std::string::npos);
}
