// The real service recording a generated clip with two boards: one kept MP4
// per stored batch in its day folder, holding the clip's frames as read (no
// drawing on them, none lost), the encoder settings written into the files,
// and a day folder that cannot be made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "local_zone.hpp"
#include "process.hpp"
#include "scoped_env.hpp"
#include "shared_files.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Settings = std::vector<std::pair<std::string, std::string>>;

#ifdef SCENEGEN_BIN

// The .mp4 files under `dir`, sorted by path.
std::vector<fs::path> mp4_files(const std::string& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".mp4") found.push_back(it->path());
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<cv::Mat> read_frames(const std::string& path) {
    std::vector<cv::Mat> frames;
    cv::VideoCapture cap(path, cv::CAP_FFMPEG);
    cv::Mat f;
    while (cap.read(f)) frames.push_back(f.clone());
    return frames;
}

double mean_difference(const cv::Mat& a, const cv::Mat& b, const cv::Rect& area) {
    cv::Mat diff;
    cv::absdiff(a(area), b(area), diff);
    const cv::Scalar m = cv::mean(diff);
    return (m[0] + m[1] + m[2]) / 3.0;
}

// Six chickens and two boards at 640x360, 25 fps, 182 frames: three batches,
// the last one closed by the end of the clip.
class RecordRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        clips_ = new SharedFiles("e2e_record-clips");
        try {
            clips_->make_once("clips", [] {
                const auto gen = run_process(
                    {{SCENEGEN_BIN, "video", "--out", clip(), "--truth", clips_->file("belt.csv"),
                      "--chickens", "6", "--boards", "2", "--seed", "21", "--width", "640",
                      "--height", "360", "--speed", "8"},
                     {},
                     {},
                     ""});
                if (gen.exit_code != 0) throw std::runtime_error(gen.err);
            });
        } catch (const std::exception& e) {
            generate_error_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete clips_;
        clips_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(generate_error_, ""); }

    static std::string clip() { return clips_->file("belt.mp4"); }
    std::string shm() const { return dir_.file("shm"); }
    std::string out() const { return dir_.file("out"); }

    ProcessResult run(const Settings& extra) const {
        ProcessOptions o;
        o.args = {TALLYGATE_BIN, dir_.file("config.env")};
        o.env_unset = {"ENV_FILE"};
        o.cwd = dir_.path();
        std::string cfg = "SOURCE=" + clip() + "\nMODEL_PATH=" MODEL_FILE "\nOUTPUT_DIR=" + out() +
                          "\nSHM_DIR=" + shm() + "\nLIVE_STREAM_FRAME_PATH=" + shm() +
                          "/live_frame.jpg\nMIN_OBJECT_PER_BATCH=1\nMIN_DURATION_PER_BATCH=0\n"
                          "IGNORE_BATCH_LABEL_TIMEOUT_SECONDS=0\nRECORD_VIDEO=true\n";
        for (const auto& [k, v] : extra) cfg += k + "=" + v + "\n";
        write_file(dir_.file("config.env"), cfg);
        return run_process(o, std::chrono::seconds(180));
    }

    // (counting date, batch number) of every stored batch, in order.
    std::vector<std::pair<std::string, int>> stored_batches() const {
        std::vector<std::pair<std::string, int>> batches;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((out() + "/tallygate.db").c_str(), &db, SQLITE_OPEN_READONLY,
                            nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, "SELECT counting_date, batch_number FROM batches ORDER BY id",
                               -1, &st, nullptr);
            while (sqlite3_step(st) == SQLITE_ROW)
                batches.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                     sqlite3_column_int(st, 1));
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return batches;
    }

    TempDir dir_;
    static SharedFiles* clips_;
    static std::string generate_error_;
};

SharedFiles* RecordRun::clips_ = nullptr;
std::string RecordRun::generate_error_;

