// The proof of a real run: the service counts a generated clip with recording and proof crops
// on, and tallygate-recount counts each stored batch's recording again and finds the stored
// crossings; a crossing row removed from the database is found as a difference. The run
// and the recounts happen at 22:40 local time, after the daily cutoff, when a batch's
// counting day is the next calendar date: the evening a night shift meets every day.
#if defined(TG_SERVICE_BIN) && defined(TG_RECOUNT_BIN) && defined(TG_SCENEGEN_BIN)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "local_zone.hpp"
#include "process.hpp"
#include "shared_files.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Rows = std::vector<std::vector<std::string>>;

// Runs one SQL statement and returns its rows as text. It also serves for DELETE and DROP: they do
// their work in the first sqlite3_step, yield no row, and the result stays empty. Every failure to
// open or compile throws, which fails the calling test or, during the suite's setup, ends up in
// error_.
Rows query(const std::string& db_file, const std::string& sql) {
    sqlite3* db = nullptr;
    Rows out;
    if (sqlite3_open(db_file.c_str(), &db) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, so it has to be closed here
        // too; closing a null handle does nothing.
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + db_file);
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        // The message belongs to the connection, so it is copied before the close.
        const std::string why = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(why);
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            const unsigned char* t = sqlite3_column_text(st, c);
            // A null pointer means SQL NULL and becomes the word NULL, which the crop test
            // compares against. The text is copied because SQLite's pointer is good only until the
            // next step.
            row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        out.push_back(std::move(row));
    }
    // Statement first, then connection: sqlite3_close refuses to close while a statement is still
    // open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// Six chickens and two boards with room between the groups, 640x360: three batches of two,
