#include "count/pace_monitor.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Say = PaceMonitor::Say;

FrameClock::time_point at(double seconds) {
    return FrameClock::time_point{} +
           std::chrono::duration_cast<FrameClock::duration>(std::chrono::duration<double>(seconds));
}

CountingCore::BeltView belt(double px_per_second, double width) {
    CountingCore::BeltView b;
    b.known = true;
    b.px_per_second = px_per_second;
    b.object_width = width;
    b.frame_interval = 0.04;
    return b;
}

// Feeds frames at `fps` from `from` to `to` seconds; returns what was said, in order.
std::vector<Say> run(PaceMonitor& m, double from, double to, double fps,
                     const CountingCore::BeltView& b) {
    std::vector<Say> said;
    for (double t = from; t < to; t += 1.0 / fps) {
        const Say s = m.on_frame(at(t), b);
        if (s != Say::Nothing) said.push_back(s);
    }
    return said;
}

TEST(PaceMonitor, SaysWhenProcessingFallsBehindTheBeltAgainWhileItLastsAndWhenItRecovers) {
    PaceMonitor m;
    // 300 px/s under 70-pixel birds needs 300 / 35 = 8.6 processed frames per second.
    const auto fast_belt = belt(300, 70);
    EXPECT_TRUE(run(m, 0, 20, 25, fast_belt).empty());
    EXPECT_FALSE(m.behind());
    EXPECT_NEAR(m.needed_fps(), 300.0 / 35.0, 1e-9);

    // The loop slows to 5 frames per second: said once the window shows it, then every minute.
    const std::vector<Say> slow = run(m, 20, 150, 5, fast_belt);
    ASSERT_GE(slow.size(), 3u);
    EXPECT_EQ(slow[0], Say::Behind);
    EXPECT_EQ(slow[1], Say::StillBehind);
    EXPECT_EQ(slow[2], Say::StillBehind);
    EXPECT_TRUE(m.behind());
    EXPECT_NEAR(m.processed_fps(), 5.0, 0.2);
    const double behind = m.seconds_behind();
    EXPECT_GT(behind, 120.0);
    EXPECT_LT(behind, 130.0);
    EXPECT_NEAR(m.take_seconds_behind(), behind, 1e-9);
    EXPECT_EQ(m.take_seconds_behind(), 0.0);

    // Back to full speed: recovered once the rate sufficed for a whole window (the window
    // fills with fast frames first, then must stay so: up to two windows are still booked as
    // behind), and no time behind is added after.
    const std::vector<Say> back = run(m, 150, 170, 25, fast_belt);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], Say::Recovered);
    EXPECT_LT(m.take_seconds_behind(), 2 * 5.0);
    EXPECT_FALSE(m.behind());
    run(m, 170, 180, 25, fast_belt);
    EXPECT_EQ(m.take_seconds_behind(), 0.0);
}

TEST(PaceMonitor, JudgesNothingWithoutABeltOrAFullWindow) {
    struct Case {
        const char* name;
        CountingCore::BeltView belt;
        double seconds;
    };
    const Case cases[] = {
        {"belt not known", CountingCore::BeltView{}, 30},
        {"window not full", belt(1000, 50), 3},
        {"slow belt", belt(20, 70), 30},
    };
    for (const Case& c : cases) {
        PaceMonitor m;
        EXPECT_TRUE(run(m, 0, c.seconds, 2, c.belt).empty()) << c.name;
        EXPECT_EQ(m.seconds_behind(), 0.0) << c.name;
    }
}

}  // namespace

