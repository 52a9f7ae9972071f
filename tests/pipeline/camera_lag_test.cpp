// How far behind its camera a live stream is, from the frames' own time stamps: scripted
// streams whose truth is known.
#include "pipeline/camera_lag.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using Clock = CameraLag::Clock;

Clock::time_point at(double seconds) {
    return Clock::time_point{} + std::chrono::hours(1) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct Case {
    const char* name;
    // Frame k (from 0) is the camera's frame sent_of(k), stamped sent_of(k) / 25 s when it has
    // stamps, and taken at taken_of(k) s.
    int (*sent_of)(int);
    double (*taken_of)(int);
    bool stamps;
    int frames;
    double lag;        // at the last frame, seconds
    int64_t never_read;
};

TEST(CameraLag, MeasuresTheLagAndTheFramesNeverReadByTheStreamsOwnTime) {
    const Case cases[] = {
        {"on time, with a decoder's jitter", [](int k) { return k; },
         [](int k) { return k / 25.0 + 0.3 + (k % 3) * 0.01; }, true, 500, 0.02, 0},
        {"a reader that takes 70 ms a frame", [](int k) { return k; },
         [](int k) { return k * 0.07; }, true, 101, 100 * 0.03, 0},
        {"no time stamps: timed by the frame count", [](int k) { return k; },
         [](int k) { return k * 0.07; }, false, 101, 100 * 0.03, 0},
        {"every other frame lost on the way, read in time", [](int k) { return 2 * k; },
         [](int k) { return 2 * k / 25.0; }, true, 200, 0.0, 199},
        {"the first frames come at once, then in time", [](int k) { return k; },
         [](int k) { return k < 10 ? 0.5 : k / 25.0 + 0.14; }, true, 200, 0.0, 0},
    };
    for (const Case& c : cases) {
        CameraLag lag;
        lag.restart();
        for (int k = 0; k < c.frames; ++k) {
            const int sent = c.sent_of(k);
            const double pos =
                c.stamps ? sent * 1000.0 / 25.0 : std::numeric_limits<double>::quiet_NaN();
            lag.on_frame(at(c.taken_of(k)), pos, k + 1, 25.0);
        }
        EXPECT_NEAR(lag.seconds(), c.lag, 0.03) << c.name;
        EXPECT_EQ(lag.frames_never_read(), c.never_read) << c.name;
    }
}

// A camera that sends nothing for a while is no reader falling behind; a reconnection starts
// the stream's time again and keeps the frames counted as never read.
TEST(CameraLag, ASilentCameraIsNoLagAndAReconnectionStartsAgain) {
    CameraLag lag;
    lag.restart();
    // Read in time at first, then 1.5 s behind.
    for (int k = 0; k < 50; ++k) lag.on_frame(at(k / 25.0), k * 40.0, k + 1, 25.0);
    for (int k = 50; k < 100; ++k) lag.on_frame(at(k / 25.0 + 1.5), k * 40.0, k + 1, 25.0);
    EXPECT_NEAR(lag.seconds(), 1.5, 1e-6);
    // The camera pauses for 4 s (the read waited that long) and goes on where it stopped.
    lag.on_frame(at(100 / 25.0 + 5.5), 100 * 40.0, 101, 25.0, 4.0);
    EXPECT_NEAR(lag.seconds(), 1.5, 1e-6);

    lag.add_never_read(40);
    lag.restart();
    EXPECT_EQ(lag.seconds(), 0.0);
    // The new connection's first frame read (its warm-up's) is the freshest: the frames taken
    // after it are measured from there.
    lag.start(at(20.0), 0.0, 1);
    lag.on_frame(at(22.0), 1000.0, 26, 25.0);
    EXPECT_NEAR(lag.seconds(), 1.0, 1e-6);
    EXPECT_EQ(lag.frames_never_read(), 40);
}

}  // namespace