TEST_F(RecordRun, OneRecordingPerStoredBatchWithTheFramesAsRead) {
    const ProcessResult r = run({});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto batches = stored_batches();
    ASSERT_EQ(batches.size(), 3u) << r.out;

    // One file per batch, in the folder of its counting day, named after it.
    const std::vector<fs::path> files = mp4_files(out());
    ASSERT_EQ(files.size(), batches.size()) << r.out;
    for (const auto& [date, number] : batches) {
        std::string compact = date;
        compact.erase(std::remove(compact.begin(), compact.end(), '-'), compact.end());
        const std::regex name("batch_" + std::to_string(number) + "_" + compact +
                              "_[0-9]{8}T[0-9]{6}\\.mp4");
        const auto match = std::count_if(files.begin(), files.end(), [&](const fs::path& f) {
            return f.parent_path() == fs::path(out()) / date &&
                   std::regex_match(f.filename().string(), name);
        });
        EXPECT_EQ(match, 1) << date << " #" << number;
    }
    EXPECT_THAT(mp4_files(shm()), IsEmpty()) << "pending files left";

    // The recordings hold the clip's frames in order, undrawn: each one
    // picks up where the one before ended, after the one frame at which the
    // end delay ran out. The status bar's band would show any drawing.
    const std::vector<cv::Mat> source = read_frames(clip());
    ASSERT_EQ(source.size(), 182u);
    std::vector<std::vector<cv::Mat>> recordings;
    for (const auto& [date, number] : batches) {
        for (const fs::path& f : files) {
            if (f.filename().string().rfind("batch_" + std::to_string(number) + "_", 0) == 0)
                recordings.push_back(read_frames(f.string()));
        }
    }
    ASSERT_EQ(recordings.size(), 3u);
    size_t at = 0;
    const cv::Rect whole(0, 0, 640, 360), bar(0, 0, 640, 40), line(300, 0, 40, 360);
    for (size_t i = 0; i < recordings.size(); ++i) {
        SCOPED_TRACE("recording " + std::to_string(i + 1));
        ASSERT_FALSE(recordings[i].empty());
        for (size_t k = 0; k < recordings[i].size(); ++k) {
            ASSERT_LT(at + k, source.size());
            const cv::Mat& got = recordings[i][k];
            const cv::Mat& want = source[at + k];
            ASSERT_EQ(got.size(), want.size());
            ASSERT_LT(mean_difference(got, want, whole), 4.0) << "frame " << k;
            ASSERT_LT(mean_difference(got, want, bar), 4.0) << "frame " << k;
            ASSERT_LT(mean_difference(got, want, line), 4.0) << "frame " << k;
        }
        at += recordings[i].size() + 1;
    }
    // The last recording ends with the clip, at the stop.
    EXPECT_EQ(at - 1, source.size());
}

// x264 writes its settings into the stream: the CRF and the preset given
// are the ones used, and a lower CRF makes a larger file.
TEST_F(RecordRun, EncoderSettingsTakeEffect) {
    struct Case {
        const char* name;
        Settings settings;
        std::vector<std::string> written;  // in x264's settings text
    };
    const std::vector<Case> cases = {
        {"defaults", {}, {"rc=crf", "crf=23.0", "subme=0", "rc_lookahead=0"}},
        {"CRF 18", {{"RECORD_CRF", "18"}}, {"rc=crf", "crf=18.0", "subme=0"}},
        {"CRF 35", {{"RECORD_CRF", "35"}}, {"rc=crf", "crf=35.0", "subme=0"}},
        {"preset medium", {{"RECORD_PRESET", "medium"}}, {"crf=23.0", "subme=7"}},
    };
    std::vector<uintmax_t> sizes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        const ProcessResult r = run(c.settings);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        uintmax_t size = 0;
        std::string bytes;
        for (const fs::path& f : mp4_files(out())) {
            size += fs::file_size(f);
            bytes += read_file(f.string());
        }
        ASSERT_FALSE(bytes.empty());
        for (const std::string& s : c.written)
            EXPECT_NE(bytes.find(s + " "), std::string::npos) << s;
        sizes.push_back(size);
    }
    EXPECT_GT(sizes[1], sizes[0]);
    EXPECT_GT(sizes[0], sizes[2]);
    EXPECT_GT(sizes[1], sizes[2] * 3) << "CRF 18 against 35";
}

