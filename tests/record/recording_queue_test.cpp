// The encoder's queue when the encoder falls behind: its bound, frames left
// out of a camera's recording while the frame loop goes on, and the settings
// the encoder gets by default. The encoder is stalled through its hold, so
// nothing here depends on how fast this machine encodes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "record/recording_encoder.hpp"
#include "record/video_batch_writer.hpp"
#include "record_test_util.hpp"
#include "temp_dir.hpp"

namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 3;

cv::Mat belt_frame(int i, int width = kWidth, int height = kHeight) {
    cv::Mat frame(height, width, CV_8UC3, cv::Scalar(40, 90, 140));
    cv::circle(frame, {(i * 7) % width, height / 2}, height / 6, cv::Scalar(230, 230, 230), -1);
    return frame;
}

// Runs `feed` on a thread of its own while the encoder is held, and says
// whether it returned (waiting at most a minute). The gate is opened after,
// either way, so a caller that did block is freed and the test ends.
bool returns_while_stalled(EncoderGate& gate, const std::function<void()>& feed) {
    auto feeding = std::async(std::launch::async, feed);
    const bool returned = feeding.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    gate.open();
    feeding.get();
    return returned;
}

struct BoundCase {
    const char* name;
    size_t queue_bytes;
    size_t capacity;  // frames of the size opened
    int scale;        // the frames fed are this many times wider and higher
    size_t most;      // frames the queue may hold of those
};

void PrintTo(const BoundCase& c, std::ostream* os) {
    *os << c.name;
}

class QueueBound : public ::testing::TestWithParam<BoundCase> {};

// A camera's encoder that takes one frame and never comes back: every write
// returns, the queue holds its bound and not one frame more, and each frame
// past it is counted as left out.
TEST_P(QueueBound, HoldsWhileTheEncoderIsStalled) {
    const BoundCase& c = GetParam();
    TempDir dir;
    Said said;
    EncoderGate gate;
    RecordingEncoder encoder({"x264enc", -1, "ultrafast"}, kWidth, kHeight, 10, c.queue_bytes,
                             FullQueue::Drop, said.log(), gate.hold());
    const int fed = 40;
    const bool returned = returns_while_stalled(gate, [&] {
        encoder.start(dir.file("pending.mp4"));
        for (int i = 0; i < fed; ++i)
            encoder.write(belt_frame(i, kWidth * c.scale, kHeight * c.scale));
    });
    EXPECT_TRUE(returned) << "a write waited for the stalled encoder";
    const EncoderFigures figures = encoder.figures();
    EXPECT_EQ(figures.capacity_frames, c.capacity);
    EXPECT_EQ(figures.most_queued, c.most);
    EXPECT_EQ(figures.dropped, fed - c.most);
    EXPECT_EQ(figures.waits, 0u);
    encoder.discard();
    encoder.close();
}

