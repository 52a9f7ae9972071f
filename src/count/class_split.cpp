/*
 * Sorts a frame's detections by class into parallel row arrays, then thins one class at a time.
 * Both steps gather pointers to the chosen detections and pass them to one routine that rebuilds
 * all the arrays together, so row k stays the same detection in each. Suppression compares boxes
 * without looking at class, so the split has to come first.
 */
#include "count/class_split.hpp"

#include <algorithm>

#include "detect/nms.hpp"

namespace {

// Clears rows.detections before reading picked, so the pointers must lead elsewhere.
void fill_rows(const std::vector<const Detection*>& picked, ClassRows& rows) {
    const int n = static_cast<int>(picked.size());
    rows.boxes.resize(n, 4);
    rows.scores.resize(n);
    rows.cx.resize(n);
    rows.detections.clear();
    rows.detections.reserve(n);
    for (int r = 0; r < n; ++r) {
        const Detection& d = *picked[r];
        for (int c = 0; c < 4; ++c) rows.boxes(r, c) = d.box[c];
        rows.scores(r) = d.score;
        rows.cx[r] = (d.box[0] + d.box[2]) / 2.0f;
        rows.detections.push_back(d);
    }
}

// Birds on a belt lie side by side, never one on top of another: of two boxes
// of which the smaller lies mostly inside the other, the lower-scored is a part
// of the same object boxed again, whatever their IoU.
bool inside_a_kept_box(const Eigen::MatrixXf& b, int row, const std::vector<int>& kept) {
    const float x1 = b(row, 0), y1 = b(row, 1), x2 = b(row, 2), y2 = b(row, 3);
    const float area = (x2 - x1) * (y2 - y1);
    for (int k : kept) {
        const float iw = std::max(0.0f, std::min(x2, b(k, 2)) - std::max(x1, b(k, 0)));
        const float ih = std::max(0.0f, std::min(y2, b(k, 3)) - std::max(y1, b(k, 1)));
        const float smaller = std::min(area, (b(k, 2) - b(k, 0)) * (b(k, 3) - b(k, 1)));
        // A 40x50 box wholly inside a 100x100 one has IoU 0.2 and passes NMS, but its overlap of
        // 2000 exceeds 0.75 * 2000 = 1500. Without the zero test an empty box would match any kept
        // one, as 0 >= 0 holds.
        if (smaller > 0.0f && iw * ih >= kInsideShare * smaller) return true;
    }
    return false;
}

}  // namespace

void split_classes(const std::vector<Detection>& dets, int ayam_class_id, int talenan_class_id,
                   ClassRows& ayam, ClassRows& talenan) {
    std::vector<const Detection*> ayam_picked;
    std::vector<const Detection*> talenan_picked;
    for (const Detection& d : dets) {
        if (d.class_id == talenan_class_id)
            talenan_picked.push_back(&d);
        else if (d.class_id == ayam_class_id)
            ayam_picked.push_back(&d);
    }
    fill_rows(ayam_picked, ayam);
    fill_rows(talenan_picked, talenan);
}

void suppress_rows(ClassRows& rows) {
    if (rows.size() == 0) return;
    const std::vector<int> keep = nms(rows.boxes, rows.scores, kNmsIouThreshold);
    std::vector<const Detection*> picked;
    std::vector<int> kept_rows;
    picked.reserve(keep.size());
    for (int k : keep) {
        // Compares with kept rows only, so a box dropped here cannot drop a later one.
        if (inside_a_kept_box(rows.boxes, k, kept_rows)) continue;
        kept_rows.push_back(k);
        picked.push_back(&rows.detections[k]);
    }
    // picked still points into rows.detections, so the survivors are copied out before rows is
    // replaced.
    ClassRows kept;
    fill_rows(picked, kept);
    rows = std::move(kept);
}
