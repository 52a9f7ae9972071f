// The real service against storage that misbehaves at start-up and during a
// run: each case checks the exit, what was said, what the state file holds
// and what is stored. Start-up cases use a live source and no model, so a
// start that gets past the batch store stops at the model, in milliseconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "db_hold.hpp"
#include "process.hpp"
#include "small_fs.hpp"
#include "temp_dir.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Today's counting day with the default 20:00 cutoff.
std::string counting_date_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    if (tm.tm_hour >= 20) {
        t += 24 * 3600;
        localtime_r(&t, &tm);
    }
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

std::string open_batch_doc(const std::string& count = "2", const std::string& number = "3") {
    const std::string day = counting_date_now();
    return "{\n  \"batch_number\": " + number + ",\n  \"count\": " + count +
           ",\n  \"counted_event_ids\": [\n    \"17\",\n    \"18\"\n  ],\n  \"counting_date\": \"" +
           day + "\",\n  \"last_detection_time\": \"" + day +
           "T09:59:00\",\n  \"start_time\": \"" + day + "T09:00:00\"\n}";
}

std::vector<std::string> aside_files(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().find(".bad-") != std::string::npos)
            found.push_back(e.path().string());
    }
    return found;
}

struct ServiceFiles {
    TempDir dir;
    std::string out() const { return dir.file("out"); }
    std::string state() const { return out() + "/current_batch.json"; }
    std::string db = dir.file("out/tallygate.db");

    ProcessResult start(std::vector<std::pair<std::string, std::string>> extra = {}) const {
        return run_process(options(std::move(extra), {}), std::chrono::seconds(120));
    }
    Process spawn(std::vector<std::pair<std::string, std::string>> extra,
                  std::vector<std::string> args) const {
        return Process(options(std::move(extra), std::move(args)));
    }
    ProcessOptions options(std::vector<std::pair<std::string, std::string>> extra,
                           std::vector<std::string> args) const {
        ProcessOptions o;
        o.args = {TALLYGATE_BIN, dir.file("config.env")};
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.env_unset = {"ENV_FILE"};
        o.cwd = dir.path();
        std::string cfg = "SOURCE=rtsp://127.0.0.1:1/none\nMODEL_PATH=" + dir.file("none.onnx") +
                          "\nOUTPUT_DIR=" + out() + "\nDB_PATH=" + db + "\nSHM_DIR=" +
                          dir.file("shm") + "\nLIVE_STREAM_FRAME_PATH=" + dir.file("shm/l.jpg") +
                          "\nMAX_RECONNECT_ATTEMPTS=1\nRECONNECT_DELAY_SEC=0\n";
        for (const auto& [k, v] : extra) cfg += k + "=" + v + "\n";
        write_file(dir.file("config.env"), cfg);
        return o;
    }
};

// The start got past the batch store: it stopped at the missing model.
bool started(const ProcessResult& r) {
    return r.err.find("ERROR: Failed to load model") != std::string::npos;
}

