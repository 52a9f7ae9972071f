#pragma once
// Splits one frame's detections into the ayam and talenan rows and thins each
// class with non-maximum suppression. Pure; main thread only.
#include <Eigen/Core>
#include <vector>

#include "detect/yolo_decode.hpp"

// Overlap above which two boxes of one class are the same object.
constexpr float kNmsIouThreshold = 0.45f;
// Share of the smaller of two boxes lying inside the other above which they
// are the same object too (a part of a bird boxed again).
constexpr float kInsideShare = 0.75f;

// One class's rows: box matrix (x1, y1, x2, y2), scores and centre x, row k of
// each describing the same detection.
struct ClassRows {
    Eigen::MatrixXf boxes;
    Eigen::VectorXf scores;
    std::vector<float> cx;
    std::vector<Detection> detections;  // the source detection of each row

    int size() const { return static_cast<int>(cx.size()); }
};

// Talenan is tested first, so equal class ids make every detection a talenan;
// other classes are dropped. Rows keep detector order.
void split_classes(const std::vector<Detection>& dets, int ayam_class_id, int talenan_class_id,
                   ClassRows& ayam, ClassRows& talenan);

// Keeps the rows that survive suppression (IoU, and the smaller box lying
// inside a better one), in the returned (score) order.
void suppress_rows(ClassRows& rows);
