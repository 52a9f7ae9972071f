// The figures a model is gated on, on boxes small enough to work out by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eval_metrics.hpp"

namespace {

// Feeds evaluate_detections small sets of labelled and detected boxes and compares precision,
// recall, AP and the confusion matrix with figures worked out by hand. Boxes come from box, and
// found turns a label into a detection, so a match has IoU 1 unless a test gives other corners.
// Two tests check the matching geometry with box_iou first. The last test covers
// parse_yolo_labels, which turns label text into the same EvalBox type.
EvalBox box(float x1, float y1, float x2, float y2, int cls = 0, float score = 1.0f) {
    EvalBox b;
    b.x1 = x1;
    b.y1 = y1;
    b.x2 = x2;
    b.y2 = y2;
    b.class_id = cls;
    b.score = score;
    return b;
}

// The same box as a detection of `cls` with `score`.
EvalBox found(const EvalBox& b, float score, int cls = -1) {
    EvalBox d = b;
    d.score = score;
    // The default of -1 keeps the label's class; 0 is a real class, so it cannot serve as the mark
    // for "not given".
    if (cls >= 0) d.class_id = cls;
    return d;
}

// Squares of 100 pixels with gaps of 100 between them. No two overlap, so a detection of one can
// never count for another.
const EvalBox kA = box(0, 0, 100, 100);
const EvalBox kB = box(200, 0, 300, 100);
const EvalBox kC = box(400, 0, 500, 100);
const EvalBox kNowhere = box(600, 300, 700, 400);  // covers no labelled box

}  // namespace

// Two classes over two images, so the figures have to be gathered across images and kept apart by
// class.
TEST(EvalMetrics, APerfectDetectorScoresOneOnEveryClassAndThreshold) {
    std::vector<EvalImage> images(2);
    images[0].truth = {kA, box(200, 0, 300, 100, 1)};
    images[0].detections = {found(images[0].truth[0], 0.9f), found(images[0].truth[1], 0.8f)};
    images[1].truth = {kC};
    images[1].detections = {found(kC, 0.7f)};
    const EvalResult r = evaluate_detections(images, 2, 0.25f);
    ASSERT_EQ(r.classes.size(), 2u);
    for (const ClassMetrics& m : r.classes) {
        EXPECT_DOUBLE_EQ(m.ap50, 1.0) << m.class_id;
        EXPECT_DOUBLE_EQ(m.ap50_95, 1.0) << m.class_id;
        EXPECT_DOUBLE_EQ(m.precision, 1.0) << m.class_id;
        EXPECT_DOUBLE_EQ(m.recall, 1.0) << m.class_id;
    }
    // Class 0 has kA in the first image and kC in the second.
    EXPECT_EQ(r.classes[0].labels, 2);
    EXPECT_EQ(r.classes[1].labels, 1);
    // Rows are the labelled class and columns the detected one, with background as the last of
    // each; two classes therefore give a 3 by 3 matrix.
    const std::vector<std::vector<int>> diagonal = {{2, 0, 0}, {0, 1, 0}, {0, 0, 0}};
    EXPECT_EQ(r.confusion, diagonal);
}

