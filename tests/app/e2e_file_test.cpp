// The real service on generated conveyor clips (file sources): exact counts,
// batches in the database, the crossing log, the state file, signals and the
// motion gate. Clips are generated once per test program run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process.hpp"
#include "scoped_env.hpp"
#include "service_output.hpp"
#include "sqlite_rows.hpp"
#include "shared_files.hpp"
#include "temp_dir.hpp"
#ifdef SCENEGEN_BIN
#include "belt_truth.hpp"
#endif

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

#ifdef SCENEGEN_BIN
using Truth = BeltTruth;

Truth read_truth(const std::string& path) {
    return read_belt_truth(path);
}

// Clips shared by every test of this program.
class Clips {
  public:
    static Clips& get() {
        static Clips clips;
        return clips;
    }
    std::string belt() const { return dir_.file("belt.mp4"); }
    std::string belt_truth() const { return dir_.file("belt.truth.csv"); }
    // The belt stops with a counted chicken in view and stays still for a
    // long stretch: the detector has nothing to do there.
    std::string stopped() const { return dir_.file("stopped.mp4"); }
    // The same stop held for 10 seconds.
    std::string briefly_stopped() const { return dir_.file("briefly_stopped.mp4"); }
    // Chickens only, forty times over (no re-encoding): minutes of counting
    // with a batch always open, so the day changes under an open batch.
    std::string long_belt() {
        const std::string path = dir_.file("long_belt.mp4");
        dir_.make_once("long_belt", [&] {
            generate("chickens_only", "31", "9", "0");
            const auto r =
                run_process({{"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-stream_loop", "40",
                              "-i", dir_.file("chickens_only.mp4"), "-c", "copy", path},
                             {},
                             {},
                             ""});
            if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
        });
        return path;
    }

    // Chicken, board, chicken, board, chicken: the boards pass 4 s of video
    // apart.
    std::string close_boards() const { return dir_.file("close_boards.mp4"); }
    // The same with the belt held still for 12 s between the boards, which
    // then pass 16 s of video apart.
    std::string apart_boards() const { return dir_.file("apart_boards.mp4"); }

  private:
    Clips() { dir_.make_once("clips", [this] { make(); }); }

    void make() {
        generate("belt", "11", "9", "2");
        generate("close_boards", "41", "3", "2");
        hold(close_boards(), apart_boards(), 230, 12);
        generate("stopped_src", "23", "3", "0");
        stop(80, stopped());
        stop(10, briefly_stopped());
    }

    // Cuts where the last chicken is past the line but still in view, then
    // holds that frame for `seconds`.
    void stop(int seconds, const std::string& out) {
        const auto r = run_process(
            {{"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-i", dir_.file("stopped_src.mp4"),
              "-vf",
              "trim=end_frame=" + std::to_string(stop_frame()) +
                  ",tpad=stop_mode=clone:stop_duration=" + std::to_string(seconds),
              "-c:v", "libx264", "-bf", "0", "-g", "25", "-pix_fmt", "yuv420p", out},
             {},
             {},
             ""});
        if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
    }

    void generate(const std::string& name, const std::string& seed, const std::string& chickens,
                  const std::string& boards) {
        const auto r = run_process(
            {{SCENEGEN_BIN, "video", "--out", dir_.file(name + ".mp4"), "--truth",
              dir_.file(name + ".truth.csv"), "--chickens", chickens, "--boards", boards, "--seed",
              seed, "--width", "640", "--height", "360", "--speed", "3"},
             {},
             {},
             ""});
        if (r.exit_code != 0) throw std::runtime_error("scene generator failed: " + r.err);
    }

    // Writes `in` to `out` with frame `at` held for `seconds` before the rest.
    void hold(const std::string& in, const std::string& out, int at, int seconds) {
        const std::string f = std::to_string(at);
        const auto r = run_process(
            {{"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-i", in, "-filter_complex",
              "[0]split[a][b];[a]trim=end_frame=" + f + ",tpad=stop_mode=clone:stop_duration=" +
                  std::to_string(seconds) + "[head];[b]trim=start_frame=" + f +
                  ",setpts=PTS-STARTPTS[tail];[head][tail]concat",
              "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "25", "-pix_fmt",
              "yuv420p", out},
             {},
             {},
             ""});
        if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
    }

