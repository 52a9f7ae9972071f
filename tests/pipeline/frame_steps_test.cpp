/*
 * Checks the pipeline's small per-frame helpers at the values where their answer changes. The
 * motion gate and the failure streak remember earlier calls, so those tests feed one object in a
 * fixed order and a reordered call changes what is expected. The rate, model name and frame rate
 * checks call plain functions; of these, the rate keeps its state in a deque that the caller owns.
 */
#include "pipeline/frame_steps.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <deque>
#include <vector>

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
    // Against 104 in `almost`, 110 would differ by 6 and lift the mean to 5.01, missing the
    // boundary this case is for.
    exactly.at<cv::Vec3b>(0, 0) = cv::Vec3b(109, 109, 109);  // now exactly 5.0 everywhere
    EXPECT_FALSE(gate.is_still(exactly, 5.0));
    // Holds only if the moving frame before it became the reference; against `almost` the mean
    // would be 5.0 again.
    EXPECT_TRUE(gate.is_still(exactly, 5.0));  // identical frame
}

TEST(MotionGate, FrameOfAnotherSizeIsMovingAndBecomesReference) {
    MotionGate gate;
    EXPECT_FALSE(gate.is_still(grey_frame(10, 10, 50), 5.0));
    // The grey level is the same as before, so only the size can make this frame count as moving.
    EXPECT_FALSE(gate.is_still(grey_frame(20, 30, 50), 5.0));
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
    // The rate is the entries left scaled to a minute: 3 in 30 s gives 3 * 60 / 30 = 6. Ages run
    // from oldest to newest, so the deque is filled in time order.
    const Case cases[] = {
        {"three inside a minute", {59.0, 30.0, 0.0}, 60, 3.0, 3},
        {"exactly the window is inside", {60.0, 1.0}, 60, 2.0, 2},
        {"older entries leave", {61.0, 60.5, 10.0}, 60, 1.0, 1},
        {"half-minute window doubles", {29.0, 10.0, 1.0}, 30, 6.0, 3},
        {"empty", {}, 60, 0.0, 0},
        {"negative window empties at once", {0.0, 0.0}, -5, 0.0, 0},
        {"zero window has no finite rate", {0.0}, 0, 0.0, 1},
    };
    // One reading serves as both the base of the ages and the frame time; a later second reading
    // would push the entry aged exactly 60 s out of its window.
    const auto now = Clock::now();
    for (const auto& c : cases) {
        std::deque<Clock::time_point> times;
        for (double age : c.ages_sec)
            times.push_back(now - std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(age)));
        EXPECT_DOUBLE_EQ(update_rate(times, now, c.window_sec), c.expected_rate) << c.name;
        // Must follow the call above, which drops expired entries from the deque itself.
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

#include "pipeline/video_source.hpp"

namespace {

TEST(EffectiveFps, UnknownRatesFallBackToOutputFps) {
    // 90000: the RTP clock rate an RTSP stream reports, never a frame rate.
    const struct {
        double reported;
        double expected;
    } cases[] = {{0.0, 15.0},  {1.0, 15.0},     {-3.0, 15.0},  {1.5, 1.5},    {25.0, 25.0},
                 {12.5, 12.5}, {240.0, 240.0}, {90000.0, 15.0}, {1000.0, 15.0}, {NAN, 15.0}};
    // The accepted range starts above 1.0, since 1.5 is kept, and ends somewhere from 240 up to
    // below 1000. NaN compares false with everything, so a rewritten range check must still send
    // it to the fallback.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(effective_fps(c.reported, 15), c.expected);
}

TEST(FailureStreak, SaysTheFirstEveryNthTheRecoveryAndGivesUpAtTheLimit) {
    using Say = FailureStreak::Say;
    struct Case {
        const char* name;
        int limit;
        std::vector<bool> failed;
        std::vector<Say> said;
    };
    const Say N = Say::Nothing, F = Say::Failing, R = Say::Recovered, G = Say::GiveUp;
    const std::vector<Case> cases = {
        {"healthy", 5, {false, false}, {N, N}},
        {"first and every third", 0, {true, true, true, true, true, true, true},
         {F, N, F, N, N, F, N}},
        {"recovery ends the streak", 0, {true, true, false, false, true}, {F, N, R, N, F}},
        {"limit reached", 4, {true, true, true, true}, {F, N, F, G}},
        {"a success in between starts again", 3, {true, true, false, true, true, true},
         {F, N, R, F, N, G}},
    };
    for (const Case& c : cases) {
        // With an interval of 3, failures 1, 3 and 6 of a streak are reported; a limit of 0 means
        // no giving up. In the last case the third failure is also the limit, and GiveUp takes
        // precedence over Failing.
        FailureStreak streak(c.limit, 3);
        std::vector<Say> said;
        for (bool f : c.failed) said.push_back(streak.record(f));
        EXPECT_EQ(said, c.said) << c.name;
    }
    FailureStreak streak(0, 3);
    streak.record(true);
    streak.record(true);
    EXPECT_EQ(streak.record(false), Say::Recovered);
    // The success does not clear the length at once, so a caller can still report how long the
    // failure lasted.
    EXPECT_EQ(streak.length(), 2) << "the streak that ended";
}

}  // namespace
