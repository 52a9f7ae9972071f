// The counting core driven by detection tables, as the frame loop, the replay
// tool and the pipeline benchmark drive it.
#include "count/counting_core.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame_times.hpp"

namespace {

using std::chrono::milliseconds;

constexpr int kAyam = 0;
constexpr int kTalenan = 1;

Detection det(float cx, float cy, float half, float score, int cls) {
    Detection d;
    d.box = cv::Vec4f(cx - half, cy - half, cx + half, cy + half);
    d.score = score;
    d.class_id = cls;
    return d;
}

CountingCore make_core(const std::string& direction = "rtl") {
    AppConfig defaults;
    defaults.CROSS_DIRECTION = direction;
    return CountingCore(counting_settings_from(defaults));
}

// Frame f of 40 ms at the service's default line on a 1280-pixel frame.
FrameClock::time_point at(int f) {
    return kT0 + milliseconds(40) * f;
}

TEST(CountingSettings, TakeEveryCountingKeyFromTheConfiguration) {
    AppConfig c;
    c.AYAM_CLASS_ID = 3;
    c.TALENAN_CLASS_ID = 4;
    c.TRACK_MATCH_THRESH_0 = 0.55f;
    c.TRACK_BUFFER_1 = 12;
    c.CROSS_DIRECTION = "both";
    c.TRACKED_PRUNE_SEC = 9;
    const CountingSettings s = counting_settings_from(c);
    EXPECT_EQ(s.ayam_class_id, 3);
    EXPECT_EQ(s.talenan_class_id, 4);
    EXPECT_FLOAT_EQ(s.ayam_tracker.match_thresh, 0.55f);
    EXPECT_FLOAT_EQ(s.ayam_tracker.high_thresh, AppConfig{}.TRACK_HIGH_THRESH_0);
    EXPECT_EQ(s.talenan_tracker.track_buffer, 12);
    EXPECT_EQ(s.talenan_tracker.min_hits, AppConfig{}.TRACK_MIN_HITS_1);
    EXPECT_EQ(s.cross_direction, "both");
    EXPECT_DOUBLE_EQ(s.tracked_prune_sec, 9.0);
}

TEST(CountingCore, ChickenAndBoardEachCountedOnceBoardsFirst) {
    // A chicken and a board move right to left side by side and reach the line
    // in the same frame; then both wander back and cross again ("both").
    CountingCore core = make_core("both");
    core.set_line_x(640);
    std::vector<CrossingEvent> events;
    const float path[] = {664, 656, 648, 640, 632, 640, 648, 640, 632};
    for (int f = 0; f < 9; ++f) {
        const std::vector<Detection> dets = {det(path[f], 150, 100, 0.9f, kAyam),
                                             det(path[f], 500, 100, 0.8f, kTalenan)};
        for (const CrossingEvent& e : core.update(dets, at(f))) events.push_back(e);
        if (f == 3) {
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0].cls, CountClass::Talenan);
            EXPECT_FLOAT_EQ(core.score_of(events[0]), 0.8f);
            EXPECT_EQ(events[1].cls, CountClass::Ayam);
            EXPECT_FLOAT_EQ(core.score_of(events[1]), 0.9f);
            EXPECT_TRUE(core.saw_ayam());
        }
    }
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(core.counted_ayam(), 1u);
    EXPECT_EQ(core.counted_talenan(), 1u);
    EXPECT_NE(events[0].track_id, events[1].track_id) << "one id counter for both classes";
}

TEST(CountingCore, FramesWithoutDetectionsMoveNoTrackerAndCountAcrossTheGap) {
    CountingCore core = make_core();
    core.set_line_x(640);
    for (int f = 0; f < 3; ++f)
        ASSERT_TRUE(core.update({det(664 - 8 * f, 200, 100, 0.9f, kAyam)}, at(f)).empty());
    // Forty empty frames: more than the track buffer, but no tracker update,
    // so the track is still there when the chicken shows up on the line.
    for (int f = 3; f <= 42; ++f) EXPECT_TRUE(core.update({}, at(f)).empty());
    EXPECT_FALSE(core.saw_ayam());
    ASSERT_EQ(core.update({det(640, 200, 100, 0.9f, kAyam)}, at(43)).size(), 1u);

    // Another class only: both trackers move (the chicken's track is lost),
    // nothing is counted and no activity is seen.
    EXPECT_TRUE(core.update({det(300, 300, 40, 0.9f, 2)}, at(44)).empty());
    EXPECT_FALSE(core.saw_ayam());
    EXPECT_TRUE(core.result(CountClass::Ayam).det_to_id.empty());
    EXPECT_EQ(core.result(CountClass::Ayam).lost_cx.size(), 1u);
}

