#include "eval_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace {

// Thresholds are compared with a hair of slack so that an IoU the label format rounds to
// exactly 0.55 is not lost to 0.05 * 11 not being exact in binary.
constexpr double kIouSlack = 1e-6;

// Indices of the image's detections of `cls` (any class when cls < 0) at or above `conf`,
// in falling score order; equal scores keep their order.
std::vector<size_t> ranked(const EvalImage& img, int cls, float conf) {
    std::vector<size_t> idx;
    for (size_t i = 0; i < img.detections.size(); ++i) {
        const EvalBox& d = img.detections[i];
        if ((cls < 0 || d.class_id == cls) && d.score >= conf) idx.push_back(i);
    }
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
        return img.detections[a].score > img.detections[b].score;
    });
    return idx;
}

// The unmatched labelled box of `cls` (any but `not_cls` when cls < 0) that `d` overlaps most,
// when that overlap reaches `iou_min`; -1 otherwise.
int best_truth(const EvalImage& img, const EvalBox& d, int cls, int not_cls,
               const std::vector<char>& taken, double iou_min) {
    int best = -1;
    double best_iou = 0;
    for (size_t t = 0; t < img.truth.size(); ++t) {
        const EvalBox& g = img.truth[t];
        if (taken[t]) continue;
        if (cls >= 0 ? g.class_id != cls : g.class_id == not_cls) continue;
        const double iou = box_iou(d, g);
        if (iou + kIouSlack >= iou_min && iou > best_iou) {
            best = static_cast<int>(t);
            best_iou = iou;
        }
    }
    return best;
}

struct Scored {
    float score;
    bool hit;
};

}  // namespace

float box_iou(const EvalBox& a, const EvalBox& b) {
    const float iw = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
    const float ih = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
    if (iw <= 0 || ih <= 0) return 0.0f;
    const float inter = iw * ih;
    const float uni = (a.x2 - a.x1) * (a.y2 - a.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - inter;
    return uni > 0 ? inter / uni : 0.0f;
}

bool parse_yolo_labels(const std::string& text, int width, int height, std::vector<EvalBox>& boxes,
                       std::string& why) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::istringstream ls(line);
        double cls = 0, cx = 0, cy = 0, w = 0, h = 0;
        std::string rest;
        if (!(ls >> cls >> cx >> cy >> w >> h) || (ls >> rest) || cls < 0 ||
            cls != std::floor(cls) || !(w > 0 && w <= 1) || !(h > 0 && h <= 1) ||
            !std::isfinite(cx) || !std::isfinite(cy)) {
            why = "line " + std::to_string(number) + " is not \"class cx cy w h\": " + line;
            return false;
        }
        EvalBox b;
        b.class_id = static_cast<int>(cls);
        b.x1 = static_cast<float>((cx - w / 2) * width);
        b.x2 = static_cast<float>((cx + w / 2) * width);
        b.y1 = static_cast<float>((cy - h / 2) * height);
        b.y2 = static_cast<float>((cy + h / 2) * height);
        boxes.push_back(b);
    }
    return true;
}

double average_precision(const std::vector<double>& recall, const std::vector<double>& precision,
                         std::vector<PrPoint>* curve) {
    const size_t n = recall.size();
    std::vector<double> r(n + 2), p(n + 2);
    r[0] = 0;
    p[0] = 0;
    for (size_t i = 0; i < n; ++i) {
        r[i + 1] = recall[i];
        p[i + 1] = precision[i];
    }
    r[n + 1] = n ? std::max(1.0, recall.back()) : 1.0;
    p[n + 1] = 0;
    // The best precision reachable at this recall or beyond: a curve that rises again after a
    // dip is read at its later height, so one unlucky order of equal scores does not count.
    for (size_t i = n + 1; i-- > 0;) p[i] = std::max(p[i], p[i + 1]);
    double ap = 0;
    for (size_t i = 0; i + 1 < r.size(); ++i) ap += (r[i + 1] - r[i]) * p[i + 1];
    if (curve) {
        curve->clear();
        for (size_t i = 1; i <= n; ++i) curve->push_back({r[i], p[i]});
    }
    return ap;
}

