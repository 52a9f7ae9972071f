#include "track/byte_tracker.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Pairs = std::vector<std::pair<int, int>>;

Eigen::MatrixXf boxes_of(std::initializer_list<std::array<float, 4>> rows) {
    Eigen::MatrixXf m(static_cast<Eigen::Index>(rows.size()), 4);
    Eigen::Index r = 0;
    for (const auto& b : rows) m.row(r++) << b[0], b[1], b[2], b[3];
    return m;
}

Eigen::VectorXf scores_of(std::initializer_list<float> s) {
    Eigen::VectorXf v(static_cast<Eigen::Index>(s.size()));
    Eigen::Index i = 0;
    for (float x : s) v(i++) = x;
    return v;
}

const Eigen::MatrixXf kNoBoxes(0, 4);
const Eigen::VectorXf kNoScores(0);

// Default ayam settings: high 0.5, low 0.1, match 0.8, buffer 30, min hits 3.
class ByteTrackerTest : public ::testing::Test {
  protected:
    std::shared_ptr<TrackIdCounter> ids = std::make_shared<TrackIdCounter>();
    ByteTracker tracker{0.5f, 0.1f, 0.8f, 30, 3, ids};

    // A track at `box` seen `times` times in a row; returns its id.
    int seed_track(const Eigen::MatrixXf& box, int times) {
        int id = -1;
        for (int i = 0; i < times; ++i) id = tracker.update(box, scores_of({0.9f})).det_to_id.at(0);
        return id;
    }
};

TEST(IousXyxy, ValuesAndEmptyShapes) {
    const Eigen::MatrixXf a = boxes_of({{0, 0, 10, 10}, {100, 100, 200, 200}});
    const Eigen::MatrixXf b = boxes_of({{0, 0, 10, 10}, {5, 0, 15, 10}, {300, 300, 310, 310}});
    const Eigen::MatrixXf iou = ious_xyxy(a, b);
    ASSERT_EQ(iou.rows(), 2);
    ASSERT_EQ(iou.cols(), 3);
    EXPECT_FLOAT_EQ(iou(0, 0), 1.0f);
    EXPECT_FLOAT_EQ(iou(0, 1), 50.0f / 150.0f);
    EXPECT_FLOAT_EQ(iou(0, 2), 0.0f);
    EXPECT_FLOAT_EQ(iou(1, 0), 0.0f);

    EXPECT_EQ(ious_xyxy(kNoBoxes, b).rows(), 0);
    EXPECT_EQ(ious_xyxy(kNoBoxes, b).cols(), 3);
    EXPECT_EQ(ious_xyxy(a, kNoBoxes).rows(), 2);
    EXPECT_EQ(ious_xyxy(a, kNoBoxes).cols(), 0);
}

