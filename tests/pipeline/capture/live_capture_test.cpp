// The live capture thread with a scripted camera: newest frame wins, skipped
// frames are counted, a frame handed out is never written to again, and a
// camera that stalls or fails is a drop in warm-up as well as afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <thread>

#include "pipeline/live_capture.hpp"

namespace {

using namespace std::chrono_literals;

// A camera whose frames are 1x1 images holding their number (from 0). Each
// read waits until the test lets another frame out, the camera fails, or it
// is shut (the end of the test: reads then fail, like a read timeout).
class ScriptedCamera {
  public:
    ~ScriptedCamera() { fail(); }

    LiveCapture::ReadFn read_fn() {
        return [this](cv::Mat& image, FrameStamp& stamp) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return failed_ || allowed_ > sent_; });
            if (failed_ && allowed_ <= sent_) return false;
            if (image.empty()) image.create(1, 1, CV_32S);
            image.at<int32_t>(0, 0) = static_cast<int32_t>(sent_);
            stamp.pos_frames = static_cast<double>(sent_ + 1);
            ++sent_;
            changed_.notify_all();
            return true;
        };
    }

    // Lets `n` more frames out and waits until they were read.
    void send(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        allowed_ += n;
        changed_.notify_all();
        changed_.wait(lock, [&] { return sent_ >= allowed_; });
    }
    void fail() {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t allowed_ = 0;
    int64_t sent_ = 0;
    bool failed_ = false;
};

// Shuts the camera when the test ends, before the capture (declared earlier)
// waits for its thread: the thread's last read must be able to give up.
class ShutAtEnd {
  public:
    explicit ShutAtEnd(ScriptedCamera& camera) : camera_(camera) {}
    ~ShutAtEnd() { camera_.fail(); }

  private:
    ScriptedCamera& camera_;
};

LiveCaptureSettings settings(int warmup, std::chrono::milliseconds stall = 30s) {
    LiveCaptureSettings s;
    s.warmup_frames = warmup;
    s.stall_timeout = stall;
    return s;
}

int number_of(const cv::Mat& frame) {
    return frame.at<int32_t>(0, 0);
}

// Waits until the capture thread has published `n` frames after the warm-up
// (send() returns once a frame was read, a moment before it is published).
void wait_published(LiveCapture& capture, int64_t n) {
    while (capture.frames_read() < n) std::this_thread::yield();
}

TEST(LiveCapture, HandsOverTheNewestFrameAndCountsTheOthersAsSkipped) {
    ScriptedCamera camera;
    LiveCapture capture(camera.read_fn(), settings(3));
    ShutAtEnd shut(camera);
    camera.send(3);
    ASSERT_TRUE(capture.wait_warmed_up());

    struct Step {
        int sent;
        int expect_number;
        int64_t expect_skipped;
    };
    // Frames 0 to 2 are the warm-up.
    const Step steps[] = {{1, 3, 0}, {5, 8, 4}, {1, 9, 0}, {2, 11, 1}};
    cv::Mat frame;
    int64_t published = 0;
    for (const Step& step : steps) {
        camera.send(step.sent);
        published += step.sent;
        wait_published(capture, published);
        FrameStamp stamp;
        int64_t skipped = -1;
        ASSERT_TRUE(capture.next(frame, stamp, skipped));
        EXPECT_EQ(number_of(frame), step.expect_number);
        EXPECT_EQ(stamp.pos_frames, step.expect_number + 1);
        EXPECT_EQ(skipped, step.expect_skipped) << "frame " << step.expect_number;
    }
    EXPECT_EQ(capture.frames_read(), 9);
}

// The loop's buffer goes back to the capture thread only when nothing else
// holds it: a frame kept by someone else (a queue, a writer) keeps its pixels.
TEST(LiveCapture, AFrameStillHeldElsewhereIsNeverOverwritten) {
    ScriptedCamera camera;
    LiveCapture capture(camera.read_fn(), settings(0));
    ShutAtEnd shut(camera);
    cv::Mat frame;
    FrameStamp stamp;
    int64_t skipped = 0;
    camera.send(1);
    ASSERT_TRUE(capture.next(frame, stamp, skipped));
    const cv::Mat kept = frame;  // shares the pixels
    for (int i = 1; i <= 4; ++i) {
        camera.send(1);
        ASSERT_TRUE(capture.next(frame, stamp, skipped));
        EXPECT_EQ(number_of(frame), i);
    }
    EXPECT_EQ(number_of(kept), 0);
}

struct DropCase {
    const char* name;
    int warmup;
    int sent;           // frames the camera delivers before it goes wrong
    bool camera_fails;  // fails at once; otherwise it goes silent
    bool warmed_up;     // what wait_warmed_up says
    int frames_before_drop;  // frames next() still hands over
};

void PrintTo(const DropCase& c, std::ostream* os) {
    *os << c.name;
}

class LiveCaptureDrop : public ::testing::TestWithParam<DropCase> {};

TEST_P(LiveCaptureDrop, IsReportedAfterTheFramesAlreadyRead) {
    const DropCase& c = GetParam();
    ScriptedCamera camera;
    LiveCapture capture(camera.read_fn(), settings(c.warmup, 300ms));
    ShutAtEnd shut(camera);
    camera.send(c.sent);
    if (c.sent > c.warmup) wait_published(capture, c.sent - c.warmup);
    if (c.camera_fails) camera.fail();
    EXPECT_EQ(capture.wait_warmed_up(), c.warmed_up);
    cv::Mat frame;
    FrameStamp stamp;
    int64_t skipped = 0;
    for (int i = 0; i < c.frames_before_drop; ++i)
        ASSERT_TRUE(capture.next(frame, stamp, skipped)) << "frame " << i;
    // A silent camera is dropped by the deadline while its read still waits.
    EXPECT_FALSE(capture.next(frame, stamp, skipped));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveCaptureDrop,
    ::testing::Values(DropCase{"SilentInWarmUp", 5, 2, false, false, 0},
                      DropCase{"FailsInWarmUp", 5, 2, true, false, 0},
                      DropCase{"SilentBeforeFirstFrame", 5, 5, false, true, 0},
                      DropCase{"SilentAfterFrames", 2, 4, false, true, 1},
                      DropCase{"FailsAfterFrames", 0, 3, true, true, 1}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return info.param.name; });

}  // namespace
