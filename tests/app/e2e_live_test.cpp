// The real service on live streams served on 127.0.0.1 (RTSP through the
// GStreamer script in tools/streams, HTTP through ffmpeg): warm-up, counting,
// drops and reconnection, the reconnect limit, signals, a crash resumed from
// the state file, the lag behind a camera faster than the frame loop, and a
// camera that freezes in the warm-up. Every server is started and killed by
// its pid.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "notify_socket.hpp"
#include "process.hpp"
#include "shared_files.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Start-up, connection, warm-up and the first chicken reaching the line take
// a few seconds; the margin is for a busy shared machine.
constexpr auto kCountTimeout = std::chrono::milliseconds(90s);
constexpr auto kLineTimeout = std::chrono::milliseconds(30s);

const char* const kShutdownLine = "Shutdown requested \xE2\x80\x94 finishing current frame...";
const char* const kStatusLine = "RKNN+Tallygate | 640x360 @ 25fps | line x=320 | cross=rtl";

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "/usr/bin/" + name;
}

ProcessOptions command(std::vector<std::string> args) {
    ProcessOptions opts;
    opts.args = std::move(args);
    return opts;
}

// A slow belt of chickens without boards, so every count of a run lands in
// one batch. Generated once per test program run.
class LiveClips {
  public:
    static const LiveClips& get() {
        static const LiveClips clips;
        return clips;
    }
    std::string short_clip;  // ~9.5 s; ffmpeg loops it over HTTP
    std::string long_clip;   // the same repeated, since the RTSP stream ends with its file
    std::string error;       // empty when both were made

  private:
    LiveClips() {
        short_clip = dir_.file("belt.mp4");
        long_clip = dir_.file("belt_long.mp4");
        try {
            dir_.make_once("clips", [this] { make(); });
        } catch (const std::exception& e) {
            error = e.what();
        }
    }

    void make() {
        const auto gen = run_process(command(
            {SCENEGEN_BIN, "video", "--out",    short_clip, "--truth", dir_.file("belt.truth.csv"),
             "--chickens", "10",    "--boards", "0",        "--seed",  "11",
             "--width",    "640",   "--height", "360",      "--fps",   "25",
             "--speed",    "6"}));
        if (gen.exit_code != 0) throw std::runtime_error("scene generator failed: " + gen.err);
        const auto loop =
            run_process(command({find_program("ffmpeg"), "-nostdin", "-v", "error", "-y",
                                 "-stream_loop", "9", "-i", short_clip, "-c", "copy", long_clip}));
        if (loop.exit_code != 0)
            throw std::runtime_error("ffmpeg could not repeat the clip: " + loop.err);
    }
    SharedFiles dir_{"e2e_live-clips"};
};

// GstRtsp: the RTSP server, read by the service through a GStreamer
// pipeline of its own with the software decoder.
enum class StreamKind { Rtsp, Http, GstRtsp };

std::string url_for(StreamKind kind, int port) {
    const std::string url = std::string(kind == StreamKind::Http ? "http" : "rtsp") +
                            "://127.0.0.1:" + std::to_string(port) + "/live";
    if (kind != StreamKind::GstRtsp) return url;
    return "gst:rtspsrc location=" + url +
           " ! rtph264depay ! h264parse ! avdec_h264 ! videoconvert ! appsink";
}

// One stream server on a fixed port; kill() and start() again restart it on
// the same port. The Process member kills a server that is still running.
class StreamServer {
  public:
    // `clip`: the file an RTSP server sends; empty: the long belt.
    StreamServer(StreamKind kind, int port, std::string clip = "")
        : kind_(kind), port_(port), clip_(std::move(clip)) {}
    ~StreamServer() { kill(); }

    std::string url() const { return url_for(kind_, port_); }

    ::testing::AssertionResult start() {
        const LiveClips& clips = LiveClips::get();
        ProcessOptions opts;
        if (kind_ != StreamKind::Http) {
            opts.args = {"/usr/bin/python3",
                         std::string(TALLYGATE_SOURCE_DIR) + "/tools/streams/rtsp_server.py",
                         clip_.empty() ? clips.long_clip : clip_, std::to_string(port_)};
        } else {
            // One client per process: it exits when the service disconnects.
            opts.args = {find_program("ffmpeg"),
                         "-nostdin",
                         "-v",
                         "error",
                         "-re",
                         "-stream_loop",
                         "-1",
                         "-i",
                         clips.short_clip,
                         "-c",
                         "copy",
                         "-f",
                         "mpegts",
                         "-listen",
                         "1",
                         url()};
        }
        proc_ = std::make_unique<Process>(opts);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (listening()) return ::testing::AssertionSuccess();
            if (!proc_->running()) break;
            std::this_thread::sleep_for(100ms);
        }
        return ::testing::AssertionFailure()
               << "server for " << url() << " not listening; stderr: " << proc_->err();
    }

    void signal(int sig) {
        if (proc_) proc_->signal(sig);
    }

    void kill() {
        if (!proc_) return;
        proc_->signal(SIGKILL);
        proc_->wait(10s);
        proc_.reset();
    }

  private:
    bool listening() const {
        if (kind_ != StreamKind::Http) return proc_->out().find("RTSP server ready") == 0;
        // Connecting to the ffmpeg server would use up its only client.
        const auto ss = run_process(
            command({find_program("ss"), "-Hltn", "sport = :" + std::to_string(port_)}), 10s);
        return ss.out.find(":" + std::to_string(port_)) != std::string::npos;
    }

    StreamKind kind_;
    int port_;
    std::string clip_;
    std::unique_ptr<Process> proc_;
};

// A service configuration in its own directory; start() may be called again
// for the next run on the same files.
class Service {
  public:
    explicit Service(const std::string& source,
                     const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        std::string cfg = "CAMERA_NAME=LIVE\nSOURCE=" + source +
                          "\nMODEL_PATH=" MODEL_FILE "\nOUTPUT_DIR=" + dir_.file("out") +
                          "\nDB_PATH=" + db_path() + "\nSTATE_FILE=" + state_file() +
                          "\nCROSS_CSV=" + dir_.file("out/x.csv") +
                          "\nSHM_DIR=" + dir_.file("shm") +
                          "\nLIVE_STREAM_FRAME_PATH=" + dir_.file("shm/live_frame.jpg") +
                          "\nWARMUP_FRAMES=5\nRECONNECT_DELAY_SEC=1\nMAX_RECONNECT_ATTEMPTS=0"
                          "\nMIN_OBJECT_PER_BATCH=1\nMIN_DURATION_PER_BATCH=0"
                          "\nMOTION_DETECTION_ENABLED=false\n";
        for (const auto& [key, value] : extra) cfg += key + "=" + value + "\n";
        write_file(dir_.file("live.env"), cfg);
    }