TEST(GreedyMatch, Cases) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        Eigen::MatrixXf cost;
        float threshold;
        Pairs expected;
    };
    Eigen::MatrixXf tie(2, 2), cross(2, 2), with_nan(2, 2), wide(1, 3);
    tie << 0.1f, 0.3f, 0.1f, 0.5f;
    cross << 0.2f, 0.1f, 0.05f, 0.3f;
    with_nan << nan, 0.2f, 0.1f, nan;
    wide << 0.4f, 0.4f, 0.1f;
    const std::vector<Case> cases = {
        // (1,0) loses the tie to (0,0) on the row; (0,1) finds its row used; 0.5 is not below 0.5.
        {"tie on cost goes to the lower row", tie, 0.5f, {{0, 0}}},
        {"pairs come in ascending cost", cross, 1.0f, {{1, 0}, {0, 1}}},
        {"cost equal to threshold refused", cross, 0.2f, {{1, 0}, {0, 1}}},
        {"threshold cuts the walk", cross, 0.1f, {{1, 0}}},
        {"NaN costs never match", with_nan, 1.0f, {{1, 0}, {0, 1}}},
        {"one row takes its cheapest column", wide, 1.0f, {{0, 2}}},
        {"empty matrix", Eigen::MatrixXf(0, 3), 1.0f, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(greedy_match(c.cost, c.threshold), c.expected) << c.name;
}

TEST(KalmanBoxTracker, SeedsStateAndClampsShrinkingWidth) {
    KalmanBoxTracker t(Eigen::Vector4f(100, 50, 300, 150), 42);
    EXPECT_EQ(t.id, 42);
    EXPECT_FLOAT_EQ(t.get_cx(), 200.0f);
    EXPECT_TRUE(t.get_state().isApprox(Eigen::Vector4f(100, 50, 300, 150)));
    EXPECT_EQ(t.hits, 1);
    EXPECT_EQ(t.hit_streak, 1);

    struct Case {
        float vw, expected_vw;
    };
    // Width 200: a velocity that would take it to 0 or below is zeroed, a smaller one is kept.
    for (const Case& c : {Case{-200.0f, 0.0f}, Case{-250.0f, 0.0f}, Case{-150.0f, -150.0f}}) {
        KalmanBoxTracker trk(Eigen::Vector4f(100, 50, 300, 150), 1);
        trk.kf.x(6) = c.vw;
        trk.predict();
        EXPECT_FLOAT_EQ(trk.kf.x(6), c.expected_vw) << c.vw;
        EXPECT_FLOAT_EQ(trk.kf.x(2), 200.0f + c.expected_vw) << c.vw;
        EXPECT_EQ(trk.frames_since_update, 1);
    }
}

TEST_F(ByteTrackerTest, NewTracksTakeConsecutiveIdsInRowOrder) {
    ids->restart_after(7);
    const TrackResult r =
        tracker.update(boxes_of({{0, 0, 50, 50}, {200, 0, 250, 50}, {400, 0, 450, 50}}),
                       scores_of({0.6f, 0.9f, 0.7f}));
    EXPECT_EQ(r.det_to_id, (std::unordered_map<int, int>{{0, 8}, {1, 9}, {2, 10}}));
    EXPECT_TRUE(r.lost_cx.empty());
    EXPECT_EQ(tracker.tracked_tracks().size(), 3u);
}

TEST_F(ByteTrackerTest, ScoreBands) {
    // Each case: a track exists at the box; the next frame brings the same box with `score`.
    // High and low detections keep the track; ignored ones do not; only high ones start a track.
    struct Case {
        float score;
        bool keeps_track;
        bool starts_track_alone;
    };
    const Case cases[] = {
        {0.9f, true, true},     {0.5001f, true, true}, {0.5f, true, false},
        {0.1001f, true, false}, {0.1f, false, false},  {0.05f, false, false},
    };
    const Eigen::MatrixXf box = boxes_of({{100, 100, 200, 200}});
    for (const Case& c : cases) {
        tracker.reset();
        const int id = seed_track(box, 1);
        const TrackResult r = tracker.update(box, scores_of({c.score}));
        if (c.keeps_track) {
            ASSERT_EQ(r.det_to_id.count(0), 1u) << c.score;
            EXPECT_EQ(r.det_to_id.at(0), id) << c.score;
        } else {
            EXPECT_TRUE(r.det_to_id.empty()) << c.score;
            EXPECT_EQ(tracker.lost_tracks().size(), 1u) << c.score;
        }

        tracker.reset();
        const TrackResult alone = tracker.update(box, scores_of({c.score}));
        EXPECT_EQ(alone.det_to_id.size(), c.starts_track_alone ? 1u : 0u) << c.score;
        EXPECT_EQ(tracker.tracked_tracks().size(), c.starts_track_alone ? 1u : 0u) << c.score;
    }
}

TEST_F(ByteTrackerTest, AssociationOverlapThresholds) {
    // Track box (100,100,200,200); a detection (100,100,200,y2) overlaps it by (y2 - 100) / 100.
    struct Case {
        const char* name;
        float y2;
        float score;
        bool same_track;
    };
    const Case cases[] = {
        {"high, IoU 0.85 above match_thresh", 185, 0.9f, true},
        {"high, IoU exactly match_thresh", 180, 0.9f, false},
        {"high, IoU 0.6: second stage is for low detections", 160, 0.9f, false},
        {"low, IoU 0.6 above the fixed 0.5", 160, 0.3f, true},
        {"low, IoU exactly 0.5", 150, 0.3f, false},
    };
    for (const Case& c : cases) {
        tracker.reset();
        const int id = seed_track(boxes_of({{100, 100, 200, 200}}), 1);
        const TrackResult r =
            tracker.update(boxes_of({{100, 100, 200, c.y2}}), scores_of({c.score}));
        const bool same = r.det_to_id.count(0) && r.det_to_id.at(0) == id;
        EXPECT_EQ(same, c.same_track) << c.name;
        if (!same && c.score > 0.5f) {
            // A high detection that found no track starts its own.
            EXPECT_EQ(r.det_to_id.at(0), ids->last()) << c.name;
        }
    }
}

TEST_F(ByteTrackerTest, ConfirmedTrackReportedLostForTrackBufferUpdatesThenDropped) {
    const int id = seed_track(boxes_of({{600, 300, 700, 400}}), 3);  // hits = 3
    for (int k = 1; k <= 30; ++k) {
        const TrackResult r = tracker.update(kNoBoxes, kNoScores);
        EXPECT_TRUE(r.det_to_id.empty());
        ASSERT_EQ(r.lost_cx.count(id), 1u) << "update " << k;
        EXPECT_NEAR(r.lost_cx.at(id), 650.0f, 1e-3f);
    }
    const TrackResult r = tracker.update(kNoBoxes, kNoScores);
    EXPECT_TRUE(r.lost_cx.empty());
    EXPECT_TRUE(tracker.lost_tracks().empty());
    EXPECT_TRUE(tracker.tracked_tracks().empty());
}

TEST_F(ByteTrackerTest, LostCentreIsThePrediction) {
    // Moving 5 px per frame to the left: the lost centre moves on with the learned velocity.
    const int id = seed_track(boxes_of({{900, 300, 1000, 400}}), 1);
    for (int f = 1; f < 30; ++f) {
        const float x = 900.0f - 5.0f * f;
        const TrackResult r = tracker.update(boxes_of({{x, 300, x + 100, 400}}), scores_of({0.9f}));
        ASSERT_EQ(r.det_to_id.at(0), id) << f;
    }
    // Last centre 805; two steps later the prediction is near 795.
    tracker.update(kNoBoxes, kNoScores);
    const TrackResult r = tracker.update(kNoBoxes, kNoScores);
    ASSERT_EQ(r.lost_cx.count(id), 1u);
    EXPECT_NEAR(r.lost_cx.at(id), 795.0f, 1.5f);
}

TEST_F(ByteTrackerTest, UnconfirmedTrackNeverReportedLostButStillMatches) {
    const Eigen::MatrixXf box = boxes_of({{600, 300, 700, 400}});
    const int id = seed_track(box, 1);  // hits = 1 < min_hits
    for (int k = 0; k < 10; ++k) EXPECT_TRUE(tracker.update(kNoBoxes, kNoScores).lost_cx.empty());
    const TrackResult back = tracker.update(box, scores_of({0.9f}));
    EXPECT_EQ(back.det_to_id.at(0), id);
}

TEST_F(ByteTrackerTest, LostTrackRematchedByLowDetection) {
    const Eigen::MatrixXf box = boxes_of({{600, 300, 700, 400}});
    const int id = seed_track(box, 3);
    EXPECT_EQ(tracker.update(kNoBoxes, kNoScores).lost_cx.count(id), 1u);
    const TrackResult r = tracker.update(box, scores_of({0.3f}));
    EXPECT_EQ(r.det_to_id.at(0), id);
    EXPECT_TRUE(r.lost_cx.empty());
    EXPECT_EQ(tracker.tracked_tracks().size(), 1u);
    EXPECT_TRUE(tracker.lost_tracks().empty());
}

TEST_F(ByteTrackerTest, ResetKeepsIdCounterAndTrackersShareIt) {
    ByteTracker other(0.5f, 0.1f, 0.6f, 30, 3, ids);
    seed_track(boxes_of({{0, 0, 50, 50}, {100, 0, 150, 50}}).topRows(1), 1);
    EXPECT_EQ(other.update(boxes_of({{0, 0, 50, 50}}), scores_of({0.9f})).det_to_id.at(0), 2);
    tracker.reset();
    EXPECT_TRUE(tracker.tracked_tracks().empty());
    EXPECT_TRUE(tracker.lost_tracks().empty());
    EXPECT_EQ(seed_track(boxes_of({{0, 0, 50, 50}}), 1), 3);
}

TEST_F(ByteTrackerTest, RowsWithoutScoreAreIgnored) {
    const TrackResult r = tracker.update(
        boxes_of({{0, 0, 50, 50}, {100, 0, 150, 50}, {200, 0, 250, 50}}), scores_of({0.9f, 0.9f}));
    EXPECT_EQ(r.det_to_id.size(), 2u);
    EXPECT_EQ(r.det_to_id.count(2), 0u);
    EXPECT_TRUE(tracker.update(boxes_of({{0, 0, 50, 50}}), kNoScores).det_to_id.empty());
}

TEST_F(ByteTrackerTest, CrossingObjectsKeepTheirIds) {
    // Two boxes moving towards each other on separate rows keep their ids through the pass.
    int a = -1, b = -1;
    for (int f = 0; f < 40; ++f) {
        const float xa = 800.0f - 8.0f * f, xb = 300.0f + 8.0f * f;
        const TrackResult r =
            tracker.update(boxes_of({{xa, 100, xa + 120, 220}, {xb, 160, xb + 120, 280}}),
                           scores_of({0.9f, 0.8f}));
        if (f == 0) {
            a = r.det_to_id.at(0);
            b = r.det_to_id.at(1);
        }
        EXPECT_EQ(r.det_to_id.at(0), a) << f;
        EXPECT_EQ(r.det_to_id.at(1), b) << f;
    }
}

}  // namespace

