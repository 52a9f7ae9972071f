/*
 * Picks boxes greedily by score: row indices are sorted best first, the front one is kept, and
 * candidates that overlap it too much are filtered out before the next round.
 */
#include "detect/nms.hpp"

#include <algorithm>
#include <numeric>

namespace {

float iou(const Eigen::MatrixXf& b, int i, int j) {
    const float ix1 = std::max(b(i, 0), b(j, 0));
    const float iy1 = std::max(b(i, 1), b(j, 1));
    const float ix2 = std::min(b(i, 2), b(j, 2));
    const float iy2 = std::min(b(i, 3), b(j, 3));
    // Clamping each side at zero matters for boxes apart on both axes, where two negative sides
    // would multiply to a positive area. Boxes 0,0,10,10 and 5,0,15,10 share 50 of 150, so their
    // IoU is about 0.33.
    const float inter = std::max(0.0f, ix2 - ix1) * std::max(0.0f, iy2 - iy1);
    const float area_i = (b(i, 2) - b(i, 0)) * (b(i, 3) - b(i, 1));
    const float area_j = (b(j, 2) - b(j, 0)) * (b(j, 3) - b(j, 1));
    // The tiny constant keeps two zero-area boxes from dividing by zero.
    return inter / (area_i + area_j - inter + 1e-16f);
}

}  // namespace

std::vector<int> nms(const Eigen::MatrixXf& boxes, const Eigen::VectorXf& scores,
                     float iou_threshold) {
    const int n = static_cast<int>(scores.size());
    std::vector<int> keep;
    // A matrix with fewer rows than scores would be read past its end.
    if (n == 0 || boxes.rows() < n || boxes.cols() < 4) return keep;
    std::vector<int> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return scores(a) > scores(b); });
    std::vector<int> rest;
    rest.reserve(order.size());
    while (!order.empty()) {
        const int i = order.front();
        keep.push_back(i);
        if (order.size() == 1) break;
        rest.clear();
        for (size_t k = 1; k < order.size(); ++k) {
            if (iou(boxes, i, order[k]) < iou_threshold) rest.push_back(order[k]);
        }
        // The filter preserves order, so the front is again the best score left; swapping reuses
        // both buffers.
        order.swap(rest);
    }
    return keep;
}