    Process& start(std::vector<std::pair<std::string, std::string>> env = {}) {
        ProcessOptions opts;
        opts.env_set = std::move(env);
        opts.args = {TALLYGATE_BIN, dir_.file("live.env")};
        opts.env_unset = {"ENV_FILE"};
        opts.cwd = dir_.path();
        proc_ = std::make_unique<Process>(opts);
        return *proc_;
    }

    std::string db_path() const { return dir_.file("out/tallygate.db"); }
    std::string live_frame() const { return dir_.file("shm/live_frame.jpg"); }
    std::string state_file() const { return dir_.file("out/current_batch.json"); }

  private:
    TempDir dir_;
    std::unique_ptr<Process> proc_;
};

std::vector<std::string> lines_of(const Process& p) {
    return split_lines(p.out());
}

// Polls the standard output until `done` holds; false on timeout or when the
// process ended first.
bool wait_until(Process& p, const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done(lines_of(p))) return true;
        if (!p.running()) break;
        std::this_thread::sleep_for(50ms);
    }
    return done(lines_of(p));
}

constexpr size_t kNone = static_cast<size_t>(-1);

size_t find_line(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
    if (from == kNone) return kNone;
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
    return kNone;
}

int occurrences(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    return n;
}

struct CountLine {
    size_t index;
    int batch;
    int count;
};

std::vector<CountLine> counted_lines(const std::vector<std::string>& lines) {
    static const std::regex re(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] Batch #(\d+) \| count: (\d+) \| conf: 0\.\d+$)");
    std::vector<CountLine> found;
    std::smatch m;
    for (size_t i = 0; i < lines.size(); ++i)
        if (std::regex_match(lines[i], m, re))
            found.push_back({i, std::stoi(m[1]), std::stoi(m[2])});
    return found;
}

std::optional<CountLine> first_count_after(const std::vector<std::string>& lines, size_t from) {
    if (from == kNone) return std::nullopt;
    for (const auto& c : counted_lines(lines))
        if (c.index > from) return c;
    return std::nullopt;
}

std::optional<CountLine> last_count_before(const std::vector<std::string>& lines, size_t before) {
    std::optional<CountLine> last;
    for (const auto& c : counted_lines(lines))
        if (c.index < before) last = c;
    return last;
}

// Rows of integer columns from the service's database, opened read-only.
std::vector<std::vector<int>> query_ints(const std::string& db_path, const char* sql) {
    std::vector<std::vector<int>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                rows.emplace_back();
                for (int i = 0; i < sqlite3_column_count(st); ++i)
                    rows.back().push_back(sqlite3_column_int(st, i));
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
}

// The exit sequence ran and closed the open batch: the summary lines end the
// output, the state file is gone and the batch of the last count line is
// stored with that count.
void expect_exit_sequence_stored_last_batch(const ProcessResult& r, const Service& svc) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto lines = split_lines(r.out);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 4], "");
    EXPECT_EQ(lines[lines.size() - 3], "=== Batch Summary (SQLite) ===");
    EXPECT_EQ(lines[lines.size() - 2], "Database: " + svc.db_path());
    EXPECT_FALSE(file_exists(svc.state_file()));
    const auto counts = counted_lines(lines);
    ASSERT_FALSE(counts.empty()) << r.out;
    const int batch = counts.back().batch;
    const int count = counts.back().count;
    EXPECT_EQ(query_ints(svc.db_path(), "SELECT batch_number, count FROM batches"),
              (std::vector<std::vector<int>>{{batch, count}}));
    EXPECT_EQ(lines.back(), "Stored by this run: 1 batch(es), " + std::to_string(count) +
                                " chicken(s) (#" + std::to_string(batch) + " " +
                                std::to_string(count) + ")");
    EXPECT_EQ(query_ints(svc.db_path(), "SELECT total_count, total_batches FROM daily_summaries"),
              (std::vector<std::vector<int>>{{count, 1}}));
}

bool has_count_line(const std::vector<std::string>& lines) {
    return !counted_lines(lines).empty();
}

std::string kind_name(const ::testing::TestParamInfo<StreamKind>& info) {
    return info.param == StreamKind::Rtsp ? "Rtsp" : info.param == StreamKind::Http ? "Http" : "GstRtsp";
}

void PrintTo(StreamKind kind, std::ostream* os) {
    *os << (kind == StreamKind::Rtsp ? "RTSP" : kind == StreamKind::Http ? "HTTP" : "GStreamer RTSP");
}

class LiveStream : public ::testing::TestWithParam<StreamKind> {
  protected:
    void SetUp() override { ASSERT_EQ(LiveClips::get().error, ""); }
};

TEST_P(LiveStream, CountsWarmsUpAgainAndContinuesAfterServerRestart) {
    StreamServer server(GetParam(), free_port());
    ASSERT_TRUE(server.start());
    Service svc(server.url());
    Process& p = svc.start();

    ASSERT_TRUE(wait_until(p, has_count_line, kCountTimeout)) << p.out() << p.err();
    server.kill();
    ASSERT_TRUE(p.wait_for_output("Stream dropped (attempt 1), reconnecting...", kLineTimeout))
        << p.out();
    // Restart only once the service has failed to reopen the closed port.
    ASSERT_TRUE(wait_until(
        p,
        [](const auto& lines) {
            return find_line(lines, "Cannot open source, retry in 1s...",
                             find_line(lines, "Stream dropped (attempt 1)")) != kNone;
        },
        kLineTimeout))
        << p.out();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(wait_until(
        p,
        [](const auto& lines) {
            return first_count_after(lines, find_line(lines, "Stream ready!",
                                                      find_line(lines, "Cannot open source")))
                .has_value();
        },
        kCountTimeout))
        << p.out() << p.err();
    p.signal(SIGINT);
    const auto r = p.wait(60s);
    const auto lines = split_lines(r.out);

    // First connection: warm-up, then the status line, then the first frame.
    const size_t warm1 = find_line(lines, "Warming up stream...");
    const size_t ready1 = find_line(lines, "Stream ready!", warm1);
    const size_t status = find_line(lines, "RKNN+Tallygate | ", ready1);
    const size_t first_frame = find_line(lines, "[INFO] First frame decoded \xE2\x80\x94 ", status);
    ASSERT_NE(first_frame, kNone) << r.out;
    EXPECT_EQ(warm1 + 1, ready1);
    EXPECT_EQ(lines[status], kStatusLine);

    // The drop, at least one failed reopen, then a second warm-up.
    const size_t drop = find_line(lines, "Stream dropped (attempt 1), reconnecting...");
    const size_t retry = find_line(lines, "Cannot open source, retry in 1s...", drop);
    const size_t warm2 = find_line(lines, "Warming up stream...", retry);
    const size_t ready2 = find_line(lines, "Stream ready!", warm2);
    ASSERT_NE(ready2, kNone) << r.out;
    EXPECT_GT(drop, first_frame);
    EXPECT_EQ(drop + 1, retry);
    EXPECT_EQ(warm2 + 1, ready2);

    // Nothing is reset by a reconnection: the same batch counts on.
    const auto before = last_count_before(lines, drop);
    const auto after = first_count_after(lines, ready2);
    ASSERT_TRUE(before && after) << r.out;
    EXPECT_GT(before->index, first_frame);
    EXPECT_EQ(after->batch, before->batch);
    EXPECT_EQ(after->count, before->count + 1);

    EXPECT_EQ(occurrences(lines, "RKNN+Tallygate | "), 1);
    EXPECT_EQ(occurrences(lines, "First frame decoded"), 1);
    EXPECT_EQ(occurrences(lines, "Stream dropped"), 1);
    expect_exit_sequence_stored_last_batch(r, svc);
    // The batch was open across the drop: it says so, with the time it
    // went without video.
    EXPECT_EQ(query_ints(svc.db_path(),
                         "SELECT h.stream_drops, h.seconds_without_video > 0 FROM batches b "
                         "JOIN batch_health h ON h.batch_id = b.id"),
              (std::vector<std::vector<int>>{{1, 1}}));
}