// One class, one image: what misses, phantoms, duplicates and the order of scores do to the
// figures at conf 0.25.
TEST(EvalMetrics, MissesPhantomsAndDuplicatesMoveTheRightFigures) {
    struct Case {
        const char* name;
        std::vector<EvalBox> truth;
        std::vector<EvalBox> detections;
        double precision, recall, ap50;
        int missed, phantoms;  // confusion [class][background] and [background][class]
    };
    // A phantom above the hit makes precision 1/2 when recall reaches 1, so AP is 0.5; below the
    // hit, precision is already 1 there and AP stays 1. The second box on kA finds its label taken
    // and counts as a phantom, so kB is still missed: 1 of 2 right, 1 of 2 found. The hit at 0.1
    // lies under 0.25 and is left out of precision, recall and the matrix, but AP takes detections
    // of every score.
    const std::vector<Case> cases = {
        {"one of two missed halves recall", {kA, kB}, {found(kA, 0.9f)}, 1.0, 0.5, 0.5, 1, 0},
        {"a phantom below the hit lowers precision only",
         {kA},
         {found(kA, 0.9f), found(kNowhere, 0.5f)},
         0.5, 1.0, 1.0, 0, 1},
        {"a phantom above the hit lowers AP too",
         {kA},
         {found(kNowhere, 0.9f), found(kA, 0.5f)},
         0.5, 1.0, 0.5, 0, 1},
        {"a second box on one bird is a phantom, not a second hit",
         {kA, kB},
         {found(kA, 0.9f), found(kA, 0.8f)},
         0.5, 0.5, 0.5, 1, 1},
        {"a hit below the threshold counts for AP, not for recall",
         {kA},
         {found(kA, 0.1f)},
         0.0, 0.0, 1.0, 1, 0},
        {"nothing found", {kA}, {}, 0.0, 0.0, 0.0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<EvalImage> images(1);
        images[0].truth = c.truth;
        images[0].detections = c.detections;
        const EvalResult r = evaluate_detections(images, 1, 0.25f);
        ASSERT_EQ(r.classes.size(), 1u);
        const ClassMetrics& m = r.classes[0];
        EXPECT_DOUBLE_EQ(m.precision, c.precision);
        EXPECT_DOUBLE_EQ(m.recall, c.recall);
        EXPECT_NEAR(m.ap50, c.ap50, 1e-9);
        // With one class, index 1 is the background.
        EXPECT_EQ(r.confusion[0][1], c.missed);
        EXPECT_EQ(r.confusion[1][0], c.phantoms);
    }
}

// The matrix pairs boxes across classes, while precision and recall are still kept per class: the
// wrong box costs class 0 its recall and class 1 half its precision.
TEST(EvalMetrics, ABoxOfTheWrongClassIsAConfusionNotAMissAndAPhantom) {
    std::vector<EvalImage> images(1);
    images[0].truth = {kA, box(200, 0, 300, 100, 1)};
    // The chicken is called a board; the board is found right.
    images[0].detections = {found(kA, 0.9f, 1), found(images[0].truth[1], 0.8f)};
    const EvalResult r = evaluate_detections(images, 2, 0.25f);
    // The mistaken box sits in row 0, column 1; the background row and column stay zero.
    const std::vector<std::vector<int>> expected = {{0, 1, 0}, {0, 1, 0}, {0, 0, 0}};
    EXPECT_EQ(r.confusion, expected);
    EXPECT_DOUBLE_EQ(r.classes[0].recall, 0.0);
    EXPECT_DOUBLE_EQ(r.classes[1].precision, 0.5);
    EXPECT_DOUBLE_EQ(r.classes[1].recall, 1.0);
}

// A detection as tall as the labelled box and h of its height: IoU h/100 exactly.
TEST(EvalMetrics, TheIouThresholdsAreInclusiveAndAveragedOverTen) {
    struct Case {
        float h;
        double ap50, ap50_95;
    };
    // The ten thresholds run from 0.50 to 0.95 in steps of 0.05. IoU 0.74 passes 0.50 to 0.70,
    // five of ten, giving 0.5; 0.75 passes a sixth, giving 0.6. IoU 0.50 must pass the first, or
    // ap50 would be 0.
    const std::vector<Case> cases = {
        {49, 0.0, 0.0},  {50, 1.0, 0.1}, {51, 1.0, 0.1},
        {74, 1.0, 0.5},  {75, 1.0, 0.6}, {100, 1.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("IoU " + std::to_string(c.h / 100));
        std::vector<EvalImage> images(1);
        images[0].truth = {kA};
        images[0].detections = {box(0, 0, 100, c.h, 0, 0.9f)};
        ASSERT_NEAR(box_iou(kA, images[0].detections[0]), c.h / 100, 1e-6);
        const EvalResult r = evaluate_detections(images, 1, 0.25f);
        EXPECT_NEAR(r.classes[0].ap50, c.ap50, 1e-9);
        EXPECT_NEAR(r.classes[0].ap50_95, c.ap50_95, 1e-9);
        // The confusion matrix uses the same inclusive limit of 0.5 as ap50.
        EXPECT_EQ(r.confusion[0][0], c.ap50 > 0 ? 1 : 0);
    }
}

// Overlap of the first detection is 70/130 = 0.54 with left and 90/110 = 0.82 with right. If it
// took left, the second detection would have only right to match, at 60/140 = 0.43, and both
// precision and recall would fall to 0.5.
TEST(EvalMetrics, ADetectionTakesTheBirdItOverlapsMostNotTheFirstItOverlapsEnough) {
    // Two birds lying against each other; the first detection covers both well enough, the
    // right one better; the second is the left one exactly, and not enough of the right one.
    const EvalBox left = box(0, 0, 100, 100), right = box(40, 0, 140, 100);
    std::vector<EvalImage> images(1);
    images[0].truth = {left, right};
    images[0].detections = {box(30, 0, 130, 100, 0, 0.9f), found(left, 0.8f)};
    // These three assertions keep the setup honest: if the boxes are changed so that the choice no
    // longer matters, the test stops here.
    ASSERT_GE(box_iou(images[0].detections[0], left), 0.5f);
    ASSERT_LT(box_iou(left, right), 0.5f);
    ASSERT_GT(box_iou(images[0].detections[0], right), box_iou(images[0].detections[0], left));
    const EvalResult r = evaluate_detections(images, 1, 0.25f);
    EXPECT_DOUBLE_EQ(r.classes[0].precision, 1.0);
    EXPECT_DOUBLE_EQ(r.classes[0].recall, 1.0);
}

TEST(EvalMetrics, PrecisionIsReadAtItsBestLaterHeightAllPoints) {
    // Hit, phantom, hit, hit over three birds: raw precision 1, 1/2, 2/3, 3/4 at recall 1/3,
    // 1/3, 2/3, 1. The envelope is 1, 3/4, 3/4: AP = (1 + 3/4 + 3/4) / 3.
    std::vector<EvalImage> images(1);
    images[0].truth = {kA, kB, kC};
    images[0].detections = {found(kA, 0.9f), found(kNowhere, 0.8f), found(kB, 0.7f),
                            found(kC, 0.6f)};
    const EvalResult r = evaluate_detections(images, 1, 0.25f);
    EXPECT_NEAR(r.classes[0].ap50, 2.5 / 3, 1e-9);
    // The curve has one point per detection in order of score. Point 1 is the phantom, whose raw
    // precision of 1/2 is stored as the envelope's 3/4.
    ASSERT_EQ(r.classes[0].curve50.size(), 4u);
    EXPECT_NEAR(r.classes[0].curve50[1].precision, 0.75, 1e-9);
    EXPECT_NEAR(r.classes[0].curve50[3].recall, 1.0, 1e-9);
}

// A label line is class, centre x, centre y, width and height, the last four as fractions of the
// image size.
TEST(EvalMetrics, YoloLabelLinesBecomePixelBoxesAndDamageIsRefused) {
    std::vector<EvalBox> boxes;
    std::string why;
    // The image is 200 by 100, so the first line has its centre at (100, 25) and size 100 by 50,
    // giving 50, 0, 150, 50. The blank line and the carriage return must not produce a box or an
    // error.
    ASSERT_TRUE(parse_yolo_labels("0 0.5 0.25 0.5 0.5\n\n1 0.1 0.9 0.2 0.2\r\n", 200, 100,
                                  boxes, why))
        << why;
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_FLOAT_EQ(boxes[0].x1, 50);
    EXPECT_FLOAT_EQ(boxes[0].x2, 150);
    EXPECT_FLOAT_EQ(boxes[0].y1, 0);
    EXPECT_FLOAT_EQ(boxes[0].y2, 50);
    EXPECT_EQ(boxes[1].class_id, 1);
    // Centre 90 plus half of 20; the fractions are not exact in binary, hence the tolerance.
    EXPECT_NEAR(boxes[1].y2, 100, 1e-4);

    // In turn: too few values, too many, a negative class, a fractional class, a word for a class,
    // zero width, and a height above 1.
    for (const char* bad : {"0 0.5 0.5 0.2", "0 0.5 0.5 0.2 0.2 0.9", "-1 0.5 0.5 0.2 0.2",
                            "0.5 0.5 0.5 0.2 0.2", "a 0.5 0.5 0.2 0.2", "0 0.5 0.5 0 0.2",
                            "0 0.5 0.5 0.2 1.5"}) {
        std::vector<EvalBox> out;
        // A good line comes first, so the message must give the number of the damaged line, not
        // just the first.
        EXPECT_FALSE(parse_yolo_labels(std::string("0 0.5 0.5 0.1 0.1\n") + bad, 10, 10, out, why))
            << bad;
        EXPECT_NE(why.find("line 2"), std::string::npos) << why;
    }
}
