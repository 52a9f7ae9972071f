/*
 * Builds small detection lists by hand, splits them by class id into two row sets and checks what
 * is left, before and after overlap suppression. split_classes fills both sets from one list, and
 * suppress_rows then works on one set in place. A set keeps centres, scores, boxes and detections
 * under the same row index, so the checks read several of them for one row.
 */
#include "count/class_split.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

Detection det(float x1, float y1, float x2, float y2, float score, int class_id) {
    Detection d;
    d.box = cv::Vec4f(x1, y1, x2, y2);
    d.score = score;
    d.class_id = class_id;
    return d;
}

TEST(ClassSplit, RoutesByClassInDetectorOrder) {
    const std::vector<Detection> dets = {
        det(0, 0, 10, 10, 0.9f, 0),   det(100, 0, 140, 10, 0.8f, 1),
        det(20, 0, 40, 10, 0.7f, 2),  // another class: dropped
        det(200, 0, 220, 10, 0.6f, 0),
    };
    ClassRows ayam, talenan;
    // A centre is the middle of x1 and x2: the last detection gives (200 + 220) / 2 = 210 as row
    // 1, because the class 2 box before it takes no row.
    split_classes(dets, 0, 1, ayam, talenan);
    ASSERT_EQ(ayam.size(), 2);
    ASSERT_EQ(talenan.size(), 1);
    EXPECT_FLOAT_EQ(ayam.cx[0], 5.0f);
    EXPECT_FLOAT_EQ(ayam.cx[1], 210.0f);
    EXPECT_FLOAT_EQ(ayam.scores(1), 0.6f);
    EXPECT_FLOAT_EQ(ayam.boxes(1, 2), 220.0f);
    EXPECT_FLOAT_EQ(talenan.cx[0], 120.0f);
    EXPECT_EQ(talenan.boxes.rows(), 1);
    EXPECT_EQ(talenan.boxes.cols(), 4);
}

TEST(ClassSplit, EqualClassIdsMakeEverythingATalenan) {
    const std::vector<Detection> dets = {det(0, 0, 10, 10, 0.9f, 0), det(50, 0, 60, 10, 0.8f, 0)};
    ClassRows ayam, talenan;
    // With both ids 0, each box matches either class; the second one wins and no box is counted
    // twice.
    split_classes(dets, 0, 0, ayam, talenan);
    EXPECT_EQ(ayam.size(), 0);
    EXPECT_EQ(ayam.boxes.rows(), 0);
    EXPECT_EQ(talenan.size(), 2);
}

TEST(ClassSplit, SuppressionKeepsTheBestOfOverlappingBoxesInScoreOrder) {
    // Rows 0 and 1 overlap with IoU 0.8; row 2 stands alone with the top score.
    const std::vector<Detection> dets = {
        det(0, 0, 100, 100, 0.6f, 0),
        det(0, 0, 100, 80, 0.7f, 0),
        det(300, 0, 400, 100, 0.9f, 0),
    };
    ClassRows ayam, talenan;
    split_classes(dets, 0, 1, ayam, talenan);
    suppress_rows(ayam);
    ASSERT_EQ(ayam.size(), 2);
    EXPECT_FLOAT_EQ(ayam.scores(0), 0.9f);
    EXPECT_FLOAT_EQ(ayam.cx[0], 350.0f);
    EXPECT_FLOAT_EQ(ayam.scores(1), 0.7f);
    // Column 3 is y2, so 80 shows that the shorter 0.7 box survived and not the 0.6 one.
    EXPECT_FLOAT_EQ(ayam.boxes(1, 3), 80.0f);
    // The detections must be reordered along with the rows, or a row would point at another box's
    // detection.
    EXPECT_EQ(ayam.detections[1].score, 0.7f);

    suppress_rows(talenan);  // empty stays empty
    EXPECT_EQ(talenan.size(), 0);
}

}  // namespace

namespace {

TEST(ClassSplit, ABoxMostlyInsideABetterOneIsThatObjectAgain) {
    // The better box is (100,100)-(200,200); the second box's IoU with it stays below the
    // suppression threshold in every case, so only its share inside decides.
    struct Case {
        const char* name;
        Detection second;
        int kept;
    };
    // IoU alone could not separate these: the larger lower box has 10000 / 32400, about 0.31, and
    // goes, while the half-inside box has 5000 / 15000, about 0.33, and stays. The share has to be
    // taken of whichever box lies inside, here the better one in the third case.
    const Case cases[] = {
        {"small box wholly inside", det(120, 120, 170, 170, 0.8f, 0), 1},
        {"inner part, 4/5 inside", det(150, 110, 210, 160, 0.8f, 0), 1},
        {"better box inside a larger lower one", det(60, 60, 240, 240, 0.8f, 0), 1},
        {"touching neighbour, 6 % overlap", det(194, 100, 294, 200, 0.8f, 0), 2},
        {"box over the joint, half inside", det(150, 100, 250, 200, 0.8f, 0), 2},
    };
    for (const Case& c : cases) {
        const std::vector<Detection> dets = {det(100, 100, 200, 200, 0.9f, 0), c.second};
        ClassRows ayam, talenan;
        split_classes(dets, 0, 1, ayam, talenan);
        suppress_rows(ayam);
        ASSERT_EQ(ayam.size(), c.kept) << c.name;
        EXPECT_FLOAT_EQ(ayam.scores(0), 0.9f) << c.name;
    }
}

}  // namespace