TEST(CountingCore, StaleTrackStateIsPrunedOnEmptyFramesToo) {
    // The chicken was last seen right of the line; after a pause of three
    // seconds without detections it is on the line. Pruned state cannot judge
    // that a crossing, kept state can.
    struct Case {
        int prune_sec;
        size_t events;
    };
    for (const Case& c : {Case{2, 0u}, Case{300, 1u}}) {
        AppConfig config;
        config.TRACKED_PRUNE_SEC = c.prune_sec;
        CountingCore core(counting_settings_from(config));
        core.set_line_x(640);
        for (int f = 0; f < 3; ++f) core.update({det(664 - 8 * f, 200, 100, 0.9f, kAyam)}, at(f));
        core.update({}, kT0 + std::chrono::seconds(4));
        EXPECT_EQ(core.update({det(640, 200, 100, 0.9f, kAyam)}, kT0 + std::chrono::seconds(4))
                      .size(),
                  c.events)
            << c.prune_sec;
    }
}

TEST(CountingCore, TouchingDuplicatesAreSuppressedBeforeTracking) {
    CountingCore core = make_core();
    core.set_line_x(640);
    const std::vector<Detection> dets = {det(700, 200, 50, 0.7f, kAyam),
                                         det(702, 201, 50, 0.9f, kAyam)};
    core.update(dets, at(0));
    ASSERT_EQ(core.rows(CountClass::Ayam).size(), 1);
    EXPECT_FLOAT_EQ(core.rows(CountClass::Ayam).scores(0), 0.9f);
    EXPECT_EQ(core.result(CountClass::Ayam).det_to_id.size(), 1u);
}

TEST(CountingCore, ResetStartsFreshTracksAboveTheIdsStillTaken) {
    // Three chickens counted with ids 1..3; at the daily cutoff the core is
    // reset while the next batch carries those ids on. A fresh chicken must
    // get an id that is not carried, or the batch store would not count it.
    CountingCore core = make_core();
    core.set_line_x(640);
    std::vector<Detection> dets;
    for (int k = 0; k < 3; ++k) dets.push_back(det(664, 150 + 250 * k, 100, 0.9f, kAyam));
    for (int f = 0; f < 3; ++f) {
        core.update(dets, at(f));
        for (Detection& d : dets) d.box -= cv::Vec4f(8, 0, 8, 0);
    }
    ASSERT_EQ(core.update(dets, at(3)).size(), 3u);
    EXPECT_EQ(core.last_track_id(), 3);

    core.reset(3);
    EXPECT_EQ(core.counted_ayam(), 0u);
    for (int f = 0; f < 3; ++f) core.update({det(664 - 8 * f, 200, 100, 0.9f, kAyam)}, at(4 + f));
    const auto& events = core.update({det(640, 200, 100, 0.9f, kAyam)}, at(7));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].track_id, 4);

    // A resumed batch's ids are kept clear the same way, and never lowered.
    core.reserve_ids_through(10);
    core.reserve_ids_through(2);
    core.update({det(100, 600, 40, 0.9f, kAyam)}, at(8));
    EXPECT_EQ(core.last_track_id(), 11);
    core.reset(0);
    core.update({det(100, 600, 40, 0.9f, kAyam)}, at(9));
    EXPECT_EQ(core.last_track_id(), 1);
}