namespace {

// Boxes of `w` pixels moving left by `speed` per update, one detection each.
Eigen::MatrixXf moving_box(float start_x, float speed, int f, float w = 70.0f, float y = 300.0f) {
    const float x = start_x - speed * static_cast<float>(f);
    return boxes_of({{x, y, x + w, y + w}});
}

TrackerSettings motion_settings() {
    TrackerSettings s;  // high 0.5, low 0.1, match 0.5, buffer 30, min hits 3
    s.confirm_window = 4;
    s.match_dist = 0.6f;
    return s;
}

TEST(ByteTrackerMotion, FastObjectKeepsOneTrack) {
    // A box that moves more than a third of its width per frame overlaps its last place by
    // IoU < 0.5: without the motion gate every frame starts a new track.
    struct Case {
        float speed;  // pixels per frame, for a 70-pixel box
        float match_dist;
        size_t ids;
    };
    const Case cases[] = {
        {10.0f, 0.0f, 1},  {26.0f, 0.0f, 20}, {26.0f, 0.6f, 1},
        {35.0f, 0.6f, 1},  {40.0f, 0.6f, 1},  {60.0f, 0.6f, 20},  // past the gate: a jump
    };
    for (const Case& c : cases) {
        TrackerSettings s = motion_settings();
        s.match_dist = c.match_dist;
        ByteTracker tracker(s);
        std::set<int> ids;
        for (int f = 0; f < 20; ++f) {
            const TrackResult r = tracker.update(moving_box(1200, c.speed, f), scores_of({0.9f}));
            ids.insert(r.det_to_id.at(0));
        }
        EXPECT_EQ(ids.size(), c.ids) << "speed " << c.speed << " dist " << c.match_dist;
    }
}

TEST(ByteTrackerMotion, NewTracksMoveWithTheBelt) {
    // Overlap alone (no motion gate): a track born with the belt's velocity is predicted where
    // the box will be, so 40 px per frame on a 70-pixel box still matches.
    ByteTracker tracker(TrackerSettings{});
    const BeltMotion belt{true, -40.0f, 0.0f};
    const int id = tracker.update(moving_box(1000, 40, 0), scores_of({0.9f}), 1.0f, belt)
                       .det_to_id.at(0);
    for (int f = 1; f < 10; ++f)
        EXPECT_EQ(tracker.update(moving_box(1000, 40, f), scores_of({0.9f}), 1.0f, belt)
                      .det_to_id.at(0),
                  id)
            << f;
}

TEST(ByteTrackerMotion, PassedOverFramesMoveThePredictionFurther) {
    // 12 px per frame, but only every 3rd frame is processed: 36 px between updates.
    ByteTracker tracker(TrackerSettings{});
    int id = -1;
    for (int f = 0; f < 4; ++f) id = tracker.update(moving_box(1000, 12, f), scores_of({0.9f})).det_to_id.at(0);
    for (int f = 6; f < 40; f += 3) {
        const TrackResult r = tracker.update(moving_box(1000, 12, f), scores_of({0.9f}), 3.0f);
        EXPECT_EQ(r.det_to_id.at(0), id) << f;
    }
}

TEST(ByteTrackerMotion, ConfirmationCountsConfidentMatchesWithinTheWindow) {
    // Pattern of updates: H high-score match, L low-score match, - missed.
    struct Case {
        const char* pattern;
        int window;
        int high_recent;  // at the last update
    };
    const Case cases[] = {
        {"HH-H", 4, 3}, {"HH-H", 3, 2}, {"HLHH", 4, 3}, {"H--H", 4, 2}, {"HHHHH", 4, 4},
    };
    for (const Case& c : cases) {
        TrackerSettings s;
        s.confirm_window = c.window;
        s.min_hits = 1;
        ByteTracker tracker(s);
        const Eigen::MatrixXf box = boxes_of({{600, 300, 700, 400}});
        TrackResult r;
        for (const char* p = c.pattern; *p; ++p) {
            if (*p == '-') {
                tracker.update(kNoBoxes, kNoScores);
            } else {
                r = tracker.update(box, scores_of({*p == 'H' ? 0.9f : 0.3f}));
            }
        }
        EXPECT_EQ(r.det_evidence.at(0).high_recent, c.high_recent) << c.pattern << " " << c.window;
    }
}

TEST(ByteTrackerMotion, LostTrackCannotTakeOverAnObjectFarFromItsPrediction) {
    ByteTracker tracker(motion_settings());
    int id = -1;
    for (int f = 0; f < 5; ++f) id = tracker.update(moving_box(1000, 10, f), scores_of({0.9f})).det_to_id.at(0);
    tracker.update(kNoBoxes, kNoScores);
    // Predicted near x = 940; a box a whole width behind is another bird.
    const TrackResult far = tracker.update(boxes_of({{1010, 300, 1080, 370}}), scores_of({0.9f}));
    EXPECT_NE(far.det_to_id.at(0), id);
    const TrackResult near = tracker.update(moving_box(1000, 10, 7), scores_of({0.9f}));
    EXPECT_EQ(near.det_to_id.at(0), id);
}

TEST(ByteTrackerMotion, BoxOverTwoTrackedObjectsStartsNoTrackButAThirdObjectDoes) {
    ByteTracker tracker(motion_settings());
    // Two touching 100-pixel birds, established.
    const auto pair = [](float x) {
        return boxes_of({{x, 300, x + 100, 400}, {x + 100, 300, x + 200, 400}});
    };
    for (int f = 0; f < 4; ++f) tracker.update(pair(800 - 5.0f * f), scores_of({0.9f, 0.9f}));
    const int last_id = tracker.ids().last();

    // A box over their joint, half over each: no new track, the two keep theirs.
    float x = 800 - 5.0f * 4;
    Eigen::MatrixXf with_bridge(3, 4);
    with_bridge << pair(x), Eigen::RowVector4f(x + 50, 300, x + 150, 400);
    TrackResult r = tracker.update(with_bridge, scores_of({0.9f, 0.9f, 0.8f}));
    EXPECT_EQ(r.det_to_id.count(2), 0u);
    EXPECT_EQ(tracker.ids().last(), last_id);

    // A tight cluster of three: the middle bird (overlapping each neighbour by a tenth) appears
    // late and still gets a track of its own.
    x -= 5.0f;
    Eigen::MatrixXf three(3, 4);
    three << boxes_of({{x, 300, x + 100, 400}, {x + 190, 300, x + 290, 400}}),
        Eigen::RowVector4f(x + 90, 300, x + 200, 400);
    tracker.reset();
    for (int f = 0; f < 4; ++f) tracker.update(three.topRows(2), scores_of({0.9f, 0.9f}));
    r = tracker.update(three, scores_of({0.9f, 0.9f, 0.9f}));
    ASSERT_EQ(r.det_to_id.count(2), 1u);
    EXPECT_GT(r.det_to_id.at(2), last_id);
}

}  // namespace