INSTANTIATE_TEST_SUITE_P(
    Recorder, QueueBound,
    ::testing::Values(BoundCase{"TwoFramesAtLeast", 1, 2, 1, 2},
                      BoundCase{"WholeFramesOnly", kFrameBytes * 7 + kFrameBytes / 2, 7, 1, 7},
                      BoundCase{"ExactlyFits", kFrameBytes * 5, 5, 1, 5},
                      // A stream that came back at twice the width and
                      // height: four times the bytes a frame.
                      BoundCase{"LargerFramesCountByTheirBytes", kFrameBytes * 13, 13, 2, 3},
                      BoundCase{"LargerFramesTwoAtLeast", kFrameBytes * 5, 5, 2, 2}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

// A camera's recording through the recorder: while the encoder is stalled
// the frame loop goes on, frames are left out of the recording, the first is
// said once, and the kept recording holds the rest and says how many it lacks.
TEST(RecorderBehindTheCamera, LeavesFramesOutOfTheRecordingAndSaysSo) {
    TempDir dir;
    Said said;
    EncoderGate gate;
    auto clock =
        RunClock::video(std::chrono::system_clock::from_time_t(local_time_of(2026, 3, 5, 14, 3, 0)));
    RecorderSetup setup;
    setup.clock = clock;
    setup.log = said.log();
    setup.queue_bytes = kFrameBytes * 4;
    setup.encoder_hold = gate.hold();
    VideoBatchWriter r(dir.file("shm"), dir.file("out"), kWidth, kHeight, 10, 2.0f, 1.0f, 3, -1,
                       "ultrafast", false, setup);
    int i = 0;
    auto frame = [&] {
        clock->advance_by(milliseconds(100));
        r.note_motion();
        r.feed_frame(belt_frame(i++));
        r.note_ayam_detection();
    };

    const bool returned = returns_while_stalled(gate, [&] {
        for (int k = 0; k < 30; ++k) frame();
    });
    EXPECT_TRUE(returned) << "the frame loop waited for the stalled encoder";
    EXPECT_EQ(r.frames_dropped(), 26u);
    EXPECT_EQ(r.encoder_waits(), 0u);
    r.flush();

    // The batch closes; its end delay (1 s, 9 frames) is recorded whole, the
    // encoder keeping up frame by frame.
    r.on_batch_closed(5, "2026-03-05");
    for (int k = 0; k < 10; ++k) {
        frame();
        r.flush();
    }
    EXPECT_EQ(r.frames_dropped(), 26u);

    const std::string pending = dir.file("shm") + "/batch_pending_20260305_140300.mp4";
    const std::string kept = "2026-03-05/batch_5_20260305_20260305T140304.mp4";
    ASSERT_EQ(said.error.size(), 1u);
    EXPECT_THAT(said.error[0], HasSubstr("[RECORD] The encoder is behind the camera: frames are "
                                         "left out of " +
                                         pending));
    EXPECT_THAT(said.info, ::testing::Contains("[RECORD] Saved: " + dir.file("out") + "/" + kept +
                                               " (13 frames, 26 left out while the encoder "
                                               "was behind)"));
    EXPECT_EQ(frames_in(dir.file("out") + "/" + kept), 13);
    r.shutdown();
}

// Frames left out are counted per recording: the next recording starts from
// none, and a kept recording that lost nothing says only its frames.
TEST(RecorderBehindTheCamera, EachRecordingCountsItsOwn) {
    TempDir dir;
    Said said;
    EncoderGate gate;
    RecordingEncoder encoder({"x264enc", -1, "ultrafast"}, kWidth, kHeight, 10, kFrameBytes * 2,
                             FullQueue::Drop, said.log(), gate.hold());
    const bool returned = returns_while_stalled(gate, [&] {
        encoder.start(dir.file("first.mp4"));
        for (int i = 0; i < 5; ++i) encoder.write(belt_frame(i));
    });
    ASSERT_TRUE(returned);
    encoder.keep(dir.file("out/first.mp4"));
    encoder.flush();
    encoder.start(dir.file("second.mp4"));
    for (int i = 0; i < 4; ++i) {
        encoder.write(belt_frame(i));
        encoder.flush();
    }
    encoder.keep(dir.file("out/second.mp4"));
    encoder.flush();
    encoder.close();

    EXPECT_EQ(encoder.figures().dropped, 3u);
    ASSERT_EQ(said.error.size(), 1u);
    EXPECT_THAT(said.error[0], HasSubstr("left out of " + dir.file("first.mp4")));
    EXPECT_THAT(said.info, ::testing::Contains("[RECORD] Saved: " + dir.file("out/first.mp4") +
                                               " (2 frames, 3 left out while the encoder was "
                                               "behind)"));
    EXPECT_THAT(said.info, ::testing::Contains("[RECORD] Saved: " + dir.file("out/second.mp4") +
                                               " (4 frames)"));
}

// What x264 is given by default reaches it: it writes its settings into the
// stream. The default keeps up with a 1080p camera on two cores (ultrafast)
// and holds no lookahead or B-frames (zerolatency); an encoder text that sets
// its own tune keeps it, and with it x264's lookahead.
TEST(RecorderEncoderSettings, DefaultsAndOwnTuneReachX264) {
    struct Case {
        const char* name;
        EncoderSettings settings;
        std::vector<std::string> written;
    };
    const std::vector<Case> cases = {
        {"defaults",
         {"x264enc", -1, ""},
         {"rc=crf", "crf=23.0", "subme=0", "cabac=0", "rc_lookahead=0", "bframes=0"}},
        {"own tune",
         {"x264enc tune=fastdecode", 30, "veryfast"},
         {"crf=30.0", "subme=2", "cabac=0", "rc_lookahead=10", "bframes=3"}},
    };
    EXPECT_EQ(kDefaultCrf, 23);
    EXPECT_STREQ(kDefaultPreset, "ultrafast");
    EXPECT_STREQ(kDefaultTune, "zerolatency");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Said said;
        {
            RecordingEncoder encoder(c.settings, kWidth, kHeight, 10, kFrameBytes * 4,
                                     FullQueue::Wait, said.log());
            encoder.start(dir.file("pending.mp4"));
            for (int i = 0; i < 12; ++i) encoder.write(belt_frame(i));
            encoder.keep(dir.file("kept.mp4"));
        }
        EXPECT_THAT(said.error, IsEmpty());
        const std::string bytes = read_file(dir.file("kept.mp4"));
        ASSERT_FALSE(bytes.empty());
        for (const std::string& s : c.written)
            EXPECT_NE(bytes.find(" " + s + " "), std::string::npos) << s;
    }
}

}  // namespace