TEST_P(LiveStream, ReconnectLimitDuringRunEndsThroughExitSequence) {
    StreamServer server(GetParam(), free_port());
    ASSERT_TRUE(server.start());
    Service svc(server.url(), {{"MAX_RECONNECT_ATTEMPTS", "2"}});
    Process& p = svc.start();
    ASSERT_TRUE(wait_until(p, has_count_line, kCountTimeout)) << p.out() << p.err();
    server.kill();

    const auto r = p.wait(60s);
    const auto lines = split_lines(r.out);
    const size_t drop = find_line(lines, "Stream dropped (attempt 1), reconnecting...");
    ASSERT_NE(drop, kNone) << r.out;
    EXPECT_EQ(lines[drop + 1], "Cannot open source, retry in 1s...");
    EXPECT_EQ(occurrences(lines, "Cannot open source, retry"), 1);
    EXPECT_EQ(occurrences(lines, "Warming up stream..."), 1);
    EXPECT_NE(r.err.find("Cannot open source after 2 attempts: " + server.url() + "\n"),
              std::string::npos)
        << r.err;
    expect_exit_sequence_stored_last_batch(r, svc);
}

// A camera that stops sending without closing its connection must not hang
// the service: the read gives up, and the stream is reconnected once the
// camera answers again. (The HTTP test server cannot thaw: it serves a single
// client, so a frozen one is a killed one once the service lets go.)
void expect_frozen_stream_reconnected_when_thawed(StreamKind kind) {
    ASSERT_EQ(LiveClips::get().error, "");
    StreamServer server(kind, free_port());
    ASSERT_TRUE(server.start());
    Service svc(server.url());
    Process& p = svc.start();
    ASSERT_TRUE(wait_until(p, has_count_line, kCountTimeout)) << p.out() << p.err();
    server.signal(SIGSTOP);
    ASSERT_TRUE(p.wait_for_output("Stream dropped (attempt 1), reconnecting...", 60s)) << p.out();
    server.signal(SIGCONT);
    ASSERT_TRUE(wait_until(
        p,
        [](const auto& lines) {
            return first_count_after(
                       lines, find_line(lines, "Stream ready!", find_line(lines, "Stream dropped")))
                .has_value();
        },
        kCountTimeout))
        << p.out() << p.err();
    p.signal(SIGINT);
    const auto r = p.wait(60s);
    const auto lines = split_lines(r.out);
    EXPECT_EQ(occurrences(lines, "Warming up stream..."), 2);
    const auto before = last_count_before(lines, find_line(lines, "Stream dropped"));
    const auto after = first_count_after(lines, find_line(lines, "Stream dropped"));
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->count, before->count + 1);
    expect_exit_sequence_stored_last_batch(r, svc);
}

TEST(LiveFrozenStream, ReadGivesUpAndStreamIsReconnectedWhenServerThaws) {
    expect_frozen_stream_reconnected_when_thawed(StreamKind::Rtsp);
}

// The pipeline's own read is bounded as FFmpeg's is: a frozen camera trips
// the stall deadline instead of holding the capture thread while it stays
// frozen.
TEST(GstSource, StalledRtspStreamTripsTheStallDeadlineAndIsReconnected) {
    expect_frozen_stream_reconnected_when_thawed(StreamKind::GstRtsp);
}