// Two touching chickens pass the line. For a frame or two the detector sees
// them as one wide box whose centre crosses the line; before and after, it
// sees both. The wide box must not count as a third chicken.
TEST(CountingCore, BridgeBoxAcrossTheLineCountsNothing) {
    struct Case {
        const char* name;
        int bridge_frame;  // -1: no bridge
        int frames;        // how long the bridge lasts
    };
    // The wide box's centre is right of the line in frame 13, left of it in 14.
    const Case cases[] = {{"no bridge", -1, 0},
                          {"bridge for one frame", 14, 1},
                          {"bridge for two frames", 13, 2}};
    for (const Case& c : cases) {
        CountingCore core = make_core();
        core.set_line_x(640);
        size_t counted = 0;
        for (int f = 0; f < 30; ++f) {
            const float lead = 700 - 8.0f * f;  // crosses 640 at frame 8, the other at 20
            const float trail = lead + 100;
            std::vector<Detection> dets;
            if (f >= c.bridge_frame && f < c.bridge_frame + c.frames) {
                Detection bridge = det(0.5f * (lead + trail), 300, 50, 0.85f, kAyam);
                bridge.box[0] = lead - 50;
                bridge.box[2] = trail + 50;
                dets.push_back(bridge);
            } else {
                dets = {det(lead, 300, 50, 0.9f, kAyam), det(trail, 300, 50, 0.9f, kAyam)};
            }
            counted += core.update(dets, at(f)).size();
        }
        EXPECT_EQ(counted, 2u) << c.name;
    }
}

// A fast belt: a chicken first found just before the line crosses it on its
// second frame, while its track is still too young to count. It is counted
// as soon as the track is confirmed, once.
TEST(CountingCore, YoungTrackThatCrossesIsCountedWhenConfirmed) {
    CountingCore core = make_core();
    core.set_line_x(640);
    std::vector<size_t> per_frame;
    for (int f = 0; f < 6; ++f)
        per_frame.push_back(core.update({det(650 - 15.0f * f, 300, 60, 0.9f, kAyam)}, at(f)).size());
    EXPECT_EQ(per_frame, (std::vector<size_t>{0, 0, 1, 0, 0, 0}));
}

// How often a track must be seen to count. A chicken crosses at 3 px per
// frame while another chicken lies still elsewhere, so the trackers run on
// every frame.
TEST(CountingCore, TracksSeenNowAndThenDoNotCount) {
    struct Case {
        const char* name;
        bool (*seen)(int frame);
        size_t counted;
    };
    const Case cases[] = {
        {"every frame", [](int) { return true; }, 1u},
        {"missed every fourth frame", [](int f) { return f % 4 != 3; }, 1u},
        // Three frames in a row, then one in five: a box over two birds or a
        // stray part of one, found now and then as the belt carries it along.
        {"three in a row then one in five", [](int f) { return f < 3 || f % 5 == 0; }, 0u},
    };
    for (const Case& c : cases) {
        CountingCore core = make_core();
        core.set_line_x(640);
        size_t counted = 0;
        for (int f = 0; f < 60; ++f) {
            std::vector<Detection> dets = {det(200, 600, 40, 0.9f, kAyam)};
            if (c.seen(f)) dets.push_back(det(730 - 3.0f * f, 300, 40, 0.9f, kAyam));
            counted += core.update(dets, at(f)).size();
        }
        EXPECT_EQ(counted, c.counted) << c.name;
    }
}

// Chickens moving right to left across a 1280-pixel frame at 6 px per frame, one entering every
// 40 frames, with box jitter, individual missed detections and frames without any detection.
TEST(CountingCore, SyntheticBeltCountsEachChickenOnce) {
    struct Mover {
        int start;
        float y;
    };
    std::vector<Mover> movers;
    for (int k = 0; k < 12; ++k) movers.push_back({k * 40, 150.0f + 37.0f * (k % 7)});

    CountingCore core = make_core();
    core.set_line_x(640);
    std::vector<CrossingEvent> events;
    std::vector<Detection> dets;
    const int last_frame = 11 * 40 + 1280 / 6 + 60;
    for (int f = 0; f <= last_frame; ++f) {
        dets.clear();
        if (f % 23 != 7) {  // every 23rd frame the detector sees nothing
            for (size_t k = 0; k < movers.size(); ++k) {
                const int age = f - movers[k].start;
                const float cx = 1280.0f - 75.0f - 6.0f * static_cast<float>(age);
                if (age < 0 || cx < -75.0f) continue;
                if ((f + static_cast<int>(k) * 3) % 13 == 0) continue;  // one missed detection
                const float j = static_cast<float>((f * 7 + static_cast<int>(k) * 5) % 5) - 2.0f;
                Detection d;
                d.box = cv::Vec4f(cx - 75 + j, movers[k].y - j, cx + 75 + j, movers[k].y + 150);
                // Now and then only a weak detection.
                d.score = (f + static_cast<int>(k)) % 17 == 0 ? 0.3f : 0.85f;
                d.class_id = kAyam;
                dets.push_back(d);
            }
        }
        for (const CrossingEvent& e : core.update(dets, at(f))) {
            EXPECT_LE(e.cx, 640.0f);
            EXPECT_GT(e.cx, 600.0f);
            events.push_back(e);
        }
    }
    EXPECT_EQ(events.size(), movers.size());
    EXPECT_EQ(core.counted_ayam(), movers.size());
}

}  // namespace

