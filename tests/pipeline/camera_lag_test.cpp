// How far behind its camera a live stream is, from the frames' own time stamps: scripted
// streams whose truth is known.
#include "pipeline/camera_lag.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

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

// A loop behind its camera, frame by frame at the camera's 25 fps, on the frames' own times: while
// the machine is slow the lag grows half a second a second, a reopening starts it at zero again,
// and once the load is gone the reader drains what queued. Each spell is one warning and one
// recovery line, said once the stream kept up for the calm time at half the bound or better.
TEST(LagSpells, OneWarningAndOneRecoveryLinePerSpell) {
    struct Slow {
        double from, to;  // seconds of the run the machine is too slow
    };
    struct Case {
        const char* name;
        double bound;
        std::vector<Slow> slow;
        double lag_when_calm;  // the lag the stream settles at without load
        int warnings, recoveries;
    };
    const Case cases[] = {
        {"one spell, then calm", 2.0, {{10, 40}}, 0.05, 1, 1},
        {"two spells a minute apart", 2.0, {{10, 30}, {90, 110}}, 0.05, 2, 2},
        {"two loads close together are one spell", 2.0, {{10, 30}, {45, 60}}, 0.05, 1, 1},
        {"settles above half the bound: not yet over", 2.0, {{10, 30}}, 1.5, 1, 0},
        {"never past the bound", 5.0, {{10, 18}}, 0.05, 0, 0},
        {"no bound: never reopened", 0.0, {{10, 40}}, 0.05, 0, 0},
    };
    constexpr double kFrame = 0.04;
    for (const Case& c : cases) {
        LagSpells spells(c.bound, std::chrono::seconds(30));
        double lag = 0.0;
        int warnings = 0, recoveries = 0, reopens = 0, spell_reopens = 0;
        double last_reopen = -1e9;
        for (int k = 0; k < static_cast<int>(180 / kFrame); ++k) {
            const double t = k * kFrame;
            bool slow = false;
            for (const Slow& s : c.slow) slow = slow || (t >= s.from && t < s.to);
            lag = slow ? lag + 0.5 * kFrame : std::max(c.lag_when_calm, lag - 2.0 * kFrame);
            const LagSpells::Step step = spells.on_frame(at(t), lag);
            if (step.warn) {
                ++warnings;
                spell_reopens = 0;
                EXPECT_TRUE(step.reopen) << c.name;
                EXPECT_GT(lag, c.bound) << c.name;
            }
            if (step.recovered) {
                ++recoveries;
                EXPECT_FALSE(step.reopen) << c.name;
                EXPECT_GE(t - last_reopen, 30.0 - 1e-9) << c.name << " at " << t;
                EXPECT_LE(lag, 0.5 * c.bound) << c.name;
                EXPECT_EQ(spells.catch_ups(), spell_reopens) << c.name;
                EXPECT_DOUBLE_EQ(spells.spell_not_counted(), spell_reopens * 1.0) << c.name;
                EXPECT_EQ(spells.spell_never_read(), spell_reopens * 25) << c.name;
            }
            EXPECT_FALSE(step.warn && step.recovered) << c.name;
            if (step.reopen) {
                ++reopens;
                ++spell_reopens;
                last_reopen = t;
                // The reopening skips what the camera sent meanwhile: a second of it, say.
                spells.book(1.0, 25);
                lag = 0.0;
            }
            EXPECT_EQ(spells.behind(), warnings > recoveries) << c.name << " at " << t;
        }
        EXPECT_EQ(warnings, c.warnings) << c.name;
        EXPECT_EQ(recoveries, c.recoveries) << c.name;
        if (c.warnings > 0) {
            EXPECT_GE(reopens, 2 * c.warnings) << c.name;
        }
        EXPECT_EQ(spells.all_catch_ups(), reopens) << c.name;
        EXPECT_DOUBLE_EQ(spells.all_not_counted(), reopens * 1.0) << c.name;
    }
}

}  // namespace