TEST(StorageFaults, AtStartUp) {
    struct Case {
        std::string name;
        std::string state;                              // written before the start
        std::function<bool(ServiceFiles&, std::string&)> setup;  // false: skipped, with why
        bool starts;
        std::string said;       // in standard output or error
        bool state_moved_aside;  // else: left exactly as written
    };
    std::unique_ptr<DbHold> hold;
    std::unique_ptr<SmallFs> fs;
    std::thread releaser;
    int lock_fd = -1;
    const std::vector<Case> cases = {
        {"damaged state file", open_batch_doc().substr(0, 40), nullptr, true,
         "Failed to load state: ", true},
        {"count that would overflow", open_batch_doc("2147483647"), nullptr, true,
         "Failed to load state: member \"count\"", true},
        {"batch number that would overflow", open_batch_doc("2", "2147483647"), nullptr, true,
         "Failed to load state: member \"batch_number\"", true},
        {"database locked for a moment", open_batch_doc(),
         [&](ServiceFiles& run, std::string&) {
             std::filesystem::create_directories(run.out());
             hold = std::make_unique<DbHold>(run.db);
             releaser = std::thread([&] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                 hold->release();
             });
             return true;
         },
         true, "Resumed batch #3 with count=2", false},
        {"not a database", open_batch_doc(),
         [](ServiceFiles& run, std::string&) {
             std::filesystem::create_directories(run.out());
             write_file(run.db, std::string(8192, 'x'));
             return true;
         },
         false, "move it aside or restore it from a backup", false},
        {"state file of another running store", open_batch_doc(),
         [&](ServiceFiles& run, std::string&) {
             lock_fd = ::open((run.state() + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
             return ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
         },
         false, "is in use by another running tallygate", false},
        {"read-only database", open_batch_doc(),
         [&](ServiceFiles& run, std::string& why) {
             fs = std::make_unique<SmallFs>(run.dir.file("ro"));
             why = fs->why_not();
             if (!fs->available()) return false;
             run.db = fs->file("tallygate.db");
             sqlite3* db = nullptr;
             sqlite3_open(run.db.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
             return fs->set_read_only(true);
         },
         false, "Read-only file system", false},
        {"full disk", "",
         [&](ServiceFiles& run, std::string& why) {
             fs = std::make_unique<SmallFs>(run.out());
             why = fs->why_not();
             if (!fs->available()) return false;
             write_file(run.state(), open_batch_doc());
             fs->fill();
             return true;
         },
         false, "No space left on device", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceFiles run;
        std::string why;
        std::string state = c.state;
        if (!state.empty()) {
            std::filesystem::create_directories(run.out());
            write_file(run.state(), state);
        }
        if (c.setup && !c.setup(run, why)) {
            std::cout << "[ SKIPPED ] " << c.name << ": " << why << std::endl;
            fs.reset();
            continue;
        }
        if (state.empty()) state = read_file(run.state());
        const ProcessResult r = run.start();
        if (releaser.joinable()) releaser.join();
        EXPECT_EQ(started(r), c.starts) << r.out << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr(c.said));
        if (!c.starts) {
            EXPECT_THAT(r.err, HasSubstr("Error: "));
        }
        if (c.state_moved_aside) {
            const auto aside = aside_files(run.out());
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(read_file(aside[0]), state);
            EXPECT_THAT(r.out, HasSubstr("moved it to " + aside[0]));
            EXPECT_FALSE(file_exists(run.state()));
        } else {
            EXPECT_EQ(read_file(run.state()), state);
        }
        hold.reset();
        if (fs) fs->set_read_only(false);
        fs.reset();
        if (lock_fd >= 0) ::close(lock_fd);
        lock_fd = -1;
    }
}

#ifdef SCENEGEN_BIN
// Six chickens and a board, generated once for the runs below; their settings
// count a file with batches of any size.
class FileRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        clips_ = new TempDir;
        const auto gen = run_process({{SCENEGEN_BIN, "video", "--out", clips_->file("belt.mp4"),
                                       "--truth", clips_->file("belt.csv"), "--chickens", "6",
                                       "--boards", "1", "--seed", "11", "--width", "640",
                                       "--height", "360", "--speed", "4"},
                                      {},
                                      {},
                                      ""});
        if (gen.exit_code != 0) generate_error_ = gen.err;
    }
    static void TearDownTestSuite() {
        delete clips_;
        clips_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(generate_error_, ""); }

    static std::vector<std::pair<std::string, std::string>> settings() {
        return {{"SOURCE", clips_->file("belt.mp4")},
                {"MODEL_PATH", MODEL_FILE},
                {"MIN_OBJECT_PER_BATCH", "1"},
                {"MIN_DURATION_PER_BATCH", "0"}};
    }
    static std::vector<int> stored_counts(const std::string& db_path) {
        sqlite3* db = nullptr;
        sqlite3_open(db_path.c_str(), &db);
        std::vector<int> counts;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT count FROM batches ORDER BY id", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) counts.push_back(sqlite3_column_int(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return counts;
    }

    static TempDir* clips_;
    static std::string generate_error_;
};

TempDir* FileRun::clips_ = nullptr;
std::string FileRun::generate_error_;

