/*
 * Checks nms against hand-worked boxes. The table test turns plain float lists into Eigen
 * matrices, calls nms and compares the returned row indices, order included, with the expected
 * ones. Two further tests cover a dense cluster beside a distant box, and a box matrix with fewer
 * rows than there are scores. Nothing is shared between the tests.
 */
#include <gtest/gtest.h>

#include <vector>

#include "detect/nms.hpp"

namespace {

struct NmsCase {
    const char* name;
    std::vector<std::vector<float>> boxes;
    std::vector<float> scores;
    float thr;
    // Row indices from the highest score down; the right set in another order fails too.
    std::vector<int> expected;
};

// The column count is fixed at 4 rather than read from the first row, so an empty list still gives
// a 0 by 4 matrix. Every row must hold at least four values.
Eigen::MatrixXf to_matrix(const std::vector<std::vector<float>>& rows) {
    Eigen::MatrixXf m(static_cast<int>(rows.size()), 4);
    for (size_t r = 0; r < rows.size(); ++r)
        for (int c = 0; c < 4; ++c) m(static_cast<int>(r), c) = rows[r][static_cast<size_t>(c)];
    return m;
}

TEST(Nms, Table) {
    // [0,0,9,10] vs [0,0,20,10]: intersection 90, union 200, IoU 0.45 exactly in float.
    const std::vector<NmsCase> cases = {
        {"empty", {}, {}, 0.45f, {}},
        {"one box", {{0, 0, 10, 10}}, {0.5f}, 0.45f, {0}},
        {"identical boxes keep the better",
         {{0, 0, 10, 10}, {0, 0, 10, 10}},
         {0.8f, 0.9f},
         0.45f,
         {1}},
        {"IoU exactly at the threshold is suppressed",
         {{0, 0, 9, 10}, {0, 0, 20, 10}},
         {0.9f, 0.8f},
         0.45f,
         {0}},
        {"IoU just under the threshold survives",
         {{0, 0, 9, 10}, {0, 0, 20, 10}},
         {0.9f, 0.8f},
         0.4501f,
         {0, 1}},
        {"disjoint boxes, best first",
         {{0, 0, 1, 1}, {5, 5, 6, 6}, {10, 10, 11, 11}},
         {0.2f, 0.9f, 0.5f},
         0.45f,
         {1, 2, 0}},
        {"zero-area boxes never suppress",
         {{5, 0, 5, 10}, {5, 0, 5, 10}, {0, 0, 10, 10}},
         {0.9f, 0.8f, 0.7f},
         0.45f,
         {0, 1, 2}},
        {"touching edges do not overlap",
         {{0, 0, 10, 10}, {10, 0, 20, 10}},
         {0.6f, 0.7f},
         0.01f,
         {1, 0}},
        // 1 suppresses 0 (IoU 0.82); 2 overlaps 1 by 0.43 and survives, although 0, gone,
        // would have suppressed it (0.54).
        {"suppressed boxes suppress nothing",
         {{0, 0, 10, 10}, {-1, 0, 9, 10}, {3, 0, 13, 10}},
         {0.8f, 0.9f, 0.7f},
         0.45f,
         {1, 2}},
    };
    for (const auto& c : cases) {
        Eigen::MatrixXf b = to_matrix(c.boxes);
        Eigen::VectorXf s(static_cast<int>(c.scores.size()));
        for (size_t i = 0; i < c.scores.size(); ++i) s(static_cast<int>(i)) = c.scores[i];
        // Taken before the call, so the comparison after it shows whether nms changed the caller's
        // boxes.
        const Eigen::MatrixXf b0 = b;
        EXPECT_EQ(nms(b, s, c.thr), c.expected) << c.name;
        EXPECT_TRUE(b0 == b) << c.name;
    }
}

TEST(Nms, ManyOverlappingBoxesCollapseToTheBest) {
    // A cluster of shifted copies around one object plus a far box: one survivor per place.
    Eigen::MatrixXf b(21, 4);
    Eigen::VectorXf s(21);
    for (int i = 0; i < 20; ++i) {
        // Neighbours shift by half a pixel. Box 17 and the farthest, box 0, are 8.5 apart: 91.5 /
        // 108.5 of the width gives IoU 0.84, well over 0.45.
        b.row(i) << 100.0f + i * 0.5f, 100.0f, 200.0f + i * 0.5f, 180.0f;
        // 7 and 20 share no factor, so the remainder takes each value from 0 to 19 once: scores
        // run from 0.50 to 0.69 without a tie.
        s(i) = 0.5f + 0.01f * static_cast<float>((i * 7) % 20);
    }
    b.row(20) << 500, 500, 540, 560;
    s(20) = 0.31f;
    const std::vector<int> keep = nms(b, s, 0.45f);
    ASSERT_EQ(keep.size(), 2u);
    EXPECT_EQ(keep[0], 17);  // (17 * 7) % 20 == 19: the highest score
    EXPECT_EQ(keep[1], 20);
}

TEST(Nms, FewerBoxRowsThanScoresIsRejected) {
    Eigen::MatrixXf b(1, 4);
    b << 0, 0, 1, 1;
    Eigen::VectorXf s(2);
    s << 0.9f, 0.8f;
    // Score 1 has no box row to go with it. The whole call gives nothing, not even box 0, which
    // does have one.
    EXPECT_TRUE(nms(b, s, 0.45f).empty());
}

}  // namespace