namespace {

TEST(ByteTrackerMotion, ATrackFedByABoxOverTwoOthersIsMarkedBridging) {
    // Three tracks: two touching birds and one that a box over their joint keeps alive. The
    // evidence marks that third track's detection, so no crossing is taken from it.
    ByteTracker tracker(motion_settings());
    const auto frame = [](float x, bool with_joint) {
        Eigen::MatrixXf m(with_joint ? 3 : 2, 4);
        m.row(0) << x, 300, x + 100, 400;
        m.row(1) << x + 100, 300, x + 200, 400;
        if (with_joint) m.row(2) << x + 50, 300, x + 150, 400;
        return m;
    };
    // All three are seen from the first frame on, so the joint box has a track of its own.
    TrackResult r = tracker.update(frame(800, true), scores_of({0.9f, 0.9f, 0.9f}));
    ASSERT_EQ(r.det_to_id.size(), 3u);
    for (int f = 1; f < 6; ++f)
        r = tracker.update(frame(800 - 5.0f * f, true), scores_of({0.9f, 0.9f, 0.3f}));
    ASSERT_EQ(r.det_evidence.size(), 3u);
    EXPECT_EQ(tracker.ids().last(), 3);
    EXPECT_FALSE(r.det_evidence.at(0).bridging);
    EXPECT_FALSE(r.det_evidence.at(1).bridging);
    EXPECT_TRUE(r.det_evidence.at(2).bridging);
}

}  // namespace