// A report or backup holds the database for a whole run of a file: nothing
// stalls, nothing is stored, nothing is lost; the next run stores it all.
TEST_F(FileRun, DatabaseHeldForAWholeRun) {

    ServiceFiles run;
    const auto file_run = settings();
    std::filesystem::create_directories(run.out());
    ProcessResult first;
    {
        // At the camera's pace, so the hold is in place from the first frame
        // counted to the end of the run.
        Process p = run.spawn(file_run, {"--realtime"});
        ASSERT_TRUE(p.wait_for_output("RKNN+Tallygate | ", std::chrono::seconds(60))) << p.err();
        DbHold hold(run.db);
        first = p.wait(std::chrono::seconds(120));
    }
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_THAT(first.out, HasSubstr("Failed to persist batch: database is locked"));
    EXPECT_THAT(first.out, HasSubstr("for the next start"));
    EXPECT_THAT(first.out, Not(HasSubstr("LOST")));

    const ProcessResult second = run.start(file_run);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_THAT(second.out, HasSubstr("closed batches still to be stored"));
    EXPECT_THAT(second.out, HasSubstr("left pending by an earlier run"));
    // The first run's batches, then the second's: the same clip twice.
    const std::vector<int> counts = stored_counts(run.db);
    ASSERT_EQ(counts.size(), 4u);
    EXPECT_EQ(counts[0] + counts[1], 6);
    EXPECT_EQ(std::vector<int>(counts.begin(), counts.begin() + 2),
              std::vector<int>(counts.begin() + 2, counts.end()));
}

// The disk fills up while counting: every count stays in memory and says so,
// the failure is said once, and all is written and stored once space returns.
TEST_F(FileRun, DiskFullWhileCounting) {
    ServiceFiles run;
    SmallFs fs(run.out(), "1m");
    if (!fs.available()) GTEST_SKIP() << "full-disk case skipped: " << fs.why_not();
    Process p = run.spawn(settings(), {"--realtime"});
    ASSERT_TRUE(p.wait_for_output("| count: 1 |", std::chrono::seconds(60))) << p.err();
    fs.fill();
    ASSERT_TRUE(p.wait_for_output("| NOT SAVED: state file", std::chrono::seconds(60))) << p.out();
    fs.free();
    const ProcessResult r = p.wait(std::chrono::seconds(120));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    size_t failures = 0;
    for (const auto& line : split_lines(r.out))
        if (line.find("Failed to write state file") != std::string::npos) ++failures;
    EXPECT_EQ(failures, 1u) << r.out;
    EXPECT_THAT(r.out, HasSubstr("written again"));
    const std::vector<int> counts = stored_counts(run.db);
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), 6);
}

// Something the loop did not expect throws in the middle of a batch: the run
// says why and exits 1 like a crash would, but the open batch and its counted
// ids stay in the state file instead of being closed, lost or half-stored.
TEST_F(FileRun, FaultInTheFrameLoop) {
    // Two frames after the second chicken's crossing, well before the third.
    int second_crossing = -1;
    for (const auto& line : split_lines(read_file(clips_->file("belt.csv"))))
        if (line.rfind("object,1,0,", 0) == 0) second_crossing = std::stoi(line.substr(11));
    ASSERT_GT(second_crossing, 0);
    ServiceFiles run;
    ProcessOptions o = run.options(settings(), {});
    o.env_set = {{"TALLYGATE_FAULT_AT_FRAME", std::to_string(second_crossing + 3)}};
    const ProcessResult r = run_process(o, std::chrono::seconds(120));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("Error: the frame loop stopped: fault injected at frame"));
    EXPECT_THAT(r.out, HasSubstr("| count: 2 |"));
    EXPECT_THAT(r.out, Not(HasSubstr("| count: 3 |")));
    EXPECT_THAT(r.out, HasSubstr("=== Batch Summary (SQLite) ==="));
    const std::string state = read_file(run.state());
    EXPECT_THAT(state, HasSubstr("\"count\": 2"));
    EXPECT_THAT(state, HasSubstr("\"counted_event_ids\""));
    EXPECT_TRUE(stored_counts(run.db).empty());
}
#endif

}  // namespace
