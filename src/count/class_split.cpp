#include "count/class_split.hpp"

#include "detect/nms.hpp"

namespace {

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
    picked.reserve(keep.size());
    for (int k : keep) picked.push_back(&rows.detections[k]);
    ClassRows kept;
    fill_rows(picked, kept);
    rows = std::move(kept);
}
