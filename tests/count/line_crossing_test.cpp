/*
 * Checks the line-crossing rules from the bottom up: where the line lies, whether one step from a
 * previous to a current centre crosses it, and what a whole frame of tracked rows yields. The
 * frame tests feed hand-made tracker results through crossing_pass, which compares each centre
 * with the one stored for that track. The stored centres and the set of counted ids live on
 * between calls, so the order of frames within a test matters. The last test covers removing
 * stored tracks by age.
 */
#include "count/line_crossing.hpp"

#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame_times.hpp"
#include "track/byte_tracker.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Ordered comparisons with NaN are false, so a NaN centre is on neither side of the line. As a
// line fraction it needs its own answer, since converting NaN to int is undefined; the table
// expects the middle of the frame.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(ResolveLineX, Cases) {
    struct Case {
        int width, setting;
        float frac;
        int expected;
    };
    // Any negative setting hands over to the fraction, so -5 with 1.5 gives 1280 * 1.5 = 1920,
    // while 0 is a real pixel position. Results may lie outside the frame, and products too large
    // for an int end at its limits.
    const Case cases[] = {
        {1280, -1, 0.5f, 640},
        {1281, -1, 0.5f, 640},  // integer halving
        {1280, -1, 0.25f, 320},
        {1001, -1, 0.3f, 300},  // float product just above 300.29, cut toward zero
        {1280, -1, 0.5000005f, 640},
        {1280, 2000, 0.25f, 2000},  // a pixel setting wins and is not limited to the frame
        {1280, 0, 0.25f, 0},
        {1280, -5, 1.5f, 1920},
        {1280, -1, -0.1f, -128},
        {1280, -1, kNaN, 640},
        {1280, -1, 1e10f, std::numeric_limits<int>::max()},
        {1280, -1, -1e10f, std::numeric_limits<int>::min()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve_line_x(c.width, c.setting, c.frac), c.expected)
            << c.width << " " << c.setting << " " << c.frac;
    }
}

TEST(CrossedLine, Cases) {
    struct Case {
        const char* direction;
        float prev, cur;
        bool expected;
    };
    // The previous centre must be strictly on the starting side and the current one on or past the
    // line. So 700 to 640 crosses, but 640 to 600 does not: that track had already arrived, and
    // counting the second step too would count it twice.
    const Case cases[] = {
        {"rtl", 700, 640, true},
        {"rtl", 640, 600, false},
        {"rtl", 641, 639.5f, true},
        {"rtl", 600, 700, false},
        {"rtl", 700, 641, false},
        {"rtl", kNaN, 600, false},
        {"rtl", 700, kNaN, false},
        {"ltr", 639.9f, 640, true},
        {"ltr", 640, 700, false},
        {"ltr", 700, 600, false},
        {"ltr", kNaN, 700, false},
        {"both", 700, 640, true},
        {"both", 639.9f, 640, true},
        {"both", 640, 600, false},
        {"both", 640, 700, false},
        {"both", 650, 660, false},
        // Anything but the exact words counts right to left.
        {"LTR", 600, 700, false},
        {"LTR", 700, 600, true},
        {"", 700, 600, true},
        {"Both", 600, 700, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crossed_line(c.prev, c.cur, 640, c.direction), c.expected)
            << c.direction << " " << c.prev << " -> " << c.cur;
    }
}

// Drives crossing passes for one class with hand-made tracker results.
struct PassFixture {
    CountClass cls = CountClass::Ayam;
    std::string direction = "rtl";
    TrackedMap tracked;
    CountedSet counted;

    // Plays one frame: det_to_id maps a row to its track id, centre_x is indexed by row, and
    // lost_cx maps a track id to a centre. The tracker result is new each time, while tracked and
    // counted carry over, so successive calls act as successive frames. The line stays at 640.
    std::vector<CrossingEvent> frame(std::unordered_map<int, int> det_to_id,
                                     std::vector<float> centre_x, FrameClock::time_point t = kT0,
                                     std::unordered_map<int, float> lost_cx = {}) {
        TrackResult r;
        r.det_to_id = std::move(det_to_id);
        r.lost_cx = std::move(lost_cx);
        return crossing_pass(cls, r, centre_x, tracked, counted, 640, direction, t);
    }
};