    // A frame shortly after the last chicken of the source clip crossed.
    int stop_frame() const {
        std::ifstream in(dir_.file("stopped_src.truth.csv"));
        std::string line;
        int last = 0;
        while (std::getline(in, line)) {
            if (line.rfind("object,", 0) != 0) continue;
            last = std::max(last, std::stoi(line.substr(line.rfind(',') + 1)));
        }
        return last + 20;
    }

    SharedFiles dir_{"e2e_file-clips"};
};

struct ServiceRun {
    explicit ServiceRun(const std::string& source) : source_(source) {}

    ProcessOptions options(std::vector<std::pair<std::string, std::string>> extra = {}) const {
        ProcessOptions o;
        o.args = {TALLYGATE_BIN, dir.file("config.env")};
        o.env_unset = {"ENV_FILE"};
        o.cwd = dir.path();
        std::ofstream cfg(dir.file("config.env"));
        cfg << "SOURCE=" << source_ << "\nMODEL_PATH=" << MODEL_FILE << "\nOUTPUT_DIR=" << out()
            << "\nSHM_DIR=" << dir.file("shm") << "\nLIVE_STREAM_FRAME_PATH=" << dir.file("shm")
            << "/live_frame.jpg\nMIN_OBJECT_PER_BATCH=1\nMIN_DURATION_PER_BATCH=0\n"
            << "IGNORE_BATCH_LABEL_TIMEOUT_SECONDS=0\n";
        for (const auto& [k, v] : extra) cfg << k << "=" << v << "\n";
        return o;
    }
    std::string out() const { return dir.file("out"); }
    std::string db() const { return out() + "/tallygate.db"; }

    TempDir dir;
    std::string source_;
};

std::vector<std::string> matching(const std::string& text, const std::regex& re) {
    std::vector<std::string> found;
    for (const auto& line : split_lines(text))
        if (std::regex_search(line, re)) found.push_back(line);
    return found;
}

