#pragma once
// Greedy non-maximum suppression over one class's boxes. Pure function, any thread.
#include <vector>

#include <Eigen/Core>

// boxes: N x 4 rows of x1, y1, x2, y2; scores: N entries (N is taken from scores; boxes must
// have as many rows). Returns the kept rows, best score first. A box whose IoU with a kept
// box is at or above iou_threshold is dropped.
std::vector<int> nms(const Eigen::MatrixXf& boxes, const Eigen::VectorXf& scores,
                     float iou_threshold);