namespace {

// A belt of 70-pixel chickens at 26 px per frame (more than a third of a bird per frame), with
// frames passed over as a loop behind its camera does: every chicken counted once, and the core
// knows the belt's speed in pixels per second whatever the pace of processing.
TEST(CountingCore, FastBeltAndPassedOverFramesCountEveryChickenOnce) {
    struct Case {
        float speed;
        int every_min, every_max;
    };
    const Case cases[] = {{26, 1, 1}, {32, 1, 1}, {8, 2, 4}, {12, 1, 3}};
    for (const Case& c : cases) {
        CountingCore core(counting_settings_from(AppConfig{}));
        core.set_line_x(640);
        const int chickens = 12;
        const float spacing = 200.0f;
        const int frames = static_cast<int>((1400 + chickens * spacing) / c.speed);
        unsigned seed = 7;
        int counted = 0;
        for (int f = 0; f < frames;) {
            std::vector<Detection> dets;
            for (int i = 0; i < chickens; ++i) {
                const float x = 1280.0f + i * spacing - c.speed * static_cast<float>(f);
                if (x < -70.0f || x > 1280.0f) continue;
                Detection d;
                d.box = cv::Vec4f(x, 300, x + 70, 370);
                d.score = 0.9f;
                d.class_id = 0;
                dets.push_back(d);
            }
            const auto t = FrameClock::time_point{} + std::chrono::milliseconds(40LL * f);
            counted += static_cast<int>(core.update(dets, t).size());
            seed = seed * 1103515245u + 12345u;
            f += c.every_min + static_cast<int>((seed >> 16) % (c.every_max - c.every_min + 1));
        }
        EXPECT_EQ(counted, chickens) << "speed " << c.speed << " every " << c.every_max;
        const CountingCore::BeltView belt = core.belt();
        ASSERT_TRUE(belt.known) << c.speed;
        EXPECT_NEAR(belt.px_per_second, c.speed * 25.0, c.speed * 25.0 * 0.1) << c.speed;
        EXPECT_NEAR(belt.object_width, 70.0, 1.0);
    }
}

// A line whose model sees few birds may take minutes to bring the five the pace check is judged
// on; what the belt carried past unseen is sized from the first bird on, so the view says so
// (rough) before it says known, and its figures are already the belt's.
TEST(CountingCore, BeltViewIsRoughFromTheFirstBirdAndKnownFromTheFifth) {
    CountingCore core(counting_settings_from(AppConfig{}));
    core.set_line_x(640);
    const float speed = 12.0f, spacing = 260.0f;
    int counted = 0, counted_when_rough = -1, counted_when_known = -1;
    for (int f = 0; f < 400; ++f) {
        std::vector<Detection> dets;
        for (int i = 0; i < 10; ++i) {
            const float x = 1280.0f + static_cast<float>(i) * spacing - speed * static_cast<float>(f);
            if (x < 0.0f || x + 70.0f > 1280.0f) continue;
            Detection d;
            d.box = cv::Vec4f(x, 300, x + 70, 370);
            d.score = 0.9f;
            d.class_id = 0;
            dets.push_back(d);
        }
        counted += static_cast<int>(
            core.update(dets, FrameClock::time_point{} + std::chrono::milliseconds(40LL * f)).size());
        const CountingCore::BeltView belt = core.belt();
        ASSERT_FALSE(belt.known && belt.rough);
        if (belt.rough && counted_when_rough < 0) counted_when_rough = counted;
        if (belt.known && counted_when_known < 0) counted_when_known = counted;
        if (belt.rough || belt.known) {
            EXPECT_NEAR(belt.px_per_second, speed * 25.0, speed * 25.0 * 0.2) << "frame " << f;
            EXPECT_NEAR(belt.object_width, 70.0, 7.0) << "frame " << f;
        } else {
            EXPECT_EQ(belt.px_per_second, 0.0);
        }
    }
    EXPECT_GE(counted_when_rough, 0);
    EXPECT_LE(counted_when_rough, 1);
    EXPECT_GE(counted_when_known, 4);
    EXPECT_LE(counted_when_known, 5);
}

// What the pace check is told, frame by frame, against the belt it watches, and what is counted:
// boxes cut by the frame's edges as a detector gives them, birds of several sizes, and a live
// camera read newest-frame, whose frames reach the loop at uneven times (two of them a few
// milliseconds apart now and then) though the camera took them evenly. Such a pair once set the
// trackers' step to a few milliseconds, every track was lost at once and birds near the line
// were counted twice.
TEST(CountingCore, BeltViewMeasuresTheBeltOnEveryFrame) {
    struct Case {
        const char* name;
        float speed;        // px per camera frame (40 ms)
        float spacing;      // px between birds' left edges
        bool uneven_times;  // processed at uneven times, as a live loop is
        int every_max;      // every 1st to every_max-th camera frame processed
    };
    const Case cases[] = {
        {"sparse fast belt", 26, 260, false, 1},
        {"dense belt", 12, 95, false, 1},
        {"live loop, uneven frame times", 12, 150, true, 1},
        {"live loop passing over frames", 8, 150, true, 3},
        {"fast belt, live loop passing over frames", 20, 150, true, 2},
    };
    for (const Case& c : cases) {
        CountingCore core(counting_settings_from(AppConfig{}));
        core.set_line_x(640);
        const int chickens = 30;
        // Birds of 60 to 80 px: 70 is their median.
        const auto width_of = [](int i) { return 60.0f + static_cast<float>((i * 7) % 21); };
        const int frames = static_cast<int>((1400 + chickens * c.spacing) / c.speed);
        unsigned seed = 11;
        const auto next = [&seed]() {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) & 0x7fff;
        };
        int judged = 0, off = 0;
        size_t counted = 0;
        for (int f = 0; f < frames;) {
            std::vector<Detection> dets;
            for (int i = 0; i < chickens; ++i) {
                const float x = 1280.0f + static_cast<float>(i) * c.spacing -
                                c.speed * static_cast<float>(f);
                const float w = width_of(i);
                // Cut by the frame's edges, as a detector boxes a bird half in view.
                const float x1 = std::max(0.0f, x), x2 = std::min(1280.0f, x + w);
                if (x2 - x1 < 8.0f) continue;
                Detection d;
                d.box = cv::Vec4f(x1, 300, x2, 370);
                d.score = 0.9f;
                d.class_id = 0;
                dets.push_back(d);
            }
            // A live frame is processed up to 35 ms after the camera took it.
            const long late = c.uneven_times ? static_cast<long>(next() % 36) : 0;
            const auto t = FrameClock::time_point{} + std::chrono::milliseconds(40LL * f + late);
            counted += core.update(dets, t).size();
            const CountingCore::BeltView belt = core.belt();
            if (belt.known) {
                ++judged;
                const bool near = std::abs(belt.px_per_second / (c.speed * 25.0) - 1.0) <= 0.2 &&
                                  std::abs(belt.object_width / 70.0 - 1.0) <= 0.2;
                if (!near) {
                    ++off;
                    ADD_FAILURE() << c.name << ": frame " << f << " belt "
                                  << belt.px_per_second << " px/s, birds "
                                  << belt.object_width << " px";
                    break;
                }
            }
            f += 1 + static_cast<int>(next() % static_cast<unsigned>(c.every_max));
        }
        EXPECT_GT(judged, frames / (2 * c.every_max)) << c.name;
        EXPECT_EQ(off, 0) << c.name;
        EXPECT_EQ(counted, static_cast<size_t>(chickens)) << c.name;
    }
}

}  // namespace