TEST(FileSource, CountsEveryChickenIntoItsBatch) {
    const Truth truth = read_truth(Clips::get().belt_truth());
    ASSERT_EQ(truth.chickens, 9);
    ASSERT_EQ(truth.batch_counts.size(), 3u);

    ServiceRun run(Clips::get().belt());
    const auto r = run_process(run.options(), std::chrono::seconds(300));
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // Console: one count line per chicken, numbered within its batch.
    std::vector<std::pair<int, int>> expected_lines;
    for (size_t b = 0; b < truth.batch_counts.size(); ++b)
        for (int c = 1; c <= truth.batch_counts[b]; ++c)
            expected_lines.emplace_back(static_cast<int>(b) + 1, c);
    std::vector<std::pair<int, int>> lines;
    for (const auto& line : matching(r.out, kCountLine)) {
        std::smatch m;
        std::regex_search(line, m, kCountLine);
        lines.emplace_back(std::stoi(m[1]), std::stoi(m[2]));
    }
    EXPECT_EQ(lines, expected_lines) << r.out;

    // Database: every batch stored with its count, and the day's summary.
    std::vector<std::vector<std::string>> expected_rows;
    for (size_t b = 0; b < truth.batch_counts.size(); ++b)
        expected_rows.push_back({std::to_string(b + 1), std::to_string(truth.batch_counts[b])});
    EXPECT_EQ(query_rows(run.db(), "SELECT batch_number, count FROM batches ORDER BY batch_number"),
              expected_rows);
    const auto summary = query_rows(run.db(), "SELECT total_count, total_batches FROM daily_summaries");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0], (std::vector<std::string>{"9", "3"}));

    // Crossing log: header and one row per chicken with its batch.
    const auto csv = split_lines(read_file(run.out() + "/batch_crossings.csv"));
    ASSERT_EQ(csv.size(), 10u);
    EXPECT_EQ(csv[0], "batch,frame,timestamp,chicken_id");
    std::map<std::string, int> per_batch;
    for (size_t i = 1; i < csv.size(); ++i) per_batch[csv[i].substr(0, csv[i].find(','))]++;
    EXPECT_EQ(per_batch, (std::map<std::string, int>{{"1", truth.batch_counts[0]},
                                                     {"2", truth.batch_counts[1]},
                                                     {"3", truth.batch_counts[2]}}));

    // A file run keeps the last closed batch's document in the state file.
    const std::string state = read_file(run.out() + "/current_batch.json");
    EXPECT_THAT(state, HasSubstr("\"batch_number\": 3"));
    EXPECT_THAT(state, HasSubstr("\"count\": " + std::to_string(truth.batch_counts[2])));

    // Start-up and exit sequence.
    EXPECT_THAT(r.out, HasSubstr("RKNN+Tallygate | 640x360 @ 25fps | line x=320 | cross=rtl\n"));
    EXPECT_THAT(r.out, HasSubstr("[INFO] First frame decoded \xE2\x80\x94 pos_frames=1 "));
    EXPECT_THAT(r.out, Not(HasSubstr("Warming up stream")));
    // A file run logs on its video time: a close's line carries the end time
    // the batch is stored with.
    const auto ended = matching(r.out, std::regex(R"(Batch #\d+ ended \|)"));
    ASSERT_FALSE(ended.empty()) << r.out;
    for (const auto& line : ended) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            line, m, std::regex(R"(^\[(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d)\] .* end=(\S+))")))
            << line;
        EXPECT_EQ(m[1].str() + "T" + m[2].str(), m[3].str()) << line;
    }

    // The summary says what this run stored, batch by batch.
    std::string stored;
    int chickens = 0;
    for (size_t b = 0; b < truth.batch_counts.size(); ++b) {
        stored += (b ? ", #" : "#") + std::to_string(b + 1) + " " +
                  std::to_string(truth.batch_counts[b]);
        chickens += truth.batch_counts[b];
    }
    const std::string tail = "\n=== Batch Summary (SQLite) ===\nDatabase: " + run.db() +
                             "\nStored by this run: " + std::to_string(truth.batch_counts.size()) +
                             " batch(es), " + std::to_string(chickens) + " chicken(s) (" +
                             stored + ")\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

TEST(FileSource, SignalsFinishTheFrameAndRunTheExitSequence) {
    struct Case {
        const char* name;
        std::vector<int> signals;
    };
    const Case cases[] = {
        {"SIGINT", {SIGINT}}, {"SIGTERM", {SIGTERM}}, {"two SIGINTs", {SIGINT, SIGINT}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRun run(Clips::get().stopped());
        Process p(run.options());
        ASSERT_TRUE(p.wait_for_output("| count: 1 |", std::chrono::seconds(120))) << p.err();
        for (int sig : c.signals) p.signal(sig);
        const auto r = p.wait(std::chrono::seconds(60));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string notice = "Shutdown requested \xE2\x80\x94 finishing current frame...\n";
        size_t notices = 0;
        for (size_t at = r.out.find(notice); at != std::string::npos;
             at = r.out.find(notice, at + 1))
            ++notices;
        EXPECT_GE(notices, 1u);
        EXPECT_LE(notices, c.signals.size());
        EXPECT_THAT(r.out, HasSubstr("=== Batch Summary (SQLite) ===\n"));
        // The open batch was closed and stored.
        EXPECT_EQ(query_rows(run.db(), "SELECT COUNT(*) FROM batches")[0][0], "1");
    }
}

TEST(FileSource, StillFramesMakeNoDetectorCalls) {
    // With the belt stopped, a detector call on every frame would see the
    // chicken in view and keep the batch alive; skipped calls let the
    // one-second inactivity timeout close it. One second of video: the 10 s
    // stop is decoded in a second or two, and the timeout still fires.
    const std::vector<std::pair<std::string, std::string>> common = {{"BATCH_TIMEOUT_SECONDS", "1"},
                                                                     {"MOTION_THRESHOLD", "1.0"}};
    auto with = [&](const char* motion) {
        auto env = common;
        env.emplace_back("MOTION_DETECTION_ENABLED", motion);
        return env;
    };

    ServiceRun gated(Clips::get().briefly_stopped());
    const auto r = run_process(gated.options(with("true")), std::chrono::seconds(300));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(matching(r.out, kCountLine).size(), 3u) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Batch inactivity timeout reached"));

    ServiceRun ungated(Clips::get().briefly_stopped());
    const auto u = run_process(ungated.options(with("false")), std::chrono::seconds(300));
    ASSERT_EQ(u.exit_code, 0) << u.err;
    EXPECT_EQ(matching(u.out, kCountLine).size(), 3u) << u.out;
    EXPECT_THAT(u.out, Not(HasSubstr("Batch inactivity timeout reached")));
}

TEST(FileSource, MissingModelStopsWithoutClosingTheOpenBatch) {
    ServiceRun run(Clips::get().belt());
    auto opts = run.options({{"MODEL_PATH", run.dir.file("no-model.onnx")}});
    const auto r = run_process(opts);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("ERROR: Failed to load model: " + run.dir.file("no-model.onnx")));
    EXPECT_THAT(r.out, Not(HasSubstr("=== Batch Summary")));
}

