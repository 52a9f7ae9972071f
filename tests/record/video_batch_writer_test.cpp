// The recorder with its real encoder, threads and files on a clock the tests
// move: which recordings are kept, under which names, with how many frames,
// what is deleted, and what happens when folders or copies fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "record/video_batch_writer.hpp"
#include "record_test_util.hpp"
#include "small_fs.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A recorder of 160x120 frames, fed every 100 ms of video time from
// 2026-03-05 14:03:00.
struct Rig {
    std::unique_ptr<VideoBatchWriter> make(bool file_source, float record_delay_s = 2.0f,
                                           float end_delay_s = 1.0f, int retention_days = 3) {
        RecorderSetup setup;
        setup.clock = clock_;
        setup.log = said_.log();
        setup.stored_batches = stored_batches_;
        return std::make_unique<VideoBatchWriter>(shm(), out(), 160, 120, 10, record_delay_s,
                                                  end_delay_s, retention_days, -1, "ultrafast",
                                                  file_source, setup);
    }
    // One frame as the frame loop hands it over.
    void frame(VideoBatchWriter& r, bool ayam) {
        clock_->advance_by(milliseconds(100));
        image_.setTo(cv::Scalar(40, 90, 140));
        cv::circle(image_, {static_cast<int>(clock_->position().count() / 10000000 % 160), 60}, 20,
                   cv::Scalar(230, 230, 230), -1);
        r.note_motion();
        r.feed_frame(image_);
        if (ayam) r.note_ayam_detection();
    }
    void frames(VideoBatchWriter& r, int n, bool ayam) {
        for (int i = 0; i < n; ++i) frame(r, ayam);
    }

    std::string shm() const { return dir_.file("shm"); }
    std::string out() const { return dir_.file("out"); }
    std::string pending(const char* hhmmss) const {
        return shm() + "/batch_pending_20260305_" + hhmmss + ".mp4";
    }

    TempDir dir_;
    Said said_;
    // The store's answer for retention; empty: the recorder knows no store.
    decltype(RecorderSetup::stored_batches) stored_batches_;
    std::shared_ptr<RunClock> clock_ =
        RunClock::video(std::chrono::system_clock::from_time_t(local_time_of(2026, 3, 5, 14, 3, 0)));
    cv::Mat image_ = cv::Mat(120, 160, CV_8UC3);
};

class Recorder : public ::testing::Test, public Rig {};

struct Scenario {
    const char* name;
    bool file_source;
    std::function<void(Rig&, VideoBatchWriter&)> run;
    std::map<std::string, int> kept;  // path under the output folder -> frames
    std::vector<std::string> said;    // info lines, with "<shm>" for the pending folder
};

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

class RecorderScenario : public ::testing::TestWithParam<Scenario>, public Rig {};