// The whole short belt served once over RTSP: the stream ends with its clip,
// and the server is gone before the service reopens it (the limit is one
// attempt), so the run counts each chicken once and ends.
std::vector<std::vector<int>> batches_of_one_rtsp_pass(StreamKind kind) {
    StreamServer server(kind, free_port(), LiveClips::get().short_clip);
    EXPECT_TRUE(server.start());
    Service svc(server.url(), {{"RECONNECT_DELAY_SEC", "5"}, {"MAX_RECONNECT_ATTEMPTS", "1"}});
    Process& p = svc.start();
    EXPECT_TRUE(p.wait_for_output("Stream dropped (attempt 1), reconnecting...", kCountTimeout))
        << p.out() << p.err();
    server.kill();
    const auto r = p.wait(60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return query_ints(svc.db_path(), "SELECT batch_number, count FROM batches");
}

TEST(GstSource, RtspPipelineCountsTheSameBatchesAsFFmpeg) {
    ASSERT_EQ(LiveClips::get().error, "");
    const auto ffmpeg = batches_of_one_rtsp_pass(StreamKind::Rtsp);
    const auto gst = batches_of_one_rtsp_pass(StreamKind::GstRtsp);
    EXPECT_EQ(ffmpeg, (std::vector<std::vector<int>>{{1, 10}}));
    EXPECT_EQ(gst, ffmpeg);
}

// A pipeline from filesrc is read at its own pace and frame by frame, as the
// file itself is by FFmpeg: the same chickens in the same batches.
TEST(GstSource, FilePipelineCountsTheSameBatchesAsFFmpeg) {
    const LiveClips& clips = LiveClips::get();
    ASSERT_EQ(clips.error, "");
    std::vector<std::vector<std::vector<int>>> runs;
    for (const std::string& source :
         {clips.short_clip, "gst:filesrc location=" + clips.short_clip +
                                " ! qtdemux ! h264parse ! avdec_h264 ! videoconvert ! appsink"}) {
        Service svc(source);
        const auto r = svc.start().wait(120s);
        EXPECT_EQ(r.exit_code, 0) << source << "\n" << r.out << r.err;
        // Every frame was read: none skipped, the whole file counted.
        EXPECT_EQ(occurrences(split_lines(r.out), "Warming up stream..."), 0) << source;
        EXPECT_EQ(r.err.find("ended after"), std::string::npos) << r.err;
        runs.push_back(query_ints(svc.db_path(), "SELECT batch_number, count FROM batches"));
    }
    EXPECT_EQ(runs[0], (std::vector<std::vector<int>>{{1, 10}}));
    EXPECT_EQ(runs[1], runs[0]);
}

// The camera's password in the pipeline is shown nowhere: not in the
// service's output while it counts, not in what GStreamer says when the
// camera goes, not on the status page.
TEST(GstSource, PasswordOfTheRtspLocationIsInNoLogAndNotOnTheStatusPage) {
    ASSERT_EQ(LiveClips::get().error, "");
    StreamServer server(StreamKind::Rtsp, free_port());
    ASSERT_TRUE(server.start());
    const std::string secret = "Zq7-gst-secret";
    const std::string source = "gst:rtspsrc location=rtsp://tally:" + secret + "@127.0.0.1:" +
                               server.url().substr(server.url().rfind(':') + 1) +
                               " ! rtph264depay ! h264parse ! avdec_h264 ! videoconvert ! appsink";
    const int web_port = free_port();
    Service svc(source, {{"HTTP_PORT", std::to_string(web_port)}, {"MAX_RECONNECT_ATTEMPTS", "2"}});
    Process& p = svc.start();
    ASSERT_TRUE(wait_until(p, has_count_line, kCountTimeout)) << p.out() << p.err();
    httplib::Client web("127.0.0.1", web_port);
    web.set_read_timeout(30);
    const auto status = web.Get("/api/status");
    ASSERT_TRUE(status) << "no answer from the status page";
    server.kill();
    const auto r = p.wait(60s);
    EXPECT_NE(status->body.find("rtspsrc location=rtsp://tally:***@127.0.0.1:"), std::string::npos)
        << status->body;
    EXPECT_NE(r.out.find("Source: gst:rtspsrc location=rtsp://tally:***@"), std::string::npos);
    // The camera went: GStreamer's reason was logged, without the password.
    EXPECT_NE(r.err.find("GStreamer: "), std::string::npos) << r.err;
    for (const std::string& shown : {status->body, r.out, r.err})
        EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(Live, LiveStream, ::testing::Values(StreamKind::Rtsp, StreamKind::Http),
                         kind_name);
// Drops, reconnection and the reconnect limit through a GStreamer pipeline.
INSTANTIATE_TEST_SUITE_P(GstSource, LiveStream, ::testing::Values(StreamKind::GstRtsp), kind_name);

// The samples of a Prometheus text file by name (labels left out).
std::map<std::string, double> metrics_of(const std::string& path) {
    std::map<std::string, double> values;
    static const std::regex sample(R"(([a-z_]+)\{[^}]*\} (-?[0-9.e+-]+))");
    std::ifstream in(path);
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_match(line, m, sample)) values[m[1]] = std::stod(m[2]);
    return values;
}

// A camera that stays down for several seconds: the service manager still
// hears the waiting loop (watchdog pings and a reconnecting status, so a long
// outage does not get the service killed), the metrics file goes on and
// shows the drop, and after the camera is back it shows the reconnection.
TEST(LiveServiceManager, WatchdogAndMetricsGoOnWhileTheStreamIsDown) {
    StreamServer server(StreamKind::Http, free_port());
    ASSERT_TRUE(server.start());
    TempDir dir;
    NotifySocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound());
    const std::string metrics = dir.file("line.prom");
    Service svc(server.url(), {{"METRICS_FILE", metrics}});
    // A 2 s watchdog: the service pings at least every second.
    Process& p =
        svc.start({{"NOTIFY_SOCKET", dir.file("notify")}, {"WATCHDOG_USEC", "2000000"}});
    std::vector<std::string> messages;
    const auto receive_until = [&](const std::function<bool()>& done, auto timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done() && p.running() && std::chrono::steady_clock::now() < deadline)
            manager.receive(messages, 50ms);
        return done();
    };
    ASSERT_TRUE(receive_until([&] { return has_count_line(lines_of(p)); }, kCountTimeout))
        << p.out() << p.err();

    server.kill();
    ASSERT_TRUE(receive_until(
        [&] { return find_line(lines_of(p), "Stream dropped (attempt 1)") != kNone; },
        kLineTimeout))
        << p.out();
    const size_t outage_start = messages.size();
    // Seven failed reopens, a second apart.
    ASSERT_TRUE(receive_until(
        [&] { return occurrences(lines_of(p), "Cannot open source, retry in 1s...") >= 7; },
        kLineTimeout))
        << p.out();
    const std::vector<std::string> outage(messages.begin() + outage_start, messages.end());
    auto during = metrics_of(metrics);

    ASSERT_TRUE(server.start());
    ASSERT_TRUE(receive_until(
        [&] {
            const auto lines = lines_of(p);
            return first_count_after(lines, find_line(lines, "Stream ready!",
                                                      find_line(lines, "Cannot open source")))
                .has_value();
        },
        kCountTimeout))
        << p.out() << p.err();
    p.signal(SIGINT);
    const auto r = p.wait(60s);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    EXPECT_GE(std::count(outage.begin(), outage.end(), "WATCHDOG=1"), 3)
        << ::testing::PrintToString(outage);
    EXPECT_NE(std::find_if(outage.begin(), outage.end(),
                           [](const std::string& m) {
                               return m.find("STATUS=") == 0 &&
                                      m.find("| reconnecting after 1 drop(s)") != std::string::npos;
                           }),
              outage.end())
        << ::testing::PrintToString(outage);

    EXPECT_EQ(during["tallygate_up"], 1);
    EXPECT_EQ(during["tallygate_stream_drops_total"], 1);
    EXPECT_EQ(during["tallygate_reconnects_total"], 0);

    auto after = metrics_of(metrics);
    EXPECT_EQ(after["tallygate_up"], 0);
    EXPECT_EQ(after["tallygate_stream_drops_total"], 1);
    EXPECT_EQ(after["tallygate_reconnects_total"], 1);
    EXPECT_GT(after["tallygate_frames_processed_total"], 0);
    EXPECT_GE(after["tallygate_frames_read_total"],
              after["tallygate_frames_processed_total"] + after["tallygate_frames_skipped_total"]);
    const auto stored = query_ints(svc.db_path(), "SELECT COUNT(*), SUM(count) FROM batches");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(after["tallygate_batches_stored_today"], stored[0][0]);
    EXPECT_EQ(after["tallygate_counted_today"], stored[0][1]);
}