TEST(CrossingPass, FirstCrossingOnlyAndRowOrder) {
    PassFixture p;
    p.direction = "both";
    EXPECT_TRUE(p.frame({{0, 7}, {1, 8}}, {700, 600}).empty());  // first sightings
    // Row 0 is track 8 now and row 1 track 7: events come in row order.
    const auto ev = p.frame({{0, 8}, {1, 7}}, {650, 620});
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].track_id, 8);
    EXPECT_EQ(ev[0].row, 0);
    EXPECT_FLOAT_EQ(ev[0].cx, 650.0f);
    EXPECT_EQ(ev[0].cls, CountClass::Ayam);
    EXPECT_EQ(ev[1].track_id, 7);
    EXPECT_EQ(ev[1].row, 1);
    // Back and forth again: both already counted.
    EXPECT_TRUE(p.frame({{0, 8}, {1, 7}}, {600, 700}).empty());
    EXPECT_TRUE(p.frame({{0, 8}, {1, 7}}, {700, 600}).empty());
    EXPECT_EQ(p.counted, (CountedSet{7, 8}));
}

TEST(CrossingPass, RemembersEveryAssociatedRowAndSkipsOthers) {
    PassFixture p;
    const FrameClock::time_point t1 = kT0 + milliseconds(40);
    p.frame({{0, 3}}, {900}, kT0);
    // Row 0 has no track, row 1 is track 3, row 5 has no centre: only track 3 moves on.
    const auto ev = p.frame({{1, 3}, {5, 4}}, {100, 800}, t1);
    EXPECT_TRUE(ev.empty());
    ASSERT_EQ(p.tracked.size(), 1u);
    EXPECT_FLOAT_EQ(p.tracked.at(3).last_cx, 800.0f);
    EXPECT_EQ(p.tracked.at(3).last_seen, t1);
}

TEST(CrossingPass, TrackFirstSeenBeyondTheLine) {
    PassFixture p;
    EXPECT_TRUE(p.frame({{0, 1}}, {600}).empty());
    EXPECT_TRUE(p.frame({{0, 1}}, {580}).empty());
    // Only after it is seen on the starting side can it cross.
    EXPECT_TRUE(p.frame({{0, 1}}, {660}).empty());
    const auto ev = p.frame({{0, 1}}, {630});
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].track_id, 1);
}

TEST(CrossingPass, LostTracksSeedAyamStateOnly) {
    for (CountClass cls : {CountClass::Ayam, CountClass::Talenan}) {
        PassFixture p;
        p.cls = cls;
        p.tracked[5] = TrackedInfo{900.0f, kT0};  // existing entries are left alone
        // Track 5 is lost at 700 but keeps its centre of 900 and its old time, so being listed as
        // lost does not make an entry look recently seen.
        EXPECT_TRUE(p.frame({}, {}, kT0 + seconds(1), {{5, 700.0f}, {9, 660.0f}}).empty());
        EXPECT_FLOAT_EQ(p.tracked.at(5).last_cx, 900.0f);
        EXPECT_EQ(p.tracked.at(5).last_seen, kT0);
        // Track 9 had no entry (pruned while it was away) and comes back beyond the line.
        const auto ev = p.frame({{0, 9}}, {610}, kT0 + seconds(2));
        if (cls == CountClass::Ayam) {
            EXPECT_FLOAT_EQ(p.tracked.at(9).last_cx, 610.0f);
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_EQ(ev[0].track_id, 9);
        } else {
            EXPECT_TRUE(ev.empty());
        }
    }
}

TEST(CrossingPass, NanCentreNeverCounts) {
    PassFixture p;
    p.frame({{0, 2}}, {700});
    // The NaN replaces the stored 700. Had it been skipped, the next frame would compare 700 with
    // 600 and count a crossing.
    EXPECT_TRUE(p.frame({{0, 2}}, {kNaN}).empty());
    EXPECT_TRUE(p.frame({{0, 2}}, {600}).empty());  // compared with NaN
    EXPECT_TRUE(p.counted.empty());
}

TEST(PruneStaleTracks, WholeSecondAges) {
    struct Case {
        FrameClock::duration age;
        bool kept;
    };
    // Ages are cut to whole seconds and must exceed the limit to be removed: 300.9 s becomes 300
    // and stays, 301 s goes. A track last seen after now has a negative age and stays.
    const Case cases[] = {
        {seconds(0), true},    {seconds(300), true},   {milliseconds(300900), true},
        {seconds(301), false}, {seconds(5000), false}, {-seconds(10), true},
    };
    TrackedMap tracked;
    const FrameClock::time_point now = kT0 + std::chrono::hours(2);
    for (size_t i = 0; i < std::size(cases); ++i) {
        tracked[static_cast<int>(i)] = TrackedInfo{1.0f, now - cases[i].age};
    }
    prune_stale_tracks(tracked, 300.0, now);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(tracked.count(static_cast<int>(i)), cases[i].kept ? 1u : 0u) << i;
    }
    // The same map is pruned again, so only the survivors of the first call are judged; with a
    // limit of 0, the entries of 300 and 300.9 s go as well.
    prune_stale_tracks(tracked, 0.0, now);
    EXPECT_EQ(tracked.size(), 2u);  // ages 0 and -10 s
}

}  // namespace