TEST(FileSource, UnopenableDatabaseStopsStartUp) {
    ServiceRun run(Clips::get().belt());
    write_file(run.dir.file("blocker"), "");
    auto opts = run.options({{"DB_PATH", run.dir.file("blocker/sub/tallygate.db")}});
    const auto r = run_process(opts);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err, "");
    EXPECT_THAT(r.out, Not(HasSubstr("RKNN model loaded")));
}

TEST(FileSource, FileThatCannotBeReadStopsAtOnceWithItsReason) {
    // Waiting does not make a file appear or decode: no retry loop, exit 1.
    ServiceRun run(Clips::get().belt());
    std::filesystem::create_directories(run.dir.file("a_dir.mp4"));
    write_file(run.dir.file("notes.mp4"), "these are not frames\n");
    write_file(run.dir.file("empty.mp4"), "");
    const std::pair<std::string, std::string> cases[] = {
        {run.dir.file("missing.mp4"), "No such file or directory"},
        {run.dir.file("a_dir.mp4"), "is a directory"},
        {run.dir.file("empty.mp4"), "is empty"},
        {run.dir.file("notes.mp4"), "not a video the decoder can read"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        run.source_ = path;
        const auto r = run_process(run.options({{"RECONNECT_DELAY_SEC", "5"}}),
                                   std::chrono::seconds(60));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_THAT(r.err, HasSubstr(path));
        EXPECT_THAT(r.err, HasSubstr(reason));
        EXPECT_THAT(r.out, Not(HasSubstr("Cannot open source")));
        EXPECT_THAT(r.out, Not(HasSubstr("=== Batch Summary")));
    }
}

// A camera's open batch holds counts already acknowledged: a file run on the
// same files never deletes it. A file that cannot be counted touches nothing;
// one given with --source on a camera's configuration is stored apart from the
// camera; one configured as the source sets the camera's open batch aside.
TEST(FileSource, ACamerasOpenBatchIsNeverDeletedByAFileRun) {
    const std::string camera_batch =
        "{\"counting_date\":\"2026-01-05\",\"batch_number\":3,\"count\":41,"
        "\"start_time\":\"2026-01-05T06:00:00\",\"last_detection_time\":"
        "\"2026-01-05T06:20:00\",\"counted_event_ids\":[7,8,9],\"source\":\"live\"}";
    const auto kept_files = [](const std::string& dir) {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename().string().rfind("current_batch.json.kept-", 0) == 0)
                found.push_back(e.path().string());
        return found;
    };

    ServiceRun run(Clips::get().belt());
    std::filesystem::create_directories(run.out());
    const std::string state = run.out() + "/current_batch.json";
    write_file(state, camera_batch);

    // A missing recording: stopped before anything is created or cleared.
    run.source_ = run.dir.file("missing.mp4");
    auto r = run_process(run.options(), std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("cannot open video file " + run.dir.file("missing.mp4")));
    EXPECT_EQ(read_file(state), camera_batch);
    EXPECT_FALSE(file_exists(run.db()));
    EXPECT_THAT(r.out, Not(HasSubstr("RKNN model loaded")));

    // The camera's configuration with a recording given on the command line:
    // stored as "<camera>-file", the camera's state file left as it was.
    run.source_ = "rtsp://127.0.0.1:9/line";
    auto opts = run.options({{"CAMERA_NAME", "LINE7"}});
    opts.args.push_back("--source");
    opts.args.push_back(Clips::get().belt());
    r = run_process(opts, std::chrono::seconds(300));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(state), camera_batch);
    EXPECT_TRUE(kept_files(run.out()).empty());
    const Truth truth = read_truth(Clips::get().belt_truth());
    EXPECT_EQ(query_rows(run.db(), "SELECT DISTINCT camera_name FROM batches"),
              (std::vector<std::vector<std::string>>{{"LINE7-file"}}));
    EXPECT_EQ(query_rows(run.db(), "SELECT SUM(count) FROM batches"),
              (std::vector<std::vector<std::string>>{{std::to_string(truth.chickens)}}));

    // A recording as the configured source: the camera's open batch is set
    // aside whole, and said so.
    run.source_ = Clips::get().belt();
    r = run_process(run.options({{"CAMERA_NAME", "LINE7"}}), std::chrono::seconds(300));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto kept = kept_files(run.out());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), camera_batch);
    EXPECT_THAT(r.out, HasSubstr("is kept as " + kept[0]));
}

