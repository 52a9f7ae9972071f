// The real service's live view on a generated clip: the exported JPEG, the
// ".reset" marker while counting, the pause on the first frame with
// ".continue", and a live path that stops working in the middle of a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process.hpp"
#include "shared_files.hpp"
#include "temp_dir.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Settings = std::vector<std::pair<std::string, std::string>>;

#ifdef SCENEGEN_BIN

constexpr int kWidth = 640;
constexpr int kHeight = 360;

// Six chickens and a board at 25 fps, about 13 s: the first chicken crosses
// at frame 86, the board at frame 156.
class ViewRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        clips_ = new SharedFiles("e2e_view-clips");
        try {
            clips_->make_once("clips", [] {
                const auto gen = run_process(
                    {{SCENEGEN_BIN, "video", "--out", clip(), "--truth", clips_->file("belt.csv"),
                      "--chickens", "6", "--boards", "1", "--seed", "11", "--width",
                      std::to_string(kWidth), "--height", std::to_string(kHeight), "--speed", "4"},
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

    ProcessOptions options(const Settings& extra, const std::vector<std::string>& args = {}) const {
        ProcessOptions o;
        o.args = {TALLYGATE_BIN, dir_.file("config.env")};
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.env_unset = {"ENV_FILE"};
        o.cwd = dir_.path();
        std::string cfg = "SOURCE=" + clip() + "\nMODEL_PATH=" MODEL_FILE "\nOUTPUT_DIR=" + out() +
                          "\nSHM_DIR=" + shm() + "\nLIVE_STREAM_FRAME_PATH=" + shm() +
                          "/live_frame.jpg\nMIN_OBJECT_PER_BATCH=1\nMIN_DURATION_PER_BATCH=0\n";
        for (const auto& [k, v] : extra) cfg += k + "=" + v + "\n";
        write_file(dir_.file("config.env"), cfg);
        return o;
    }

    std::vector<int> stored_counts() const {
        sqlite3* db = nullptr;
        std::vector<int> counts;
        if (sqlite3_open_v2((out() + "/tallygate.db").c_str(), &db, SQLITE_OPEN_READONLY,
                            nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, "SELECT count FROM batches ORDER BY id", -1, &st, nullptr);
            while (sqlite3_step(st) == SQLITE_ROW) counts.push_back(sqlite3_column_int(st, 0));
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return counts;
    }

    TempDir dir_;
    static SharedFiles* clips_;
    static std::string generate_error_;
};

SharedFiles* ViewRun::clips_ = nullptr;
std::string ViewRun::generate_error_;

// What a viewer polling the live file finds.
enum class Seen { Missing, Black, View, Undecodable };

Seen look_at(const std::string& path, std::string& bytes) {
    bytes = read_file(path);
    if (bytes.empty() && !file_exists(path)) return Seen::Missing;
    const cv::Mat image =
        cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR);
    if (image.empty() || image.cols != kWidth || image.rows != kHeight) return Seen::Undecodable;
    double brightest = 0;
    cv::minMaxLoc(image.reshape(1), nullptr, &brightest);
    return brightest <= 2 ? Seen::Black : Seen::View;
}

bool wait_for_file(const std::string& path, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (file_exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// ".reset" while counting at the camera's pace: the open batch closes, the
// live file goes away, the next export is black and the one after it shows
// the view again. Every image a viewer finds is a whole JPEG of the frame.
TEST_F(ViewRun, ResetWhileCounting) {
    const std::string live = shm() + "/live_frame.jpg";
    // Exports at frames 0, 100, 200 and 300, four seconds apart: the reset,
    // made after the first count (frame 86), falls between two of them.
    Process p(
        options({{"LIVE_STREAM_ENABLED", "true"}, {"LIVE_STREAM_EVERY_N", "100"}}, {"--realtime"}));
    std::vector<Seen> seen;  // each change a viewer polling the file notices
    std::string last_bytes;
    bool reset_made = false;
    while (p.running()) {
        if (!reset_made && p.out().find("| count: 1 |") != std::string::npos) {
            write_file(shm() + "/.reset", "");
            reset_made = true;
        }
        std::string bytes;
        const Seen now = look_at(live, bytes);
        if (seen.empty() || now != seen.back() || bytes != last_bytes) {
            seen.push_back(now);
            last_bytes = bytes;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const ProcessResult r = p.wait();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(reset_made) << r.out;

    EXPECT_THAT(r.out, HasSubstr("] [INFO] [RESET] .reset detected \xE2\x80\x94 clearing state"));
    EXPECT_FALSE(file_exists(shm() + "/.reset"));
    // The batch open at the reset is closed and stored with what it had;
    // counting goes on in the next batch and no chicken is lost.
    const size_t reset_at = r.out.find("[RESET]");
    int counted_before_reset = 0;
    for (size_t at = r.out.find("Batch #1 | count: "); at < reset_at;
         at = r.out.find("Batch #1 | count: ", at + 1))
        ++counted_before_reset;
    EXPECT_EQ(r.out.find("Batch #1 | count: ", reset_at), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Started batch #2", reset_at), std::string::npos) << r.out;
    const std::vector<int> counts = stored_counts();
    ASSERT_GE(counts.size(), 2u);
    EXPECT_EQ(counts[0], counted_before_reset);
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), 6);

    // The viewer's story: the view, the file gone, black, the view again.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), Seen::Undecodable), 0);
    const auto first_view = std::find(seen.begin(), seen.end(), Seen::View);
    const auto gone = std::find(first_view, seen.end(), Seen::Missing);
    ASSERT_NE(gone, seen.end());
    const std::vector<Seen> after(gone + 1, seen.end());
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0], Seen::Black);
    EXPECT_EQ(after[1], Seen::View);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), Seen::Black), 1);
}

// The pause shows the annotated first frame even with the export off, keeps
// rewriting it, and ".continue" ends it; the marker is used up.
TEST_F(ViewRun, PauseOnFirstFrameUntilContinue) {
    const std::string live = shm() + "/live_frame.jpg";
    Process p(options({{"LIVE_STREAM_ENABLED", "false"}}, {"--pause-on-first-frame"}));
    ASSERT_TRUE(
        p.wait_for_output("] [PAUSE] First frame processed \xE2\x80\x94 waiting for "
                          ".continue in " +
                              shm(),
                          std::chrono::seconds(60)))
        << p.out() << p.err();
    ASSERT_TRUE(wait_for_file(live, std::chrono::seconds(10)));

    const cv::Mat first = cv::imread(live, cv::IMREAD_COLOR);
    ASSERT_EQ(first.size(), cv::Size(kWidth, kHeight));
    // Annotated: the status bar darkens the top of the belt.
    const double bar = cv::mean(first(cv::Rect(0, 0, kWidth, 40)))[1];
    const double belt = cv::mean(first(cv::Rect(0, 220, kWidth, 40)))[1];
    EXPECT_LT(bar, belt * 0.6);

    // Still paused and still rewriting the frame: a new file replaces it.
    struct stat before {};
    ASSERT_EQ(::stat(live.c_str(), &before), 0);
    bool rewritten = false;
    for (int i = 0; i < 300 && !rewritten; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        struct stat now {};
        rewritten = ::stat(live.c_str(), &now) == 0 && now.st_ino != before.st_ino;
    }
    EXPECT_TRUE(rewritten);
    EXPECT_THAT(p.out(), Not(HasSubstr("| count: ")));

    write_file(shm() + "/.continue", "");
    EXPECT_TRUE(p.wait_for_output("] [PAUSE] .continue detected \xE2\x80\x94 resuming",
                                  std::chrono::seconds(5)));
    EXPECT_FALSE(file_exists(shm() + "/.continue"));
    const ProcessResult r = p.wait();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<int> counts = stored_counts();
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), 6);
}

