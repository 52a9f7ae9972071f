/*
 * Checks the two sources of time in a run. FramePositions turns the stamps of successive frames
 * into positions that keep moving forward, and RunClock gives wall and monotonic time, either for
 * a video, where time moves only through the advance calls, or live, where the wall time comes
 * from a function passed in.
 */
#include "clock/run_clock.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FramePositions, StampsWhereUsableFrameIntervalsElsewhere) {
    struct Case {
        std::string name;
        double fps;
        std::vector<double> stamps_ms;
        std::vector<long> expected_ms;
    };
    // An unusable stamp is replaced by the last position plus one frame interval. At 25 fps that
    // is 1000 / 25 = 40 ms, so in 0, 40, 80, 20, 160 the 20 becomes 80 + 40 = 120, and 160 is
    // ahead of that and is used again.
    const std::vector<Case> cases = {
        {"time stamps of a 25 fps file", 25, {0, 40, 80, 120}, {0, 40, 80, 120}},
        {"variable frame rate follows the stamps", 25, {0, 40, 200, 210}, {0, 40, 200, 210}},
        {"no time stamps at all: index / fps", 10, {0, 0, 0, 0}, {0, 100, 200, 300}},
        {"last frames of a B-frame stream read 0", 25, {0, 40, 80, 0, 0}, {0, 40, 80, 120, 160}},
        {"a stamp that goes back cannot move time back", 25, {0, 40, 80, 20, 160},
         {0, 40, 80, 120, 160}},
        {"a repeated stamp still moves on", 25, {0, 40, 40, 120}, {0, 40, 80, 120}},
        {"NaN and negative stamps are none", 25, {kNaN, -5, kNaN}, {0, 40, 80}},
        {"unknown rate counts as 25 fps", 0, {0, 0, 0}, {0, 40, 80}},
        {"a file that starts late keeps its first stamp", 25, {1000, 1040}, {1000, 1040}},
    };
    for (const Case& c : cases) {
        // A fresh object for each case, because next() builds on the position it returned before.
        FramePositions positions(c.fps);
        std::vector<long> got;
        for (double stamp : c.stamps_ms)
            got.push_back(static_cast<long>(
                std::chrono::duration_cast<milliseconds>(positions.next(stamp)).count()));
        EXPECT_EQ(got, c.expected_ms) << c.name;
    }
}

TEST(RunClock, VideoTimeStandsStillBetweenFramesAndNeverRunsBack) {
    const auto start = std::chrono::system_clock::from_time_t(1772355600) + milliseconds(700);
    auto clock = RunClock::video(start);
    EXPECT_TRUE(clock->is_video());
    // The start keeps whole seconds only, so stamps of two runs line up.
    EXPECT_EQ(clock->start(), std::chrono::system_clock::from_time_t(1772355600));
    EXPECT_EQ(clock->wall_now(), clock->start());
    // Only differences from this first reading are compared, so the test does not depend on where
    // the monotonic time begins.
    const auto mono0 = clock->mono_now();
    EXPECT_EQ(clock->mono_now(), mono0) << "no frame, no time";

    clock->advance_to(milliseconds(2500));
    EXPECT_EQ(clock->position(), milliseconds(2500));
    EXPECT_EQ(clock->wall_now(), clock->start() + milliseconds(2500));
    EXPECT_EQ(clock->mono_now() - mono0, milliseconds(2500));

    // A target behind the current position is ignored, whereas advance_by adds to wherever the
    // clock stands: 2500 + 40 = 2540.
    clock->advance_to(milliseconds(1000));
    EXPECT_EQ(clock->position(), milliseconds(2500));
    clock->advance_by(milliseconds(40));
    EXPECT_EQ(clock->position(), milliseconds(2540));
}

TEST(RunClock, LiveClockReadsItsSourceAndIgnoresAdvances) {
    auto wall = std::chrono::system_clock::from_time_t(1772355600);
    // The lambda holds wall by reference, so the 90 seconds added below show up in the next
    // reading.
    auto clock = RunClock::live([&wall] { return wall; });
    EXPECT_FALSE(clock->is_video());
    wall += seconds(90);
    EXPECT_EQ(clock->wall_now(), std::chrono::system_clock::from_time_t(1772355690));
    // If a live clock obeyed this, its position would be 3600 s. The 60 s bound leaves a slow
    // machine ample room.
    clock->advance_to(seconds(3600));
    EXPECT_LT(clock->position(), seconds(60));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_GE(clock->mono_now(), before);
}

}  // namespace