TEST(LiveReconnectLimit, ClosedPortAtStartEndsWithExitCode1) {
    for (const StreamKind kind : {StreamKind::Rtsp, StreamKind::Http, StreamKind::GstRtsp}) {
        const std::string url = url_for(kind, free_port());
        Service svc(url, {{"MAX_RECONNECT_ATTEMPTS", "2"}});
        const auto r = svc.start().wait(60s);
        const auto lines = split_lines(r.out);
        EXPECT_EQ(r.exit_code, 1) << url;
        EXPECT_EQ(occurrences(lines, "Cannot open source, retry in 1s..."), 1) << r.out;
        EXPECT_NE(r.err.find("Cannot open source after 2 attempts: " + url + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(occurrences(lines, "Warming up stream..."), 0) << url;
        EXPECT_EQ(occurrences(lines, "RKNN+Tallygate | "), 0) << url;
        EXPECT_EQ(occurrences(lines, "=== Batch Summary"), 0) << url;
    }
}

struct SignalCase {
    const char* name;
    StreamKind kind;
    std::vector<int> signals;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class LiveSignal : public ::testing::TestWithParam<SignalCase> {
  protected:
    void SetUp() override { ASSERT_EQ(LiveClips::get().error, ""); }
};

TEST_P(LiveSignal, EndsThroughExitSequenceAndStoresOpenBatch) {
    const SignalCase& c = GetParam();
    StreamServer server(c.kind, free_port());
    ASSERT_TRUE(server.start());
    Service svc(server.url());
    Process& p = svc.start();
    ASSERT_TRUE(wait_until(p, has_count_line, kCountTimeout)) << p.out() << p.err();
    ASSERT_TRUE(file_exists(svc.state_file()));

    const bool twice = c.signals.size() > 1;
    if (twice) {
        // A frozen camera holds the service in its read, so it is still there
        // for the second signal; sent at once, the kernel may merge the two.
        server.signal(SIGSTOP);
        std::this_thread::sleep_for(1s);
    }
    for (size_t i = 0; i < c.signals.size(); ++i) {
        p.signal(c.signals[i]);
        ASSERT_TRUE(wait_until(
            p, [&](const auto& lines) { return occurrences(lines, kShutdownLine) > int(i); },
            kLineTimeout))
            << p.out();
    }
    if (twice) server.signal(SIGCONT);

    const auto r = p.wait(60s);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(occurrences(split_lines(r.out), kShutdownLine), int(c.signals.size())) << r.out;
    expect_exit_sequence_stored_last_batch(r, svc);
}

INSTANTIATE_TEST_SUITE_P(
    Live, LiveSignal,
    ::testing::Values(SignalCase{"SigintRtsp", StreamKind::Rtsp, {SIGINT}},
                      SignalCase{"SigtermHttp", StreamKind::Http, {SIGTERM}},
                      SignalCase{"SigintTwiceHttp", StreamKind::Http, {SIGINT, SIGINT}},
                      SignalCase{"SigtermTwiceRtsp", StreamKind::Rtsp, {SIGTERM, SIGTERM}}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

// A dead camera and an operator stopping the service: the retry loop notices
// the request after its wait.
TEST(LiveSignalWhileReconnecting, DuringRunEndsThroughExitSequence) {
    ASSERT_EQ(LiveClips::get().error, "");
    StreamServer server(StreamKind::Http, free_port());
    ASSERT_TRUE(server.start());
    Service svc(server.url());
    Process& p = svc.start();
    ASSERT_TRUE(wait_until(p, has_count_line, kCountTimeout)) << p.out() << p.err();
    server.kill();
    ASSERT_TRUE(p.wait_for_output("Cannot open source, retry in 1s...", kLineTimeout)) << p.out();
    p.signal(SIGTERM);
    const auto r = p.wait(60s);
    EXPECT_EQ(r.err.find("Cannot open source after"), std::string::npos);
    expect_exit_sequence_stored_last_batch(r, svc);
}

TEST(LiveSignalWhileReconnecting, AtStartEndsWithExitCode0AndNoSummary) {
    Service svc(url_for(StreamKind::Rtsp, free_port()));
    Process& p = svc.start();
    ASSERT_TRUE(p.wait_for_output("Cannot open source, retry in 1s...", kCountTimeout)) << p.out();
    p.signal(SIGINT);
    const auto r = p.wait(60s);
    const auto lines = split_lines(r.out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(occurrences(lines, kShutdownLine), 1);
    EXPECT_EQ(occurrences(lines, "RKNN+Tallygate | "), 0);
    EXPECT_EQ(occurrences(lines, "=== Batch Summary"), 0);
    EXPECT_EQ(r.err.find("Cannot open source after"), std::string::npos);
}

TEST(LiveCrash, KilledRunIsResumedFromStateFileAndCountsOn) {
    ASSERT_EQ(LiveClips::get().error, "");
    StreamServer server(StreamKind::Rtsp, free_port());
    ASSERT_TRUE(server.start());
    Service svc(server.url());

    Process& first = svc.start();
    ASSERT_TRUE(wait_until(first, has_count_line, kCountTimeout)) << first.out() << first.err();
    first.signal(SIGKILL);
    const auto killed = first.wait(30s);
    ASSERT_EQ(killed.term_signal, SIGKILL);
    EXPECT_EQ(occurrences(split_lines(killed.out), "=== Batch Summary"), 0);

    // The state file is the truth: the kill may fall between a crossing's
    // state write and its console line.
    ASSERT_TRUE(file_exists(svc.state_file()));
    const auto state = nlohmann::json::parse(read_file(svc.state_file()));
    const int number = state.at("batch_number").get<int>();
    const int count = state.at("count").get<int>();
    const auto last = counted_lines(split_lines(killed.out)).back();
    EXPECT_EQ(last.batch, number);
    EXPECT_TRUE(count == last.count || count == last.count + 1) << count << " vs " << last.count;
    EXPECT_TRUE(query_ints(svc.db_path(), "SELECT count FROM batches").empty());

    Process& second = svc.start();
    const std::string resumed =
        "Resumed batch #" + std::to_string(number) + " with count=" + std::to_string(count);
    const std::string next =
        "] Batch #" + std::to_string(number) + " | count: " + std::to_string(count + 1) + " | ";
    ASSERT_TRUE(second.wait_for_output(next, kCountTimeout)) << second.out() << second.err();
    second.signal(SIGINT);
    const auto r = second.wait(60s);
    const auto lines = split_lines(r.out);
    const size_t resumed_at = find_line(lines, resumed);
    ASSERT_NE(resumed_at, kNone) << r.out;
    EXPECT_LT(resumed_at, find_line(lines, "RKNN+Tallygate | "));
    EXPECT_EQ(occurrences(lines, "Started batch"), 0) << r.out;
    expect_exit_sequence_stored_last_batch(r, svc);
}

// A clean stop (upgrade, service restart) with the production minimums: the
// short batch is not discarded, the next start goes on counting it.
TEST(LiveStop, BatchBelowTheMinimumsIsResumedByTheNextStart) {
    ASSERT_EQ(LiveClips::get().error, "");
    StreamServer server(StreamKind::Rtsp, free_port());
    ASSERT_TRUE(server.start());
    Service svc(server.url(), {{"MIN_OBJECT_PER_BATCH", "60"}, {"MIN_DURATION_PER_BATCH", "60"}});

    Process& first = svc.start();
    ASSERT_TRUE(wait_until(first, has_count_line, kCountTimeout)) << first.out() << first.err();
    first.signal(SIGTERM);
    const auto stopped = first.wait(60s);
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("kept for the next start"), std::string::npos) << stopped.out;
    EXPECT_EQ(stopped.out.find("discarded"), std::string::npos);
    ASSERT_TRUE(file_exists(svc.state_file()));
    const auto state = nlohmann::json::parse(read_file(svc.state_file()));
    const int count = state.at("count").get<int>();
    EXPECT_EQ(count, counted_lines(split_lines(stopped.out)).back().count);
    EXPECT_TRUE(query_ints(svc.db_path(), "SELECT count FROM batches").empty());

    Process& second = svc.start();
    const std::string next = "] Batch #1 | count: " + std::to_string(count + 1) + " | ";
    ASSERT_TRUE(second.wait_for_output(next, kCountTimeout)) << second.out() << second.err();
    EXPECT_NE(second.out().find("Resumed batch #1 with count=" + std::to_string(count)),
              std::string::npos);
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(60s).exit_code, 0);
}

// Frames whose index is written in them: bit k of the frame number is a
// white or black vertical stripe at x = 40k .. 40k+39, wide enough to survive
// the encoder and the boxes and texts drawn on the live view.
constexpr int kStripeWidth = 40;
constexpr int kClipFps = 25;

class IndexClip {
  public:
    static const IndexClip& get() {
        static const IndexClip clip;
        return clip;
    }
    std::string path;
    std::string error;

  private:
    IndexClip() {
        path = dir_.file("index.mp4");
        try {
            dir_.make_once("index", [this] { make(); });
        } catch (const std::exception& e) {
            error = e.what();
        }
    }

    // Drawn one pixel per stripe and scaled up without interpolation: the
    // per-pixel expression at full size costs ten times as much for the same
    // frames.
    void make() {
        const int stripes = 640 / kStripeWidth;
        const auto gen = run_process(command(
            {find_program("ffmpeg"), "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
             "color=c=black:s=" + std::to_string(stripes) + "x2:r=" + std::to_string(kClipFps) +
                 ":d=40",
             "-vf",
             "format=yuv444p,geq=lum='255*mod(floor(N/pow(2,X)),2)':cb=128:cr=128,"
             "scale=640:360:flags=neighbor,setsar=1",
             "-c:v", "libx264", "-bf", "0", "-g", std::to_string(kClipFps), "-pix_fmt", "yuv420p",
             path}));
        if (gen.exit_code != 0)
            throw std::runtime_error("ffmpeg could not make the index clip: " + gen.err);
    }
    SharedFiles dir_{"e2e_live-index"};
};

// The frame number shown in a live JPEG, read in a band below the counting
// figures (majority of three rows against stray drawing); -1 when the file
// cannot be read.
int frame_number_in(const std::string& jpeg) {
    const cv::Mat grey = cv::imread(jpeg, cv::IMREAD_GRAYSCALE);
    if (grey.empty()) return -1;
    int number = 0;
    for (int bit = 0; (bit + 1) * kStripeWidth <= grey.cols; ++bit) {
        const int x = bit * kStripeWidth + kStripeWidth / 2;
        int white = 0;
        for (const int y : {grey.rows * 3 / 4 - 15, grey.rows * 3 / 4, grey.rows * 3 / 4 + 15})
            white += grey.at<uint8_t>(y, x) > 128;
        if (white >= 2) number |= 1 << bit;
    }
    return number;
}

// A camera twice as fast as the frame loop: the frame being counted stays
// within a few frames of the newest one sent, instead of falling behind by
// half the stream every second. The server sends in real time, so the newest
// frame number grows by the frame rate; the lag is measured against the first
// frame seen, whose own lag is already bounded.
TEST(LiveLag, FrameLoopSlowerThanTheCameraCountsTheNewestFrame) {
    ASSERT_EQ(IndexClip::get().error, "");
    StreamServer server(StreamKind::Rtsp, free_port(), IndexClip::get().path);
    ASSERT_TRUE(server.start());
    Service svc(server.url(), {{"LIVE_STREAM_ENABLED", "true"}, {"LIVE_STREAM_EVERY_N", "1"}});
    Process& p = svc.start({{"TALLYGATE_TEST_FRAME_DELAY_MS", "80"}});
    ASSERT_TRUE(p.wait_for_output("First frame decoded", kCountTimeout)) << p.out() << p.err();
    // The view's writer needs a frame or two to catch up after start-up.
    std::this_thread::sleep_for(2s);

    std::optional<std::pair<std::chrono::steady_clock::time_point, int>> first;
    double worst_lag = 0.0;
    int samples = 0;
    const auto end = std::chrono::steady_clock::now() + 12s;
    while (std::chrono::steady_clock::now() < end && p.running()) {
        const auto now = std::chrono::steady_clock::now();
        const int number = frame_number_in(svc.live_frame());
        if (number >= 0) {
            if (!first) first.emplace(now, number);
            const double sent =
                std::chrono::duration<double>(now - first->first).count() * kClipFps;
            worst_lag = std::max(worst_lag, sent - (number - first->second));
            ++samples;
        }
        std::this_thread::sleep_for(200ms);
    }
    p.signal(SIGINT);
    const auto r = p.wait(60s);
    ASSERT_GE(samples, 20) << r.out << r.err;
    // Target: two frame intervals plus one iteration of about two intervals;
    // the margin is for the view's writer and a busy machine. Without the
    // capture thread the lag grows by about 12 frames every second.
    EXPECT_LE(worst_lag, 15.0) << "frames behind the stream; " << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.out, m, std::regex(R"(\[INFO\] Live stream: 0 drop\(s\), (\d+) frame\(s\) skipped of (\d+) read)")))
        << r.out;
    // Half the frames, give or take, were passed over.
    EXPECT_GT(std::stol(m[1]), std::stol(m[2]) / 4) << m[0];
}

// A frame loop far slower than the belt needs (the test hook slows every
// iteration): chickens move too far between processed frames to be followed,
// and the service says so at once on standard error and in its metrics, for
// as long as it lasts, instead of counting low in silence.
TEST(LiveLag, ALoopTooSlowForTheBeltSaysSoInTheLogAndTheMetrics) {
    ASSERT_EQ(LiveClips::get().error, "");
    StreamServer server(StreamKind::Rtsp, free_port());
    ASSERT_TRUE(server.start());
    TempDir dir;
    const std::string metrics = dir.file("line.prom");
    Service svc(server.url(), {{"METRICS_FILE", metrics}});
    Process& p = svc.start({{"TALLYGATE_TEST_FRAME_DELAY_MS", "700"}});
    const auto said = [&p]() {
        return p.err().find("WARNING: processing falls behind the belt: ") != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + kCountTimeout;
    while (!said() && p.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(said()) << p.out() << p.err();
    // The metrics file is rewritten every 5 s.
    const auto metrics_deadline = std::chrono::steady_clock::now() + kLineTimeout;
    while (metrics_of(metrics)["tallygate_behind_belt"] != 1 && p.running() &&
           std::chrono::steady_clock::now() < metrics_deadline)
        std::this_thread::sleep_for(200ms);
    auto during = metrics_of(metrics);
    p.signal(SIGINT);
    const auto r = p.wait(60s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(during["tallygate_behind_belt"], 1) << r.err;
    EXPECT_GT(during["tallygate_seconds_behind_belt_total"], 0);
    EXPECT_LT(during["tallygate_processed_fps"], 3.0);
    EXPECT_GT(metrics_of(metrics)["tallygate_seconds_behind_belt_total"], 0);
    // A batch stored from this run books the time behind with it.
    for (const auto& row : query_ints(svc.db_path(),
                                      "SELECT h.seconds_behind > 0 FROM batches b JOIN "
                                      "batch_health h ON h.batch_id = b.id"))
        EXPECT_EQ(row[0], 1);
}

// A frame loop held still for 3 s (as a starved machine deschedules it) while
// the camera goes on: over the window its rate still looks sufficient, but the
// belt moved the birds several widths meanwhile, past where the trackers look
// for them. The service says so and books the pause as time behind the belt.
TEST(LiveLag, APauseOfTheFrameLoopIsSaidAndBookedAsTimeBehindTheBelt) {
    ASSERT_EQ(LiveClips::get().error, "");
    StreamServer server(StreamKind::Rtsp, free_port());
    ASSERT_TRUE(server.start());
    TempDir dir;
    const std::string metrics = dir.file("line.prom");
    Service svc(server.url(), {{"METRICS_FILE", metrics}});
    Process& p = svc.start();
    // Once the belt is measured the rate it needs is known.
    const auto measured_by = std::chrono::steady_clock::now() + kCountTimeout;
    while (metrics_of(metrics)["tallygate_needed_fps"] <= 0 && p.running() &&
           std::chrono::steady_clock::now() < measured_by)
        std::this_thread::sleep_for(200ms);
    ASSERT_GT(metrics_of(metrics)["tallygate_needed_fps"], 0) << p.err();
    p.signal(SIGSTOP);
    std::this_thread::sleep_for(3s);
    p.signal(SIGCONT);
    // The longest pause said (a busy machine may add short ones of its own).
    const auto longest_said = [](const std::string& err) {
        const std::regex paused(R"(WARNING: processing paused ([0-9.]+) s while the belt moved)");
        double longest = 0.0;
        for (auto it = std::sregex_iterator(err.begin(), err.end(), paused);
             it != std::sregex_iterator(); ++it)
            longest = std::max(longest, std::stod((*it)[1]));
        return longest;
    };
    const auto said_by = std::chrono::steady_clock::now() + kLineTimeout;
    while (longest_said(p.err()) < 2.9 && p.running() &&
           std::chrono::steady_clock::now() < said_by)
        std::this_thread::sleep_for(100ms);
    EXPECT_GE(longest_said(p.err()), 2.9) << p.out() << p.err();
    p.signal(SIGINT);
    const auto r = p.wait(60s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Booked from the pause's start, not from when it was noticed.
    EXPECT_GE(metrics_of(metrics)["tallygate_seconds_behind_belt_total"], 2.9) << r.err;
}

// A machine too slow to decode its camera's stream in real time (the test hook
// slows every read of the capture thread to about 14 of the camera's 25 frames
// a second): the stream would fall another half second behind every second.
// Instead it is reopened at the present whenever the stream's own time stamps
// put it MAX_CAMERA_LAG_SEC behind, says so once for the whole spell, and books
// the camera time it never read, which the camera's clock confirms: what a
// camera sending in real time sent over the run, less what was read.
TEST(LiveLag, ADecoderSlowerThanTheCameraStaysWithinSecondsAndBooksWhatItMissed) {
    // Without a warm-up, and with one: a reader that slow reads its warm-up late too, and the
    // camera time after the first frame it takes is read, not missed.
    for (const char* warmup : {"0", "30"}) {
        SCOPED_TRACE(std::string("WARMUP_FRAMES=") + warmup);
        ASSERT_EQ(IndexClip::get().error, "");
        StreamServer server(StreamKind::Rtsp, free_port(), IndexClip::get().path);
        ASSERT_TRUE(server.start());
        TempDir dir;
        const std::string metrics = dir.file("line.prom");
        Service svc(server.url(), {{"MAX_CAMERA_LAG_SEC", "2"},
                                   {"METRICS_FILE", metrics},
                                   {"WARMUP_FRAMES", warmup}});
        Process& p = svc.start({{"TALLYGATE_TEST_CAPTURE_DELAY_MS", "70"}});
        ASSERT_TRUE(p.wait_for_output("First frame decoded", kCountTimeout)) << p.out() << p.err();
        const auto first = std::chrono::steady_clock::now();
        // At least 20 s of the camera's time, and the catch-ups seen in the metrics (rewritten
        // every 5 s).
        double worst_lag = 0.0;
        std::map<std::string, double> during;
        const auto deadline = first + 120s;
        while (p.running() && std::chrono::steady_clock::now() < deadline) {
            const auto m = metrics_of(metrics);
            if (m.count("tallygate_camera_lag_seconds")) {
                worst_lag = std::max(worst_lag, m.at("tallygate_camera_lag_seconds"));
                if (m.at("tallygate_frames_never_read_total") > 0) during = m;
            }
            if (!during.empty() && std::chrono::steady_clock::now() - first >= 20s) break;
            std::this_thread::sleep_for(200ms);
        }
        // The service reads and books until somewhere between the stop asked and its exit: a
        // busy machine can make that long, so both ends bound what was missed.
        const double ran =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
        p.signal(SIGINT);
        const auto r = p.wait(60s);
        const double ran_to_exit =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_FALSE(during.empty()) << r.out << r.err;
        EXPECT_EQ(during["tallygate_behind_camera"], 1);

        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            r.out, m,
            std::regex(R"(Live stream: \d+ drop\(s\), \d+ frame\(s\) skipped of (\d+) read, reopened (\d+) time\(s\) to catch up with the camera: ([0-9.]+) s not counted, (\d+) frame\(s\) never read)")))
            << r.out;
        const double read = std::stod(m[1]);
        const int catch_ups = std::stoi(m[2]);
        const double booked = std::stod(m[3]);
        const double never_read = std::stod(m[4]);
        EXPECT_GE(catch_ups, 2) << m[0];
        // The lag stays within the bound and a frame's work past it; left alone it would
        // have reached about 9 s.
        EXPECT_LE(worst_lag, 2.0 + 2.0) << r.err;
        // What the camera sent and nobody read is the time booked, and its frames are those
        // never read. Camera time booked and read as well would be booked twice. Not booked: the
        // lag at the end (at most the bound) and a reopening the stop cut short (a connection
        // and its warm-up, read at the slowed pace).
        const double missed_least = ran - read / kClipFps;
        const double missed_most = ran_to_exit - read / kClipFps;
        const double cut_short = 1.5 + std::atoi(warmup) * 0.07;
        EXPECT_LE(booked, missed_most + 1.5) << m[0] << "; ran " << ran_to_exit << " s";
        EXPECT_GE(booked, missed_least - 2.0 - cut_short - 1.5)
            << m[0] << "; ran " << ran << " s";
        EXPECT_NEAR(never_read / kClipFps, booked, 0.1 * booked + 0.5) << m[0];
        // One warning for the spell, not one per catch-up.
        size_t warnings = 0;
        for (size_t at = r.err.find("falls behind its camera"); at != std::string::npos;
             at = r.err.find("falls behind its camera", at + 1))
            ++warnings;
        EXPECT_EQ(warnings, 1u) << r.err;
    }
}

// The same slow decoder for the first 20 s only, as a load that passes: /api/health answers 503
// naming the camera lag while the spell lasts and no longer once the stream kept up again, and
// the spell is one warning and one recovery line, the recovery after 30 s without a reopening.
TEST(LiveLag, ASpellBehindTheCameraEndsWithOneRecoveryLineAndHealthFollowsIt) {
    ASSERT_EQ(IndexClip::get().error, "");
    StreamServer server(StreamKind::Rtsp, free_port(), IndexClip::get().path);
    ASSERT_TRUE(server.start());
    const int port = free_port();
    Service svc(server.url(), {{"MAX_CAMERA_LAG_SEC", "2"},
                               {"WARMUP_FRAMES", "0"},
                               {"HTTP_PORT", std::to_string(port)}});
    Process& p = svc.start(
        {{"TALLYGATE_TEST_CAPTURE_DELAY_MS", "70"}, {"TALLYGATE_TEST_CAPTURE_DELAY_SEC", "20"}});
    const auto health = [port]() {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(5);
        c.set_read_timeout(10);
        const auto r = c.Get("/api/health");
        if (!r) return std::make_pair(-1, nlohmann::json());
        return std::make_pair(r->status, nlohmann::json::parse(r->body, nullptr, false));
    };
    const auto recovered = [&p]() {
        return p.out().find("keeps up with its camera again") != std::string::npos;
    };
    std::pair<int, nlohmann::json> during{-1, {}};
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (p.running() && !recovered() && std::chrono::steady_clock::now() < deadline) {
        const auto h = health();
        if (h.first == 503 && h.second.value("status", "") == "behind_camera") during = h;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(recovered()) << p.out() << p.err();
    const auto after = health();
    p.signal(SIGINT);
    const auto r = p.wait(60s);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    ASSERT_EQ(during.first, 503) << "never answered as behind the camera; " << r.err;
    EXPECT_TRUE(during.second["behind_camera"].get<bool>()) << during.second.dump();
    EXPECT_GT(during.second["camera_lag_seconds"].get<double>(), 0.0) << during.second.dump();
    EXPECT_FALSE(after.second["behind_camera"].get<bool>()) << after.second.dump();
    EXPECT_NE(after.second["status"], "behind_camera") << after.second.dump();

    const auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(r.err, "falls behind its camera"), 1u) << r.err;
    EXPECT_EQ(count(r.out, "keeps up with its camera again"), 1u) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.out, m,
        std::regex(R"(keeps up with its camera again \(([0-9.]+) s behind\): reopened (\d+) time\(s\) to catch up, ([0-9.]+) s not counted)")))
        << r.out;
    EXPECT_LE(std::stod(m[1]), 1.0) << m[0];
    EXPECT_GE(std::stoi(m[2]), 1) << m[0];
    EXPECT_GT(std::stod(m[3]), 0.0) << m[0];
}

// A camera that freezes right after opening: the warm-up gives up within the
// stall deadline instead of waiting out one read timeout per warm-up frame,
// and the stream is opened again once the camera answers.
TEST(LiveFrozenStream, FreezeDuringWarmUpIsADropWithinTheReadTimeout) {
    ASSERT_EQ(IndexClip::get().error, "");
    StreamServer server(StreamKind::Rtsp, free_port(), IndexClip::get().path);
    ASSERT_TRUE(server.start());
    // 100 frames are four seconds of warm-up at 25 fps.
    Service svc(server.url(), {{"WARMUP_FRAMES", "100"}});
    Process& p = svc.start();
    ASSERT_TRUE(p.wait_for_output("Warming up stream...", kCountTimeout)) << p.out() << p.err();
    server.signal(SIGSTOP);
    // The read timeout is 10 s; without the deadline this took 100 of them.
    ASSERT_TRUE(p.wait_for_output("Stream dropped (attempt 1), reconnecting...", 25s)) << p.out();
    server.signal(SIGCONT);
    ASSERT_TRUE(wait_until(
        p,
        [](const auto& lines) {
            return find_line(lines, "RKNN+Tallygate | ",
                             find_line(lines, "Stream ready!",
                                       find_line(lines, "Stream dropped (attempt 1)"))) != kNone;
        },
        kCountTimeout))
        << p.out() << p.err();
    ASSERT_TRUE(p.wait_for_output("First frame decoded", kLineTimeout)) << p.out();
    p.signal(SIGINT);
    const auto r = p.wait(60s);
    const auto lines = split_lines(r.out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // No "ready" before the drop: the first warm-up never finished.
    EXPECT_EQ(occurrences(lines, "Stream ready!"), 1) << r.out;
    EXPECT_EQ(occurrences(lines, "Stream dropped"), 1) << r.out;
    EXPECT_LT(find_line(lines, "Stream dropped"), find_line(lines, "Stream ready!"));
}

}  // namespace