// The live file's directory becomes impossible to create during the run (its
// path now leads through a file): exports fail without a word and the run
// stores what a run without the live view stores.
TEST_F(ViewRun, LivePathThatCannotBeCreatedLeavesCountingAlone) {
    const ProcessResult reference = run_process(options({}), std::chrono::seconds(120));
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    const std::vector<int> expected = stored_counts();
    ASSERT_FALSE(expected.empty());
    std::filesystem::remove_all(out());

    std::filesystem::create_directories(dir_.file("real"));
    write_file(dir_.file("blocker"), "a file, not a directory");
    std::filesystem::create_directory_symlink(dir_.file("real"), dir_.file("link"));
    const std::string live = dir_.file("link/live/frame.jpg");
    Process p(options({{"LIVE_STREAM_ENABLED", "true"},
                       {"LIVE_STREAM_EVERY_N", "1"},
                       {"LIVE_STREAM_FRAME_PATH", live}},
                      {"--pause-on-first-frame"}));
    ASSERT_TRUE(p.wait_for_output("[PAUSE] First frame processed", std::chrono::seconds(60)))
        << p.out() << p.err();
    ASSERT_TRUE(wait_for_file(dir_.file("real/live/frame.jpg"), std::chrono::seconds(10)));
    // Swapped in one step, so the service never sees the path half changed.
    std::filesystem::create_symlink(dir_.file("blocker"), dir_.file("link.new"));
    ASSERT_EQ(std::rename(dir_.file("link.new").c_str(), dir_.file("link").c_str()), 0);
    write_file(shm() + "/.continue", "");

    const ProcessResult r = p.wait();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("frame.jpg")));
    EXPECT_THAT(r.out, Not(HasSubstr("frame.jpg")));
    EXPECT_EQ(stored_counts(), expected);
    EXPECT_EQ(read_file(dir_.file("blocker")), "a file, not a directory");
}

#endif

}  // namespace