// A recording cut short (its index at the front, its frames cut off) decodes
// to where it stops without an error: the run says how much of it was read,
// and the open batch carries the missing time as time without video.
TEST(FileSource, AFileCutShortIsSaidAndBookedWithTheBatch) {
    ServiceRun run(Clips::get().belt());
    const std::string whole = run.dir.file("indexed.mp4");
    const std::string cut = run.dir.file("cut.mp4");
    const auto remux = run_process({{"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-i",
                                     Clips::get().belt(), "-c", "copy", "-movflags", "+faststart",
                                     whole},
                                    {},
                                    {},
                                    ""});
    ASSERT_EQ(remux.exit_code, 0) << remux.err;
    std::filesystem::copy_file(whole, cut);
    std::filesystem::resize_file(cut, std::filesystem::file_size(whole) * 6 / 10);
    run.source_ = cut;
    const auto r = run_process(run.options(), std::chrono::seconds(300));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.err, m, std::regex(R"(WARNING: video file \S+cut\.mp4 ended after (\d+) of (\d+) frames)")))
        << r.err;
    EXPECT_LT(std::stoi(m[1]), std::stoi(m[2]));
    const auto booked = query_rows(run.db(),
                              "SELECT h.seconds_without_video > 0 FROM batches b JOIN batch_health h "
                              "ON h.batch_id = b.id ORDER BY b.id DESC LIMIT 1");
    EXPECT_EQ(booked, (std::vector<std::vector<std::string>>{{"1"}})) << r.out;

    // The whole file: nothing said.
    run.source_ = whole;
    const auto full = run_process(run.options(), std::chrono::seconds(300));
    ASSERT_EQ(full.exit_code, 0) << full.err;
    EXPECT_THAT(full.err, Not(HasSubstr("ended after")));
}

TEST(FileSource, CountingLineOutsideTheFrameStopsTheStart) {
    ServiceRun run(Clips::get().belt());
    const auto r = run_process(run.options({{"LINE_X", "640"}}), std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("Invalid value for LINE_X: \"640\" (allowed: 0 to 639 for this "
                                 "640-pixel frame"));
    EXPECT_EQ(matching(r.out, kCountLine).size(), 0u);
}