// The day folder cannot be made (a file has its name): the run counts and
// stores as usual, says where the recording stays, and leaves it there whole.
TEST_F(RecordRun, DayFolderThatCannotBeMadeKeepsThePendingFile) {
    const ProcessResult reference = run({{"RECORD_VIDEO", "false"}});
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    const auto batches = stored_batches();
    ASSERT_EQ(batches.size(), 3u);
    fs::remove_all(out());
    fs::create_directories(out());
    write_file(out() + "/" + batches[0].first, "a file where the day folder goes");

    const ProcessResult r = run({});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(stored_batches(), batches);
    const std::vector<fs::path> pending = mp4_files(shm());
    ASSERT_EQ(pending.size(), 3u);
    for (const fs::path& p : pending) {
        EXPECT_THAT(r.err,
                    HasSubstr("[RECORD] Cannot create " + out() + "/" + batches[0].first + ": "));
        EXPECT_THAT(r.err, HasSubstr("; the recording stays in " + p.string()));
        EXPECT_FALSE(read_frames(p.string()).empty());
    }
    EXPECT_EQ(read_file(out() + "/" + batches[0].first), "a file where the day folder goes");
}

// Days later, the start removes the recordings of a day past the retention
// that the database's batches name, and keeps one that no stored batch names
// (its batch never reached the database), saying where it stays.
TEST_F(RecordRun, RetentionRemovesOnlyRecordingsTheStoredBatchesName) {
    // Mid-morning, far from the counting day's cutoff and from midnight.
    ScopedEnv env;
    env.set("TZ", zone_where_it_is(10, 0).tz);
    ProcessResult r = run({});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto batches = stored_batches();
    ASSERT_EQ(batches.size(), 3u);
    const std::string day = batches[0].first;
    for (const auto& b : batches) ASSERT_EQ(b.first, day) << "the run crossed a cutoff";

    // The run as if it had been on 15 January 2020: its rows and its day
    // folder moved there.
    std::string compact = day;
    compact.erase(std::remove(compact.begin(), compact.end(), '-'), compact.end());
    const std::string old_day = out() + "/2020-01-15";
    fs::create_directories(old_day);
    for (const fs::path& f : mp4_files(out() + "/" + day)) {
        std::string name = f.filename().string();
        name.replace(name.find("_" + compact + "_"), compact.size() + 2, "_20200115_");
        fs::rename(f, old_day + "/" + name);
    }
    ASSERT_EQ(mp4_files(old_day).size(), 3u);
    fs::remove_all(out() + "/" + day);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((out() + "/tallygate.db").c_str(), &db), SQLITE_OK);
    const int moved = sqlite3_exec(db,
                                   "UPDATE batches SET counting_date = '2020-01-15';"
                                   "UPDATE daily_summaries SET counting_date = '2020-01-15'",
                                   nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(moved, SQLITE_OK);
    const std::string unnamed = old_day + "/batch_4_20200115_20200115T101500.mp4";
    write_file(unnamed, "a recording whose batch was never stored");

    r = run({});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(mp4_files(old_day), std::vector<fs::path>{unnamed});
    EXPECT_THAT(r.out, HasSubstr("[RECORD] Removed 3 recording(s) and crop(s) of 2020-01-15"));
    EXPECT_THAT(r.out, HasSubstr("[RECORD] Kept 1 file(s) in " + old_day + ", past the retention"));
    // This run's own recordings are young and stay.
    EXPECT_EQ(mp4_files(out() + "/" + day).size(), 3u);
}

#endif

}  // namespace