// each inside its own recording. Run once per build of the test program.
class RecountTool : public ::testing::Test {
  protected:
    // Generates the clip, writes the configuration and runs the service over it; the tests then
    // read what that run left behind. The zone and the evening's date go into files beside the
    // output, so recounts and name checks use the values of the run itself and not newly computed
    // ones.
    static void SetUpTestSuite() {
        files_ = new SharedFiles("recount-run");
        try {
            files_->make_once("run", [] {
                ProcessOptions gen;
                gen.args = {TG_SCENEGEN_BIN, "video",
                            "--out",         files_->file("belt.mp4"),
                            "--truth",       files_->file("belt.csv"),
                            "--chickens",    "6",
                            "--boards",      "2",
                            "--seed",        "21",
                            "--width",       "640",
                            "--height",      "360",
                            "--speed",       "8",
                            "--spacing",     "sparse"};
                const ProcessResult g = run_process(gen, std::chrono::minutes(5));
                if (g.exit_code != 0) throw std::runtime_error("scene generator: " + g.err);
                // The cutoff at 20:00 lies before the 22:40 of the run, so the counting day is
                // already the next date. A minimum of one object keeps the batches of two; the
                // discard test raises it to three.
                write_file(config(),
                           "SOURCE=" + files_->file("belt.mp4") +
                               "\nMODEL_PATH=" TG_MODEL_PATH "\nOUTPUT_DIR=" + out() +
                               "\nSHM_DIR=" + files_->file("shm") +
                               "\nLIVE_STREAM_FRAME_PATH=" + files_->file("shm") +
                               "/live_frame.jpg\nMIN_OBJECT_PER_BATCH=1\n"
                               "MIN_DURATION_PER_BATCH=0\nIGNORE_BATCH_LABEL_TIMEOUT_SECONDS=0\n"
                               "RECORD_VIDEO=true\nRECORD_END_DELAY=0\nPROOF_CROPS=true\n"
                               "DAILY_CUTOFF_TIME=20:00\n");
                // Chosen only after the clip is generated, so that the generator's time does not
                // count. The service may take five minutes from 22:40, which keeps its recordings
                // inside the hour 22 that the name pattern expects.
                const LocalZone evening = zone_where_it_is(22, 40);
                write_file(files_->file("zone"), evening.tz);
                write_file(files_->file("evening"), evening.date);
                ProcessOptions service;
                service.args = {TG_SERVICE_BIN, config()};
                service.env_unset = {"ENV_FILE"};
                service.env_set = {{"TZ", evening.tz}};
                const ProcessResult s = run_process(service, std::chrono::minutes(5));
                if (s.exit_code != 0) throw std::runtime_error("service: " + s.out + s.err);
            });
        } catch (const std::exception& e) {
            // Kept instead of thrown on, so that SetUp can fail each test with the reason.
            error_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete files_;
        files_ = nullptr;
    }
    // A fatal assertion here keeps the test body from running on files of a run that failed.
    void SetUp() override { ASSERT_EQ(error_, ""); }

    static std::string config() { return files_->file("config.env"); }
    static std::string out() { return files_->file("out"); }
    static std::string db() { return out() + "/tallygate.db"; }

    // Runs the recount tool in the zone of the recorded run, since recording names carry local
    // time and must be read in the zone they were written in. The tests expect exit code 0 for
    // equal, 1 for a difference and 2 for bad use or missing things.
    static ProcessResult recount(std::vector<std::string> args) {
        ProcessOptions o;
        o.args = {TG_RECOUNT_BIN};
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.env_unset = {"ENV_FILE"};
        o.env_set = {{"TZ", read_file(files_->file("zone"))}};
        return run_process(o, std::chrono::minutes(5));
    }

    static SharedFiles* files_;
    // Empty as long as the shared run is usable.
    static std::string error_;
};

SharedFiles* RecountTool::files_ = nullptr;
std::string RecountTool::error_;

TEST_F(RecountTool, EveryStoredBatchRecountsEqual) {
    const Rows batches = query(db(), "SELECT counting_date, batch_number, count FROM batches");
    // Two boards split the six chickens into three batches. The check also keeps the loop below
    // from passing on an empty table.
    ASSERT_EQ(batches.size(), 3u);
    // The evening's work is on the next counting day; its recordings carry that
    // date and the calendar date and time they were kept.
    const std::string evening = read_file(files_->file("evening"));
    // Turns 2026-12-17 into 20261217, the form dates have in file names.
    const auto compact = [](std::string d) {
        d.erase(std::remove(d.begin(), d.end(), '-'), d.end());
        return d;
    };
    for (const auto& b : batches) {
        SCOPED_TRACE("batch " + b[1]);
        // SQLite does the calendar step, so month and year ends come out right: 2026-12-31 gives
        // 2027-01-01.
        EXPECT_EQ(b[0], query(db(), "SELECT date('" + evening + "', '+1 day')")[0][0]);
        // For batch 1 on the evening of 2026-12-16 this accepts
        // batch_1_20261217_20261216T224107.mp4: counting date first, then the calendar date and
        // time.
        const std::regex named("batch_" + b[1] + "_" + compact(b[0]) + "_" + compact(evening) +
                               "T22[0-9]{4}\\.mp4");
        size_t recordings = 0;
        for (const auto& f : fs::directory_iterator(out() + "/" + b[0]))
            recordings += std::regex_match(f.path().filename().string(), named);
        EXPECT_EQ(recordings, 1u);
        const ProcessResult r =
            recount({"--db", db(), "--date", b[0], "--batch", b[1], "--config", config()});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("EQUAL: " + b[2] + " crossing(s) matched"));
    }
}

TEST_F(RecountTool, RunKeptOneReadableCropPerCountedCrossing) {
    const Rows rows = query(db(), "SELECT crop_file FROM crossings");
    // Both sides are compared as text. With no batches SUM gives NULL, not 0, so an empty database
    // fails here.
    ASSERT_EQ(std::to_string(rows.size()), query(db(), "SELECT SUM(count) FROM batches")[0][0]);
    // Counts any file under a crops folder that is not a video, whatever its extension, so a
    // leftover temporary file makes the number too high.
    size_t jpegs = 0;
    for (const auto& e : fs::recursive_directory_iterator(out()))
        if (e.is_regular_file() && e.path().extension() != ".mp4" &&
            e.path().string().find("/crops/") != std::string::npos)
            ++jpegs;
    EXPECT_EQ(jpegs, rows.size()) << "one file per crossing, nothing half written left";
    for (const auto& row : rows) {
        ASSERT_NE(row[0], "NULL");
        // The stored path is relative to the output folder.
        const cv::Mat crop = cv::imread(out() + "/" + row[0]);
        ASSERT_FALSE(crop.empty()) << row[0];
        EXPECT_LE(crop.cols, 640);
        EXPECT_LE(crop.rows, 360);
        EXPECT_GE(crop.cols, 20) << "a bird with its margin, not a sliver";
    }
}