TEST(FileSource, CrossingLogThatCannotBeWrittenIsReportedOnceAndCountingGoesOn) {
    ServiceRun run(Clips::get().belt());
    write_file(run.dir.file("blocker"), "");
    const auto r = run_process(run.options({{"CROSS_CSV", run.dir.file("blocker/log.csv")}}),
                               std::chrono::seconds(300));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(matching(r.err, std::regex("crossing log")).size(), 1u) << r.err;
    EXPECT_EQ(matching(r.out, kCountLine).size(), 9u);
    EXPECT_EQ(query_rows(run.db(), "SELECT SUM(count) FROM batches")[0][0], "9");
}

TEST(FileSource, NoCrossingLogWhenDisabled) {
    ServiceRun run(Clips::get().belt());
    const auto r = run_process(run.options({{"EXPORT_CSV", "false"}}), std::chrono::seconds(300));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(matching(r.out, kCountLine).size(), 9u);
    EXPECT_FALSE(file_exists(run.out() + "/batch_crossings.csv"));
}

// Local "%Y-%m-%dT%H:%M:%S" as seconds since the epoch.
std::time_t local_seconds(const std::string& iso) {
    std::tm tm{};
    if (!strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return -1;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// The start of the run's video time, from its start-up line.
std::time_t video_start(const std::string& out) {
    std::smatch m;
    static const std::regex re(R"(counting on video time from (\S+))");
    if (!std::regex_search(out, m, re)) return -1;
    return local_seconds(m[1].str().substr(0, 19));
}

// Stored batches as (number, count, start, end), the times in seconds after
// the start of the run's video time.
std::vector<std::vector<long>> batches_from_start(const ServiceRun& run, const std::string& out) {
    const std::time_t start = video_start(out);
    std::vector<std::vector<long>> rows;
    for (const auto& r : query_rows(run.db(), "SELECT batch_number, count, start_time, end_time "
                                         "FROM batches ORDER BY id")) {
        rows.push_back({std::stol(r[0]), std::stol(r[1]),
                        static_cast<long>(local_seconds(r[2]) - start),
                        static_cast<long>(local_seconds(r[3]) - start)});
    }
    return rows;
}

TEST(FileSource, SameBatchesAndTimesAtAnyReadingSpeed) {
    // Counted as fast as it decodes, and again at its own frame rate as a
    // camera would deliver it: the same batches, the same video times.
    const Truth truth = read_truth(Clips::get().belt_truth());
    ServiceRun fast(Clips::get().belt());
    const auto f = run_process(fast.options(), std::chrono::seconds(300));
    ASSERT_EQ(f.exit_code, 0) << f.err;

    ServiceRun paced(Clips::get().belt());
    ProcessOptions opts = paced.options();
    opts.args.push_back("--realtime");
    const auto t0 = std::chrono::steady_clock::now();
    const auto p = run_process(opts, std::chrono::seconds(300));
    const double paced_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(p.exit_code, 0) << p.err;
    EXPECT_THAT(p.out, HasSubstr(", read at its own frame rate"));
    // 559 frames at 25 fps: the paced run cannot have been quicker than the clip.
    EXPECT_GE(paced_s, 21.0);

    const auto rows = batches_from_start(fast, f.out);
    ASSERT_EQ(rows.size(), truth.batch_counts.size()) << f.out;
    for (size_t b = 0; b < rows.size(); ++b) {
        EXPECT_EQ(rows[b][0], static_cast<long>(b) + 1);
        EXPECT_EQ(rows[b][1], truth.batch_counts[b]);
    }
    // The last batch is closed at the end of the file, 22.3 s into the video.
    EXPECT_EQ(rows.back()[3], 22);
    EXPECT_EQ(batches_from_start(paced, p.out), rows);
}

TEST(FileSource, CuttingBoardsAreJudgedOnVideoTime) {
    // Boards 4 s of video apart fall in the default 30 s window: the second is
    // ignored and the last two chickens share a batch. Held 16 s apart, with a
    // 10 s window both close a batch, although this machine decodes those
    // 16 s in a second or two.
    struct Case {
        const char* name;
        std::string clip;
        std::string ignore_s;
        std::vector<std::vector<std::string>> batches;
    };
    const Case cases[] = {
        {"4 s apart, 30 s window", Clips::get().close_boards(), "30", {{"1", "1"}, {"2", "2"}}},
        {"16 s apart, 10 s window",
         Clips::get().apart_boards(),
         "10",
         {{"1", "1"}, {"2", "1"}, {"3", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRun run(c.clip);
        const auto r = run_process(run.options({{"IGNORE_BATCH_LABEL_TIMEOUT_SECONDS", c.ignore_s}}),
                                   std::chrono::seconds(300));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(query_rows(run.db(), "SELECT batch_number, count FROM batches ORDER BY id"),
                  c.batches)
            << r.out;
    }
}

// The next whole minute at least 90 seconds away, as "HH:MM" local time:
// room for two processes to start on a busy machine before it. A file runs
// on video time from its start, so the runs reach it after that much video,
// however long that takes to count.
// A cutoff `lead` seconds of video ahead. The cutoff is set in whole
// minutes, so the time zone of this process and of the services it starts is
// shifted by the seconds that put the next whole minute exactly there: the
// runs need not count on until a minute of the clock comes round.
std::string cutoff_in(std::chrono::seconds lead, ScopedEnv& env) {
    const std::time_t at = std::time(nullptr) + lead.count();
    char zone[32];
    std::snprintf(zone, sizeof zone, "TGT-0:00:%02ld", static_cast<long>((60 - at % 60) % 60));
    env.set("TZ", zone);
    tzset();
    std::tm local{};
    localtime_r(&at, &local);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", local.tm_hour, local.tm_min);
    return buf;
}

std::vector<std::vector<std::string>> csv_rows(const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& line : split_lines(read_file(path))) {
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string f;
        while (std::getline(ss, f, ',')) fields.push_back(f);
        rows.push_back(fields);
    }
    if (!rows.empty()) rows.erase(rows.begin());  // header
    return rows;
}

// The crossing log of a run in order: the files of earlier counting days
// (rotated aside at each cutoff, named by their day), then the current one.
std::vector<std::vector<std::string>> all_crossing_rows(const std::string& out_dir) {
    std::vector<std::string> days;
    for (const auto& entry : std::filesystem::directory_iterator(out_dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("batch_crossings.", 0) == 0 && name != "batch_crossings.csv")
            days.push_back(entry.path().string());
    }
    std::sort(days.begin(), days.end());
    days.push_back(out_dir + "/batch_crossings.csv");
    std::vector<std::vector<std::string>> rows;
    for (const auto& path : days)
        for (auto& row : csv_rows(path)) rows.push_back(std::move(row));
    return rows;
}

TEST(FileSource, DailyCutoffDuringTheRun) {
    // Two runs side by side over the same minutes, each with a batch open when
    // the day changes: one resets its counters at the cutoff, one carries on.
    ServiceRun resetting(Clips::get().long_belt());
    ServiceRun carrying(Clips::get().long_belt());
    // Only now: making the clip can take minutes on a busy machine, and a
    // cutoff that passed before the runs start is no cutoff during them.
    ScopedEnv env;
    const std::string cutoff = cutoff_in(std::chrono::seconds(45), env);
    Process a(resetting.options({{"DAILY_CUTOFF_TIME", cutoff}}));
    Process b(
        carrying.options({{"DAILY_CUTOFF_TIME", cutoff}, {"RESET_COUNTERS_AT_CUTOFF", "false"}}));
    const std::string reset_line = "Cutoff reset \xE2\x80\x94 resetting frame + tracker counters";
    // Both count a little into the new day: two chickens after the cutoff.
    const auto counted_after = [](const Process& p, const std::string& marker) {
        const std::string out = p.out();
        const size_t at = out.find(marker);
        return at == std::string::npos ? size_t{0}
                                       : matching(out.substr(at), kCountLine).size();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (counted_after(a, reset_line) < 2 || counted_after(b, "Daily cutoff reached") < 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << a.out() << b.out();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    a.signal(SIGINT);
    b.signal(SIGINT);
    const auto ra = a.wait(std::chrono::seconds(60));
    const auto rb = b.wait(std::chrono::seconds(60));
    ASSERT_EQ(ra.exit_code, 0) << ra.err;
    ASSERT_EQ(rb.exit_code, 0) << rb.err;

    // Both closed the old day's batch and numbered the new day from 1.
    for (const ServiceRun* run : {&resetting, &carrying}) {
        const auto days = query_rows(run->db(), "SELECT COUNT(DISTINCT counting_date) FROM batches");
        EXPECT_EQ(days[0][0], "2");
        const auto firsts =
            query_rows(run->db(), "SELECT MIN(batch_number) FROM batches GROUP BY counting_date");
        EXPECT_EQ(firsts, (std::vector<std::vector<std::string>>{{"1"}, {"1"}}));
    }

    // Resetting run: the line once, and after it frame numbers start again
    // from 0 while track ids stay above those the new day's batch carries.
    EXPECT_EQ(ra.out.find(reset_line), ra.out.rfind(reset_line)) << "printed more than once";
    // The old day's rows were set aside at the cutoff: the current file
    // holds the new day's only, fewer than the run's.
    EXPECT_LT(csv_rows(resetting.out() + "/batch_crossings.csv").size(),
              all_crossing_rows(resetting.out()).size());
    const auto rows = all_crossing_rows(resetting.out());
    bool dropped = false;
    for (size_t i = 1; i < rows.size(); ++i) {
        if (std::stoi(rows[i][1]) < std::stoi(rows[i - 1][1])) {
            dropped = true;
            int highest_before = 0;
            for (size_t k = 0; k < i; ++k) highest_before = std::max(highest_before, std::stoi(rows[k][3]));
            EXPECT_GT(std::stoi(rows[i][3]), highest_before);
        }
    }
    EXPECT_TRUE(dropped) << "frame numbers never restarted";

    // Every crossing the log shows is counted in the batch it names: a fresh
    // track given an id the new batch carries over would be logged, not counted.
    // Rows are stamped with video time, so the cutoff splits them by day.
    for (const auto& [run, out] : {std::make_pair(&resetting, &ra.out), std::make_pair(&carrying, &rb.out)}) {
        const std::time_t start = video_start(*out);
        ASSERT_GT(start, 0) << *out;
        std::tm day{};
        localtime_r(&start, &day);
        day.tm_hour = std::stoi(cutoff.substr(0, 2));
        day.tm_min = std::stoi(cutoff.substr(3, 2));
        day.tm_sec = 0;
        day.tm_isdst = -1;
        std::time_t cutoff_at = std::mktime(&day);
        if (cutoff_at < start) cutoff_at += 24 * 3600;

        std::vector<std::vector<std::string>> logged;  // per stored batch, in order
        std::pair<bool, int> last{false, 0};
        for (const auto& row : all_crossing_rows(run->out())) {
            std::tm tm{};
            ASSERT_TRUE(strptime(row[2].c_str(), "%Y-%m-%d %H:%M:%S", &tm)) << row[2];
            tm.tm_isdst = -1;
            const std::pair<bool, int> key{std::mktime(&tm) >= cutoff_at, std::stoi(row[0])};
            if (logged.empty() || key != last) logged.push_back({"0"});
            logged.back()[0] = std::to_string(std::stoi(logged.back()[0]) + 1);
            last = key;
        }
        EXPECT_EQ(query_rows(run->db(), "SELECT count FROM batches ORDER BY id"), logged);
    }

    // Carrying run: no reset line, frame numbers only grow.
    EXPECT_THAT(rb.out, Not(HasSubstr("Cutoff reset")));
    const auto carried = all_crossing_rows(carrying.out());
    ASSERT_GT(carried.size(), 1u);
    for (size_t i = 1; i < carried.size(); ++i)
        EXPECT_GE(std::stoi(carried[i][1]), std::stoi(carried[i - 1][1]));
}

#endif  // SCENEGEN_BIN

}  // namespace
