// The real service on generated conveyor clips (file sources): exact counts,
// batches in the database, the crossing log, the state file, signals and the
// motion gate. Clips are generated once per test program run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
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
#include "temp_dir.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

#ifdef SCENEGEN_BIN

struct Truth {
    std::vector<int> batch_counts;  // chickens between boards, in belt order
    int chickens = 0;
    int boards = 0;
};

// Batches as the belt makes them: every board closes the chickens before it.
Truth read_truth(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::pair<int, int>> crossings;  // (frame, class)
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("object,", 0) != 0) continue;
        std::stringstream ss(line.substr(7));
        std::string id, cls, frame;
        std::getline(ss, id, ',');
        std::getline(ss, cls, ',');
        std::getline(ss, frame, ',');
        if (std::stoi(frame) >= 0) crossings.emplace_back(std::stoi(frame), std::stoi(cls));
    }
    std::stable_sort(crossings.begin(), crossings.end());
    Truth t;
    int open = 0;
    for (const auto& [frame, cls] : crossings) {
        if (cls == 0) {
            ++open;
            ++t.chickens;
        } else {
            ++t.boards;
            if (open > 0) t.batch_counts.push_back(open);
            open = 0;
        }
    }
    if (open > 0) t.batch_counts.push_back(open);
    return t;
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
    // The same stop held for 20 minutes of video: even decoded as fast as
    // this machine can, the still stretch lasts several seconds.
    std::string stopped_long() {
        const std::string path = dir_.file("stopped_long.mp4");
        if (!file_exists(path)) {
            const auto r = run_process({{"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-i",
                                         dir_.file("stopped_src.mp4"), "-vf",
                                         "trim=end_frame=" + std::to_string(stop_frame()) +
                                             ",tpad=stop_mode=clone:stop_duration=1200",
                                         "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0",
                                         "-g", "25", "-pix_fmt", "yuv420p", path},
                                        {},
                                        {},
                                        ""});
            if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
        }
        return path;
    }
    // Chickens only, forty times over (no re-encoding): minutes of counting
    // with a batch always open, so the day changes under an open batch.
    std::string long_belt() {
        const std::string path = dir_.file("long_belt.mp4");
        if (!file_exists(path)) {
            generate("chickens_only", "31", "9", "0");
            const auto r =
                run_process({{"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-stream_loop", "40",
                              "-i", dir_.file("chickens_only.mp4"), "-c", "copy", path},
                             {},
                             {},
                             ""});
            if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
        }
        return path;
    }

  private:
    Clips() {
        generate("belt", "11", "9", "2");
        generate("stopped_src", "23", "3", "0");
        // Cut where the last chicken is past the line but still in view, then
        // hold that frame for 80 seconds.
        const auto r = run_process(
            {{"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-i", dir_.file("stopped_src.mp4"),
              "-vf",
              "trim=end_frame=" + std::to_string(stop_frame()) +
                  ",tpad=stop_mode=clone:stop_duration=80",
              "-c:v", "libx264", "-bf", "0", "-g", "25", "-pix_fmt", "yuv420p", stopped()},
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

    TempDir dir_;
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

std::vector<std::vector<std::string>> query(const std::string& db, const std::string& sql) {
    sqlite3* handle = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(handle);
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const auto* text = sqlite3_column_text(stmt, c);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return rows;
}

std::vector<std::string> matching(const std::string& text, const std::regex& re) {
    std::vector<std::string> found;
    for (const auto& line : split_lines(text))
        if (std::regex_search(line, re)) found.push_back(line);
    return found;
}

const std::regex kCountLine(
    R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] Batch #(\d+) \| count: (\d+) \| conf: 0\.\d+$)");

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
    EXPECT_EQ(query(run.db(), "SELECT batch_number, count FROM batches ORDER BY batch_number"),
              expected_rows);
    const auto summary = query(run.db(), "SELECT total_count, total_batches FROM daily_summaries");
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
    const std::string tail = "\n=== Batch Summary (SQLite) ===\nDatabase: " + run.db() + "\n";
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
        EXPECT_EQ(query(run.db(), "SELECT COUNT(*) FROM batches")[0][0], "1");
    }
}

TEST(FileSource, StillFramesMakeNoDetectorCalls) {
    // With the belt stopped, a detector call on every frame would see the
    // chicken in view and keep the batch alive; skipped calls let the
    // one-second inactivity timeout close it.
    const std::vector<std::pair<std::string, std::string>> common = {{"BATCH_TIMEOUT_SECONDS", "1"},
                                                                     {"MOTION_THRESHOLD", "1.0"}};
    auto with = [&](const char* motion) {
        auto env = common;
        env.emplace_back("MOTION_DETECTION_ENABLED", motion);
        return env;
    };

    ServiceRun gated(Clips::get().stopped_long());
    const auto r = run_process(gated.options(with("true")), std::chrono::seconds(300));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(matching(r.out, kCountLine).size(), 3u) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Batch inactivity timeout reached"));

    ServiceRun ungated(Clips::get().stopped());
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

TEST(FileSource, SourceThatNeverOpens) {
    ServiceRun run(Clips::get().belt());
    const std::string missing = run.dir.file("missing.mp4");
    run.source_ = missing;
    const auto r =
        run_process(run.options({{"MAX_RECONNECT_ATTEMPTS", "2"}, {"RECONNECT_DELAY_SEC", "1"}}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(matching(r.out, std::regex("^Cannot open source, retry in 1s\\.\\.\\.$")).size(), 1u)
        << r.out;
    EXPECT_THAT(r.err, HasSubstr("Cannot open source after 2 attempts: " + missing + "\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("=== Batch Summary")));

    // Unlimited attempts: retries until a shutdown is requested, then exit 0.
    Process p(run.options({{"MAX_RECONNECT_ATTEMPTS", "0"}, {"RECONNECT_DELAY_SEC", "1"}}));
    ASSERT_TRUE(p.wait_for_output("Cannot open source, retry in 1s...", std::chrono::seconds(60)));
    p.signal(SIGTERM);
    const auto stopped = p.wait(std::chrono::seconds(30));
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_THAT(stopped.err, Not(HasSubstr("Cannot open source after")));
}

TEST(FileSource, CrossingLogThatCannotBeWrittenIsReportedOnceAndCountingGoesOn) {
    ServiceRun run(Clips::get().belt());
    write_file(run.dir.file("blocker"), "");
    const auto r = run_process(run.options({{"CROSS_CSV", run.dir.file("blocker/log.csv")}}),
                               std::chrono::seconds(300));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(matching(r.err, std::regex("crossing log")).size(), 1u) << r.err;
    EXPECT_EQ(matching(r.out, kCountLine).size(), 9u);
    EXPECT_EQ(query(run.db(), "SELECT SUM(count) FROM batches")[0][0], "9");
}

TEST(FileSource, NoCrossingLogWhenDisabled) {
    ServiceRun run(Clips::get().belt());
    const auto r = run_process(run.options({{"EXPORT_CSV", "false"}}), std::chrono::seconds(300));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(matching(r.out, kCountLine).size(), 9u);
    EXPECT_FALSE(file_exists(run.out() + "/batch_crossings.csv"));
}

// The next whole minute at least 30 seconds away, as "HH:MM" local time.
std::string cutoff_soon() {
    const std::time_t t = std::time(nullptr) + 90;
    std::tm local{};
    localtime_r(&t, &local);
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

TEST(FileSource, DailyCutoffDuringTheRun) {
    // Two runs side by side over the same minutes, each with a batch open when
    // the day changes: one resets its counters at the cutoff, one carries on.
    const std::string cutoff = cutoff_soon();
    ServiceRun resetting(Clips::get().long_belt());
    ServiceRun carrying(Clips::get().long_belt());
    Process a(resetting.options({{"DAILY_CUTOFF_TIME", cutoff}}));
    Process b(
        carrying.options({{"DAILY_CUTOFF_TIME", cutoff}, {"RESET_COUNTERS_AT_CUTOFF", "false"}}));
    const std::string reset_line = "Cutoff reset \xE2\x80\x94 resetting frame + tracker counters";
    ASSERT_TRUE(a.wait_for_output(reset_line, std::chrono::seconds(240))) << a.out() << a.err();
    // Let both count a little into the new day.
    std::this_thread::sleep_for(std::chrono::seconds(15));
    a.signal(SIGINT);
    b.signal(SIGINT);
    const auto ra = a.wait(std::chrono::seconds(60));
    const auto rb = b.wait(std::chrono::seconds(60));
    ASSERT_EQ(ra.exit_code, 0) << ra.err;
    ASSERT_EQ(rb.exit_code, 0) << rb.err;

    // Both closed the old day's batch and numbered the new day from 1.
    for (const ServiceRun* run : {&resetting, &carrying}) {
        const auto days = query(run->db(), "SELECT COUNT(DISTINCT counting_date) FROM batches");
        EXPECT_EQ(days[0][0], "2");
        const auto firsts =
            query(run->db(), "SELECT MIN(batch_number) FROM batches GROUP BY counting_date");
        EXPECT_EQ(firsts, (std::vector<std::vector<std::string>>{{"1"}, {"1"}}));
    }

    // Resetting run: the line once, and after it frame numbers and track ids
    // start again from the bottom.
    EXPECT_EQ(ra.out.find(reset_line), ra.out.rfind(reset_line)) << "printed more than once";
    const auto rows = csv_rows(resetting.out() + "/batch_crossings.csv");
    bool dropped = false;
    for (size_t i = 1; i < rows.size(); ++i) {
        if (std::stoi(rows[i][1]) < std::stoi(rows[i - 1][1])) {
            dropped = true;
            EXPECT_LT(std::stoi(rows[i][3]), std::stoi(rows[i - 1][3]));
            EXPECT_LE(std::stoi(rows[i][3]), 20) << "ids restart at 1";
        }
    }
    EXPECT_TRUE(dropped) << "frame numbers never restarted";

    // Carrying run: no reset line, frame numbers only grow.
    EXPECT_THAT(rb.out, Not(HasSubstr("Cutoff reset")));
    const auto carried = csv_rows(carrying.out() + "/batch_crossings.csv");
    ASSERT_GT(carried.size(), 1u);
    for (size_t i = 1; i < carried.size(); ++i)
        EXPECT_GE(std::stoi(carried[i][1]), std::stoi(carried[i - 1][1]));
}

#endif  // SCENEGEN_BIN

}  // namespace