TEST_F(RecountTool, CrossingMissingFromTheDatabaseIsADifference) {
    TempDir dir;
    // Works on a copy, because the other tests read the same database.
    const std::string copy = dir.file("tallygate.db");
    fs::copy_file(db(), copy);
    const Rows target = query(copy,
                              "SELECT b.counting_date, b.batch_number, c.crossed_at FROM "
                              "crossings c JOIN batches b ON b.id = c.batch_id "
                              "WHERE b.batch_number = 2 AND c.seq = 2");
    // Read before the row is deleted, as its time is needed at the end.
    ASSERT_EQ(target.size(), 1u);
    query(copy,
          "DELETE FROM crossings WHERE seq = 2 AND batch_id = "
          "(SELECT id FROM batches WHERE batch_number = 2)");

    const ProcessResult r = recount(
        {"--db", copy, "--date", target[0][0], "--batch", target[0][1], "--config", config()});
    // Batch 2 keeps one of its two crossings, while the recording still shows both: one matches
    // and one is found only by the recount.
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("DIFFERENT: 1 matched, 0 only in the stored batch, 1 only in "
                                 "the recount"));
    // The recount's line carries the lost crossing's time, to the second.
    bool found = false;
    // The first 19 characters are the date, a separator and the time to the second (10 + 1 + 8); a
    // fraction after them is left out of the comparison.
    for (const std::string& line : split_lines(r.out))
        found = found || (line.rfind("only in the recount", 0) == 0 &&
                          line.find(target[0][2].substr(0, 19)) != std::string::npos);
    EXPECT_TRUE(found) << r.out;
}

// Batches below the minimum are discarded, and their crops with them: the day folder keeps
// its recordings and nothing else.
TEST_F(RecountTool, DiscardedBatchesLeaveNoCrops) {
    TempDir dir;
    std::string cfg = read_file(config());
    // Appended behind the run's own lines for the same keys; the test relies on the later line
    // winning. With a minimum of three, each batch of two is discarded.
    cfg += "OUTPUT_DIR=" + dir.file("out") + "\nSHM_DIR=" + dir.file("shm") +
           "\nMIN_OBJECT_PER_BATCH=3\n";
    write_file(dir.file("config.env"), cfg);
    ProcessOptions service;
    service.args = {TG_SERVICE_BIN, dir.file("config.env")};
    service.env_unset = {"ENV_FILE"};
    const ProcessResult r = run_process(service, std::chrono::minutes(5));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("discarded | count=2"));
    size_t recordings = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.file("out"))) {
        EXPECT_EQ(e.path().string().find("/crops"), std::string::npos) << e.path();
        recordings += e.path().extension() == ".mp4";
    }
    // Without a recording the loop above would have proved nothing about what the day folder
    // keeps.
    EXPECT_GT(recordings, 0u);
    EXPECT_EQ(query(dir.file("out") + "/tallygate.db", "SELECT COUNT(*) FROM crossings")[0][0],
              "0");
}

// Each case must exit with 2, not the 1 of a real difference, and give its reason on the error
// output.
TEST_F(RecountTool, BadUseAndMissingThingsExitTwo) {
    TempDir dir;
    // A database of an earlier version: batches without crossings.
    const std::string old_db = dir.file("old.db");
    fs::copy_file(db(), old_db);
    query(old_db, "DROP TABLE crossings");
    // A date that has batches, so the cases using it fail for the reason they name and not for the
    // date.
    const std::string date = query(db(), "SELECT counting_date FROM batches")[0][0];
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, "are required"},
        {"batch 0", {"--db", db(), "--date", date, "--batch", "0"}, "--batch needs"},
        {"a date that is not one",
         {"--db", db(), "--date", "16.12.2026", "--batch", "1"},
         "--date needs"},
        {"no such batch",
         {"--db", db(), "--date", date, "--batch", "99", "--config", config()},
         "no stored batch #99"},
        {"no crossings kept",
         {"--db", old_db, "--date", date, "--batch", "1", "--config", config()},
         "keeps no crossings"},
        {"no such video",
         {"--db", db(), "--date", date, "--batch", "1", "--video", dir.file("none.mp4")},
         "no file at"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = recount(c.args);
        EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says));
    }
}

}  // namespace
#endif
