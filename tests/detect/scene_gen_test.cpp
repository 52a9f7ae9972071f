/*
 * Tests the synthetic scenes and the rule that says in which frame an object crosses the counting
 * line. The rule is first checked on short hand-written tracks. It is then applied to tracks
 * gathered from the boxes of a fully rendered clip, so the second test leans on the first.
 * Repeatability is checked by rendering from two scenes with equal settings.
 */
#include <gtest/gtest.h>

#include <vector>

#include "scene_gen.hpp"

namespace {

// The line is at 640 and objects must move left over it. With 700, 660, 620 the step from 660 to
// 620 passes it, so the answer is 2, the index of the later frame. -1 stands for no crossing.
TEST(SceneGen, CrossingFrameRule) {
    struct Case {
        const char* name;
        std::vector<float> cx;
        std::vector<bool> visible;
        int expected;
    };
    const std::vector<Case> cases = {
        {"passes the line", {700, 660, 620, 580}, {true, true, true, true}, 2},
        {"lands exactly on the line", {700, 640, 600}, {true, true, true}, 1},
        {"starts on the line", {640, 600}, {true, true}, -1},
        {"starts left of it", {600, 560}, {true, true}, -1},
        {"moves the wrong way", {600, 700}, {true, true}, -1},
        {"gap in visibility hides the step", {700, 650, 600}, {true, false, true}, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(crossing_frame(c.cx, c.visible, 640), c.expected) << c.name;
}

TEST(SceneGen, ClipIsDeterministicAndEveryObjectCrossesOnce) {
    SceneConfig cfg;
    cfg.width = 640;
    cfg.height = 360;
    cfg.seed = 99;
    cfg.chickens = 7;
    cfg.boards = 2;
    Scene a(cfg), b(cfg);
    ASSERT_EQ(a.object_count(), 9);
    ASSERT_EQ(a.frame_count(), b.frame_count());
    // Chickens in groups, each group but the last closed by a board.
    std::vector<int> classes;
    for (int i = 0; i < a.object_count(); ++i) classes.push_back(a.object_class(i));
    EXPECT_EQ(classes, (std::vector<int>{0, 0, 1, 0, 0, 0, 1, 0, 0}));

    const float line = 320;
    // Frames without a box keep cx 0, which would read as left of the line, so vis must go along
    // with cx.
    std::vector<std::vector<float>> cx(9, std::vector<float>(a.frame_count()));
    std::vector<std::vector<bool>> vis(9, std::vector<bool>(a.frame_count(), false));
    cv::Mat fa, fb;
    std::vector<SceneBox> ba, bb;
    for (int f = 0; f < a.frame_count(); ++f) {
        a.render(f, fa, ba);
        // Scene b renders only every tenth frame while a renders them all, so equal pixels also
        // show that a frame does not depend on those rendered before it.
        if (f % 10 == 0) {
            b.render(f, fb, bb);
            ASSERT_EQ(cv::norm(fa, fb, cv::NORM_INF), 0) << f;
            ASSERT_EQ(ba.size(), bb.size()) << f;
        }
        ASSERT_EQ(fa.size(), cv::Size(640, 360));
        for (const auto& box : ba) {
            EXPECT_GE(box.x1, 0);
            EXPECT_LE(box.x2, 640);
            EXPECT_LT(box.x1, box.x2);
            EXPECT_LT(box.y1, box.y2);
            cx[box.object_id][f] = box.cx();
            vis[box.object_id][f] = true;
        }
    }
    // Starting at 0 makes the strict comparison reject -1 for the first object too, so one that
    // never crosses fails here.
    int last = 0;
    for (int i = 0; i < 9; ++i) {
        const int c = crossing_frame(cx[i], vis[i], line);
        EXPECT_GT(c, last) << "objects cross in belt order: " << i;
        last = c;
    }
    // The clip ends with an empty belt.
    a.render(a.frame_count() - 1, fa, ba);
    EXPECT_TRUE(ba.empty());
}

TEST(SceneGen, DifferentSeedsGiveDifferentScenes) {
    cv::Mat a, b;
    std::vector<SceneBox> ba, bb;
    render_training_frame(1, 320, 180, a, ba);
    render_training_frame(2, 320, 180, b, bb);
    EXPECT_GT(cv::norm(a, b, cv::NORM_L1), 0);
}

}  // namespace