EvalResult evaluate_detections(const std::vector<EvalImage>& images, int class_count, float conf) {
    EvalResult out;
    const int bg = class_count;
    out.confusion.assign(static_cast<size_t>(class_count + 1),
                         std::vector<int>(static_cast<size_t>(class_count + 1), 0));
    for (int c = 0; c < class_count; ++c) {
        ClassMetrics m;
        m.class_id = c;
        for (const EvalImage& img : images)
            for (const EvalBox& g : img.truth) m.labels += g.class_id == c;
        double ap_sum = 0;
        for (int k = 0; k < 10; ++k) {
            const double iou_min = (50 + 5 * k) / 100.0;
            std::vector<Scored> scored;
            for (const EvalImage& img : images) {
                std::vector<char> taken(img.truth.size(), 0);
                for (size_t i : ranked(img, c, -INFINITY)) {
                    const EvalBox& d = img.detections[i];
                    const int t = best_truth(img, d, c, -1, taken, iou_min);
                    if (t >= 0) taken[static_cast<size_t>(t)] = 1;
                    scored.push_back({d.score, t >= 0});
                }
            }
            std::stable_sort(scored.begin(), scored.end(),
                             [](const Scored& a, const Scored& b) { return a.score > b.score; });
            std::vector<double> recall, precision;
            int tp = 0;
            for (size_t i = 0; i < scored.size(); ++i) {
                tp += scored[i].hit;
                recall.push_back(m.labels ? static_cast<double>(tp) / m.labels : 0.0);
                precision.push_back(static_cast<double>(tp) / static_cast<double>(i + 1));
            }
            const double ap =
                m.labels ? average_precision(recall, precision, k == 0 ? &m.curve50 : nullptr)
                         : 0.0;
            if (k == 0) m.ap50 = ap;
            ap_sum += ap;
        }
        m.ap50_95 = ap_sum / 10;
        out.classes.push_back(m);
    }

    // At the threshold and IoU 0.5: first each detection against its own class, exactly as
    // the AP matches them (so the diagonal is the true positives), then what is left against
    // the other classes, so that a box of the wrong class is a confusion and not both a miss
    // and a phantom.
    for (const EvalImage& img : images) {
        std::vector<char> taken(img.truth.size(), 0);
        const std::vector<size_t> dets = ranked(img, -1, conf);
        std::vector<char> used(img.detections.size(), 0);
        for (int c = 0; c < class_count; ++c) {
            for (size_t i : ranked(img, c, conf)) {
                const int t = best_truth(img, img.detections[i], c, -1, taken, 0.5);
                if (t < 0) continue;
                taken[static_cast<size_t>(t)] = used[i] = 1;
                ++out.confusion[static_cast<size_t>(c)][static_cast<size_t>(c)];
            }
        }
        for (size_t i : dets) {
            const EvalBox& d = img.detections[i];
            if (used[i] || d.class_id < 0 || d.class_id >= class_count) continue;
            const int t = best_truth(img, d, -1, d.class_id, taken, 0.5);
            int row = bg;
            if (t >= 0) {
                const int tc = img.truth[static_cast<size_t>(t)].class_id;
                if (tc >= 0 && tc < class_count) {
                    taken[static_cast<size_t>(t)] = 1;
                    row = tc;
                }
            }
            ++out.confusion[static_cast<size_t>(row)][static_cast<size_t>(d.class_id)];
        }
        for (size_t t = 0; t < img.truth.size(); ++t) {
            const int tc = img.truth[t].class_id;
            if (!taken[t] && tc >= 0 && tc < class_count)
                ++out.confusion[static_cast<size_t>(tc)][static_cast<size_t>(bg)];
        }
    }
    for (ClassMetrics& m : out.classes) {
        const size_t c = static_cast<size_t>(m.class_id);
        for (const std::vector<int>& row : out.confusion) m.detections += row[c];
        m.true_positives = out.confusion[c][c];
        m.precision = m.detections ? static_cast<double>(m.true_positives) / m.detections : 0.0;
        m.recall = m.labels ? static_cast<double>(m.true_positives) / m.labels : 0.0;
    }
    return out;
}

std::vector<float> whole_box_scores(const std::vector<EvalImage>& images, int class_id,
                                    float conf) {
    std::vector<float> scores;
    for (const EvalImage& img : images) {
        for (const EvalBox& t : img.truth) {
            if (t.class_id != class_id) continue;
            // A box cut by the frame's edge is not what a counted bird at the line looks like.
            if (img.width > 0 && (t.x1 < 1.0f || t.y1 < 1.0f ||
                                  t.x2 > static_cast<float>(img.width) - 1.0f ||
                                  t.y2 > static_cast<float>(img.height) - 1.0f))
                continue;
            float best = -1.0f;
            for (const EvalBox& d : img.detections)
                if (d.class_id == class_id && d.score >= conf && box_iou(d, t) >= 0.5f)
                    best = std::max(best, d.score);
            if (best >= 0.0f) scores.push_back(best);
        }
    }
    return scores;
}