namespace {

// A loop whose rate wavers about the limit, frame by frame, as a starved live loop's does: one
// warning for the spell and one recovery line once it has kept up for a whole window, not a
// warning and a recovery every second.
TEST(PaceMonitor, ARateWaveringAtTheLimitIsOneSpellNotAFlapEverySecond) {
    PaceMonitor m;
    const auto b = belt(300, 70);  // needs 8.6 frames/s
    std::vector<Say> said;
    const auto keep = [&said](const std::vector<Say>& s) {
        for (const Say x : s)
            if (x == Say::Behind || x == Say::Recovered) said.push_back(x);
    };
    // Five seconds at 3 frames/s, three at 20, over and over for two minutes: the window's rate
    // swings from well below the need to above it.
    double t = 0.0;
    while (t < 120.0) {
        keep(run(m, t, t + 5.0, 3, b));
        keep(run(m, t + 5.0, t + 8.0, 20, b));
        t += 8.0;
    }
    // Then it keeps up.
    keep(run(m, t, t + 20.0, 25, b));
    const std::vector<Say> spell = {Say::Behind, Say::Recovered};
    EXPECT_EQ(said, spell);
}

TEST(PaceMonitor, ChickensSeenButNeverFollowedIsBehindWithTheNeedUnknown) {
    PaceMonitor m;
    CountingCore::BeltView lost;  // the belt never measured: no track ever held a bird
    lost.chickens_seen = true;
    const std::vector<Say> said = run(m, 0, 10, 3, lost);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], Say::Behind);
    EXPECT_TRUE(m.unfollowable());
    EXPECT_EQ(m.needed_fps(), 0.0);

    // Tracks follow the birds again, at a rate the belt allows.
    CountingCore::BeltView followed = belt(100, 70);
    followed.chickens_seen = true;
    followed.followed = 3;
    const std::vector<Say> back = run(m, 10, 20, 25, followed);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], Say::Recovered);
    EXPECT_FALSE(m.behind());

    // An empty belt, or one whose birds are followed, is never behind for it.
    PaceMonitor quiet;
    CountingCore::BeltView empty;
    EXPECT_TRUE(run(quiet, 0, 30, 3, empty).empty());
}

}  // namespace

// A loop descheduled for a while on a starved machine keeps its average rate but loses the
// birds that crossed meanwhile. Frames at 25 per second around one pause; the trackers bridge
// 16 frames (0.64 s here).
TEST(PaceMonitor, APauseLongerThanTheTrackersBridgeIsOneSpellBookedFromItsStart) {
    struct Case {
        const char* name;
        double px_per_second, width, pause;
        bool behind;
    };
    const Case cases[] = {
        {"three seconds on a 150 px/s belt", 150, 60, 3.0, true},
        {"a second on a fast belt", 600, 60, 1.0, true},
        {"a short pause the predictions bridge", 600, 60, 0.5, false},
        {"long, but the birds moved under two widths", 30, 60, 3.0, false},
        {"a second on a slow belt: 1.2 widths", 72, 60, 1.0, false},
    };
    for (const Case& c : cases) {
        PaceMonitor m;
        const auto b = belt(c.px_per_second, c.width);
        EXPECT_TRUE(run(m, 0, 10, 25, b).empty()) << c.name;
        std::vector<Say> said = run(m, 10 + c.pause, 40, 25, b);
        if (!c.behind) {
            EXPECT_TRUE(said.empty()) << c.name;
            EXPECT_EQ(m.seconds_behind(), 0.0) << c.name;
            continue;
        }
        ASSERT_EQ(said.size(), 2u) << c.name;
        EXPECT_EQ(said[0], Say::Behind) << c.name;
        EXPECT_EQ(said[1], Say::Recovered) << c.name;
        // The pause itself and then the window it spoils, until the rate has sufficed again
        // for a whole window: never less than the pause, never the whole run.
        EXPECT_GE(m.seconds_behind(), c.pause) << c.name;
        EXPECT_LT(m.seconds_behind(), c.pause + 2 * 5.0 + 0.1) << c.name;
    }

    // The same gap across a new connection is the source's, not a pause of the loop.
    PaceMonitor m;
    const auto b = belt(150, 60);
    run(m, 0, 10, 25, b);
    m.restart();
    EXPECT_TRUE(run(m, 13, 30, 25, b).empty());
    EXPECT_EQ(m.seconds_behind(), 0.0);
}