TEST_P(RecorderScenario, KeepsWhatCoversABatch) {
    const Scenario& s = GetParam();
    auto r = make(s.file_source);
    s.run(*this, *r);
    r->shutdown();

    std::map<std::string, int> kept;
    for (const std::string& f : mp4_files(out())) {
        kept[f] = frames_in(out() + "/" + f);
        // The index before the frames: a browser plays the file from its head.
        const std::vector<std::string> boxes = mp4_boxes(out() + "/" + f);
        const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
        EXPECT_LT(moov - boxes.begin(),
                  std::find(boxes.begin(), boxes.end(), "mdat") - boxes.begin())
            << f << " has its index after the frames";
        EXPECT_NE(moov, boxes.end()) << f;
    }
    EXPECT_EQ(kept, s.kept);
    EXPECT_THAT(mp4_files(shm()), IsEmpty()) << "no pending file left";
    EXPECT_THAT(said_.error, IsEmpty());
    for (std::string line : s.said) {
        const auto at = line.find("<shm>");
        if (at != std::string::npos) line.replace(at, 5, shm());
        EXPECT_THAT(said_.info, Contains(line));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, RecorderScenario,
    ::testing::Values(
        // Delay 2 s: the frame at 2.1 s ends the recording unwritten, the
        // next one starts another, which the stop deletes without a word.
        Scenario{"LiveMotionWithoutChickenIsDiscarded",
                 false,
                 [](Rig& t, VideoBatchWriter& r) { t.frames(r, 25, false); },
                 {},
                 {"[RECORD] Speculating: <shm>/batch_pending_20260305_140300.mp4",
                  "[RECORD] Discarding: <shm>/batch_pending_20260305_140300.mp4",
                  "[RECORD] Speculating: <shm>/batch_pending_20260305_140302.mp4"}},
        // 20 frames, the close, then 9 frames of the 1 s end delay; the
        // frame at 3.0 s ends it. The next recording is deleted at the stop.
        Scenario{"LiveConfirmedBatchIsKeptAfterTheEndDelay",
                 false,
                 [](Rig& t, VideoBatchWriter& r) {
                     t.frames(r, 20, true);
                     r.on_batch_closed(7, "2026-03-05");
                     t.frames(r, 15, false);
                 },
                 {{"2026-03-05/batch_7_20260305_20260305T140303.mp4", 29}},
                 {"[RECORD] Stopped: <shm>/batch_pending_20260305_140300.mp4"}},
        // A close while no chicken was seen does not take the recording, but
        // its number and date name it when it is kept later.
        Scenario{"LiveCloseBeforeTheFirstChickenNamesTheLaterRecording",
                 false,
                 [](Rig& t, VideoBatchWriter& r) {
                     t.frames(r, 5, false);
                     r.on_batch_closed(4, "2026-03-06");
                     EXPECT_EQ(r.state(), RecordState::Speculating);
                     t.frames(r, 5, true);
                 },
                 {{"2026-03-06/batch_4_20260306_20260305T140301.mp4", 10}},
                 {}},
        // A file's second close restarts the end delay and renames the
        // recording: without it, the frame at 1.5 s would have ended it.
        Scenario{"FileSecondCloseRestartsTheDelayAndRenames",
                 true,
                 [](Rig& t, VideoBatchWriter& r) {
                     t.frames(r, 5, false);
                     r.on_batch_closed(1, "2026-03-05");
                     t.frames(r, 5, false);
                     r.on_batch_closed(2, "2026-03-06");
                     t.frames(r, 10, false);
                 },
                 {{"2026-03-06/batch_2_20260306_20260305T140302.mp4", 19}},
                 {}},
        // Stopped while a chicken's recording runs and no batch ever closed:
        // today's folder, number 0, an empty date part.
        Scenario{"LiveStopWithoutAnyCloseKeepsUnderNumberZero",
                 false,
                 [](Rig& t, VideoBatchWriter& r) { t.frames(r, 8, true); },
                 {{"2026-03-05/batch_0__20260305T140300.mp4", 8}},
                 {}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// A file's queue of two frames and an encoder far slower than the loop: the
// loop waits for room, silently (a file is read at the encoder's pace), and
// the recording holds every frame.
TEST_F(Recorder, FileFullQueueHoldsTheLoopAndLosesNoFrame) {
    RecorderSetup setup;
    setup.clock = clock_;
    setup.log = said_.log();
    setup.queue_bytes = 1;
    VideoBatchWriter r(shm(), out(), 640, 480, 25, 10.0f, 1.0f, 3, -1, "ultrafast", true, setup);
    cv::Mat big(480, 640, CV_8UC3);
    for (int i = 0; i < 60; ++i) {
        clock_->advance_by(milliseconds(40));
        cv::randu(big, 0, 255);
        r.note_motion();
        r.feed_frame(big);
        r.note_ayam_detection();
    }
    EXPECT_GT(r.encoder_waits(), 0u);
    EXPECT_EQ(r.frames_dropped(), 0u);
    r.shutdown();
    EXPECT_THAT(said_.error, IsEmpty());
    const std::vector<std::string> kept = mp4_files(out());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(frames_in(out() + "/" + kept[0]), 60);
}

// Retention on 2026-03-14 with 3 days: the cutoff is 2026-03-11. Every day
// folder holds a recording of batch 1, which the store holds for every day:
// which folders retention empties is decided by their names alone.
TEST_F(Recorder, RetentionEmptiesOnlyOldDayFolders) {
    clock_ =
        RunClock::video(std::chrono::system_clock::from_time_t(local_time_of(2026, 3, 14, 9, 0, 0)));
    struct Entry {
        const char* name;
        bool directory;
        bool removed;
    };
    const Entry entries[] = {
        {"2026-03-10", true, true},     {"2025-12-31", true, true},   {"2026-03-11", true, false},
        {"2026-03-12", true, false},    {"2026-03-14", true, false},  {"2026-03-15", true, false},
        {"archive", true, false},       {".2026-03-01", true, false}, {"2026-3-01", true, false},
        {"2026-03-01x", true, false},   {"2026_03_01", true, false},  {"2026-03-01", false, false},
        {"tallygate.db", false, false},
    };
    const auto recording = [](const std::string& day) {
        std::string digits;
        for (char c : day)
            if (c != '-') digits += c;
        return "batch_1_" + digits + "_" + digits + "T100000.mp4";
    };
    for (const Entry& e : entries) {
        const std::string path = out() + "/" + e.name;
        if (e.directory) {
            fs::create_directories(path);
            write_file(path + "/" + recording(e.name), "video");
        } else {
            fs::create_directories(out());
            write_file(path, "a file");
        }
    }
    stored_batches_ = [](const std::string&) { return std::vector<int32_t>{1}; };
    auto r = make(false);
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(fs::exists(out() + "/" + e.name), !e.removed);
    }
    // The frame loop's call after a daily cutoff, days later.
    clock_->advance_by(std::chrono::hours(24 * 2));
    r->cleanup_retention();
    EXPECT_FALSE(fs::exists(out() + "/2026-03-11"));
    EXPECT_FALSE(fs::exists(out() + "/2026-03-12"));
    EXPECT_TRUE(fs::exists(out() + "/2026-03-14"));
}

TEST_F(Recorder, StartDeletesPendingRecordingsOfAnEarlierRunOnly) {
    fs::create_directories(shm() + "/sub");
    for (const char* name : {"batch_pending_20260101_000000.mp4", "other.mp4", "upper.MP4",
                             "sub/inside.mp4", "live_frame.jpg", ".reset", "x.mp4.part"})
        write_file(shm() + "/" + name, "x");
    auto r = make(false);
    EXPECT_FALSE(file_exists(shm() + "/batch_pending_20260101_000000.mp4"));
    EXPECT_FALSE(file_exists(shm() + "/other.mp4"));
    for (const char* name :
         {"upper.MP4", "sub/inside.mp4", "live_frame.jpg", ".reset", "x.mp4.part"})
        EXPECT_TRUE(file_exists(shm() + "/" + name)) << name;
}

// The pending folder's path leads through a file: said once, and the
// recorder does nothing for the rest of the run.
TEST_F(Recorder, FolderThatCannotBeCreatedTurnsRecordingOff) {
    write_file(dir_.file("blocker"), "a file");
    RecorderSetup setup;
    setup.clock = clock_;
    setup.log = said_.log();
    VideoBatchWriter r(dir_.file("blocker/shm"), out(), 160, 120, 10, 2.0f, 1.0f, 3, -1, "", false,
                       setup);
    EXPECT_FALSE(r.enabled());
    frames(r, 5, true);
    r.on_batch_closed(1, "2026-03-05");
    frames(r, 15, false);
    r.shutdown();
    ASSERT_EQ(said_.error.size(), 1u);
    EXPECT_THAT(said_.error[0], HasSubstr("[RECORD] Cannot create " + dir_.file("blocker/shm")));
    EXPECT_THAT(said_.error[0], HasSubstr("recording is off"));
    EXPECT_THAT(said_.info, IsEmpty());
    EXPECT_THAT(mp4_files(out()), IsEmpty());
}

// The day folder is on a file system that turned read-only: the copy fails,
// the recording stays whole in the pending folder and the failure is said.
TEST_F(Recorder, FailedCopyKeepsThePendingFileAndSaysSo) {
    SmallFs disk(out(), "1m");
    if (!disk.available()) GTEST_SKIP() << disk.why_not();
    fs::create_directories(out() + "/2026-03-05");
    ASSERT_TRUE(disk.set_read_only(true));
    auto r = make(true);
    frames(*r, 6, true);
    r->on_batch_closed(3, "2026-03-05");
    frames(*r, 10, false);
    r->flush();

    const std::string waiting = shm() + "/waiting/2026-03-05/batch_3_20260305_20260305T140301.mp4";
    ASSERT_EQ(said_.error.size(), 1u);
    EXPECT_THAT(said_.error[0],
                HasSubstr("[RECORD] Copy to " + out() +
                          "/2026-03-05/batch_3_20260305_20260305T140301.mp4 failed: the destination "
                          "cannot be created; the recording stays in " +
                          waiting + " and is copied at the next start"));
    EXPECT_EQ(frames_in(waiting), 15);
    EXPECT_FALSE(file_exists(pending("140300")));
    EXPECT_THAT(mp4_files(out()), IsEmpty());
    r->shutdown();
}

// A full disk for a whole run: every batch's copy fails and each recording
// waits, whole, in shared memory. The next start, with space again and days
// later (past the retention of the recordings' day), copies every one to its
// day folder under its batch's name before anything else can remove it.
TEST_F(Recorder, RecordingsOfAFullDiskAreCopiedAtTheNextStart) {
    SmallFs disk(out(), "1m");
    if (!disk.available()) GTEST_SKIP() << disk.why_not();
    disk.fill();
    auto r = make(true);
    for (int batch = 1; batch <= 3; ++batch) {
        frames(*r, 6, true);
        r->on_batch_closed(batch, "2026-03-05");
        frames(*r, 10, false);
    }
    r->shutdown();
    r.reset();
    EXPECT_THAT(mp4_files(out()), IsEmpty());
    {
        std::lock_guard<std::mutex> lock(said_.mutex);
        ASSERT_EQ(said_.error.size(), 3u);
        for (const std::string& line : said_.error) {
            EXPECT_THAT(line, HasSubstr("; the recording stays in " + shm() + "/waiting/2026-03-05/"));
            EXPECT_THAT(line, HasSubstr(" and is copied at the next start"));
        }
        said_.error.clear();
    }
    EXPECT_EQ(mp4_files(shm() + "/waiting").size(), 3u);

    disk.free();
    clock_ = RunClock::video(
        std::chrono::system_clock::from_time_t(local_time_of(2026, 3, 10, 9, 0, 0)));
    r = make(true);
    const std::vector<std::string> kept = mp4_files(out());
    ASSERT_EQ(kept.size(), 3u);
    for (int batch = 1; batch <= 3; ++batch) {
        const std::string prefix = "2026-03-05/batch_" + std::to_string(batch) + "_20260305_";
        const auto named = std::find_if(kept.begin(), kept.end(), [&](const std::string& f) {
            return f.rfind(prefix, 0) == 0;
        });
        ASSERT_NE(named, kept.end()) << prefix;
        EXPECT_GT(frames_in(out() + "/" + *named), 0) << *named;
    }
    EXPECT_THAT(mp4_files(shm()), IsEmpty());
    EXPECT_THAT(said_.error, IsEmpty());
    EXPECT_EQ(std::count_if(said_.info.begin(), said_.info.end(),
                            [](const std::string& l) {
                                return l.find("(finished by an earlier run)") != std::string::npos;
                            }),
              3);
    r->shutdown();
}

}  // namespace
