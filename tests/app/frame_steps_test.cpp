/*
 * Checks the small per-frame helpers: whether a frame is still, the crossing rate over a sliding
 * window, the file name taken from a model path, and the frame rate to assume when a source
 * reports no usable one. The MotionGate tests feed one gate several frames in a row, because each
 * answer depends on what the gate saw before. The remaining tests are tables or single calls that
 * share no state.
 */
#include "app/frame_steps.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace {

using Clock = std::chrono::steady_clock;

cv::Mat grey_frame(int rows, int cols, int value) {
    return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(value, value, value));
}

TEST(MotionGate, StillOnlyStrictlyBelowThreshold) {
    // 100 pixels: 99 differ by 5 and one by 4 gives a mean of 4.99.
    cv::Mat base = grey_frame(10, 10, 100);
    cv::Mat almost = grey_frame(10, 10, 105);
    almost.at<cv::Vec3b>(0, 0) = cv::Vec3b(104, 104, 104);
    cv::Mat exactly = grey_frame(10, 10, 110);  // differs from `almost` by 5 except one pixel by 6

    MotionGate gate;
    EXPECT_FALSE(gate.is_still(base, 5.0));  // the first frame is never still
    EXPECT_TRUE(gate.is_still(almost, 5.0));
    // Against `almost` this pixel now differs by 109 - 104 = 5 and the others by 110 - 105 = 5, so
    // the mean is 5.0, which is not below the threshold.
    exactly.at<cv::Vec3b>(0, 0) = cv::Vec3b(109, 109, 109);  // now exactly 5.0 everywhere
    EXPECT_FALSE(gate.is_still(exactly, 5.0));
    EXPECT_TRUE(gate.is_still(exactly, 5.0));  // identical frame
}

TEST(MotionGate, FrameOfAnotherSizeIsMovingAndBecomesReference) {
    MotionGate gate;
    EXPECT_FALSE(gate.is_still(grey_frame(10, 10, 50), 5.0));
    EXPECT_FALSE(gate.is_still(grey_frame(20, 30, 50), 5.0));
    // Still only if the gate took the 20x30 frame as its new reference, although it had just
    // judged it moving.
    EXPECT_TRUE(gate.is_still(grey_frame(20, 30, 50), 5.0));
}

TEST(RateWindow, Table) {
    struct Case {
        const char* name;
        std::vector<double> ages_sec;  // age of each counted crossing at the frame time
        int window_sec;
        double expected_rate;
        size_t expected_left;
    };
    const Case cases[] = {
        {"three inside a minute", {59.0, 30.0, 0.0}, 60, 3.0, 3},
        {"exactly the window is inside", {60.0, 1.0}, 60, 2.0, 2},
        {"older entries leave", {61.0, 60.5, 10.0}, 60, 1.0, 1},
        {"half-minute window doubles", {29.0, 10.0, 1.0}, 30, 6.0, 3},
        {"empty", {}, 60, 0.0, 0},
        {"negative window empties at once", {0.0, 0.0}, -5, 0.0, 0},
        {"zero window has no finite rate", {0.0}, 0, 0.0, 1},
    };
    const auto now = Clock::now();
    for (const auto& c : cases) {
        // The ages are listed from oldest to newest, so the deque is filled in time order.
        std::deque<Clock::time_point> times;
        for (double age : c.ages_sec)
            times.push_back(now - std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(age)));
        // The rate is per minute: three crossings in 30 seconds give 3 * 60 / 30 = 6.0. The deque
        // is trimmed in place, hence the size check after the call.
        EXPECT_DOUBLE_EQ(update_rate(times, now, c.window_sec), c.expected_rate) << c.name;
        EXPECT_EQ(times.size(), c.expected_left) << c.name;
    }
}

TEST(ModelName, StripsDirectories) {
    EXPECT_EQ(model_name_of("/opt/models/yolo.rknn"), "yolo.rknn");
    EXPECT_EQ(model_name_of("C:\\models\\yolo.rknn"), "yolo.rknn");
    EXPECT_EQ(model_name_of("yolo.rknn"), "yolo.rknn");
    EXPECT_EQ(model_name_of("models/"), "");
}

}  // namespace

#include "app/video_source.hpp"

namespace {

TEST(EffectiveFps, UnknownRatesFallBackToOutputFps) {
    const struct {
        double reported;
        double expected;
    } cases[] = {{0.0, 15.0}, {1.0, 15.0}, {-3.0, 15.0}, {1.5, 1.5}, {25.0, 25.0}, {12.5, 12.5}};
    // A reported rate of 1.0 still counts as unknown and gives 15, while 1.5 is used as it is.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(effective_fps(c.reported, 15), c.expected);
}

}  // namespace
