/*
 * Prepares the model input and turns raw detector outputs into boxes in frame pixels.
 * letterbox_frame scales and pads a frame and records how; to_frame reverses that, so the same
 * vector has to reach the decoder of that frame. output_layout settles how a single tensor is
 * indexed, after which the float and 8-bit decoders share one walk, while decode_split goes over
 * the grids of a split head. Scores are tested before box values are read, and overlapping
 * detections are not suppressed here.
 */
#include "detect/yolo_decode.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

// A result with n_pred 0 means the shape does not fit. With 2 classes k is 6, so [1, 6, 2100] is
// attribute-major with 2100 predictions and [1, 2100, 6] is prediction-major.
OutputLayout output_layout(const uint32_t* dims, uint32_t n_dims, int num_classes) {
    OutputLayout l;
    if (dims == nullptr || n_dims < 2) return l;
    for (uint32_t i = 0; i + 2 < n_dims; ++i)
        if (dims[i] != 1) return l;
    const int64_t k = int64_t{num_classes} + 4;
    const int64_t a = dims[n_dims - 2];
    const int64_t b = dims[n_dims - 1];
    // Tested first, so a tensor whose last two sizes both equal k is read as attribute-major.
    if (a == k) {
        l.transposed = true;
        l.n_pred = static_cast<int>(b);
    } else if (b == k) {
        l.n_pred = static_cast<int>(a);
    }
    return l;
}

void letterbox_frame(const cv::Mat& bgr, int imgsz, cv::Mat& out, cv::Vec4f& letterbox) {
    // Without a size there is no scale to compute: the input becomes plain grey, and the scale of
    // 1 keeps to_frame from dividing by zero.
    if (bgr.empty()) {
        out.create(imgsz, imgsz, CV_8UC3);
        out.setTo(cv::Scalar(114, 114, 114));
        letterbox = cv::Vec4f(1, 1, 0, 0);
        return;
    }
    const int h = bgr.rows, w = bgr.cols;
    // The smaller ratio makes the longer side fit. A 1280 x 720 frame at imgsz 640 gets scale 0.5,
    // becomes 640 x 360, and has pad_top 140 and pad_left 0.
    const float scale = std::min(static_cast<float>(imgsz) / static_cast<float>(h),
                                 static_cast<float>(imgsz) / static_cast<float>(w));
    const int new_h = static_cast<int>(static_cast<float>(h) * scale);
    const int new_w = static_cast<int>(static_cast<float>(w) * scale);
    const int pad_top = (imgsz - new_h) / 2;
    const int pad_left = (imgsz - new_w) / 2;
    // Letterbox in BGR, then swap channels of the whole canvas: the border is grey either way.
    thread_local cv::Mat canvas;
    canvas.create(imgsz, imgsz, CV_8UC3);
    // The canvas keeps its memory between calls on a thread, so it must be refilled or the last
    // frame would show through in the border.
    canvas.setTo(cv::Scalar(114, 114, 114));
    // A very thin frame can shrink to nothing: 2000 x 1 at imgsz 640 has a height of 0.32, cut to
    // 0, and the input stays grey.
    if (new_w > 0 && new_h > 0) {
        cv::Mat roi = canvas(cv::Rect(pad_left, pad_top, new_w, new_h));
        // roi already has the target size, so for an 8-bit three-channel frame resize writes
        // directly into the canvas. Another type would make it allocate a new buffer and leave the
        // canvas grey.
        cv::resize(bgr, roi, cv::Size(new_w, new_h), 0, 0, cv::INTER_LINEAR);
    }
    out.create(imgsz, imgsz, CV_8UC3);
    cv::cvtColor(canvas, out, cv::COLOR_BGR2RGB);
    letterbox = cv::Vec4f(scale, scale, static_cast<float>(pad_top), static_cast<float>(pad_left));
}

namespace {

// The box of a prediction in input pixels, x1, y1, x2, y2, into frame pixels.
Detection to_frame(float x1, float y1, float x2, float y2, const cv::Vec4f& letterbox,
                   const DecodeParams& p, float score, int class_id) {
    const float scale = letterbox[0];
    const float pad_y = static_cast<float>(static_cast<int>(letterbox[2]));
    const float pad_x = static_cast<float>(static_cast<int>(letterbox[3]));
    const float fw = static_cast<float>(p.frame_w), fh = static_cast<float>(p.frame_h);
    Detection d;
    // Removes the padding, then the scale: with pad 140 and scale 0.5, input y 320 becomes (320 -
    // 140) / 0.5 = 360. Clamping pulls boxes that reach into the border back to the frame's edge.
    d.box[0] = std::clamp((x1 - pad_x) / scale, 0.0f, fw);
    d.box[1] = std::clamp((y1 - pad_y) / scale, 0.0f, fh);
    d.box[2] = std::clamp((x2 - pad_x) / scale, 0.0f, fw);
    d.box[3] = std::clamp((y2 - pad_y) / scale, 0.0f, fh);
    d.score = score;
    d.class_id = class_id;
    return d;
}

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

// The threshold on the raw score: with score_sigmoid the scores are logits.
float raw_threshold(const DecodeParams& p) {
    // Moving the threshold to logits spares a sigmoid per score: 0.3 becomes log(0.3 / 0.7), about
    // -0.85. Thresholds at or beyond 0 and 1 have no finite logit and become infinities that let
    // every finite score pass, or none.
    if (!p.score_sigmoid) return p.conf_thresh;
    if (p.conf_thresh <= 0.0f) return -INFINITY;
    if (p.conf_thresh >= 1.0f) return INFINITY;
    return std::log(p.conf_thresh / (1.0f - p.conf_thresh));
}

// The single-output walk over any element type: `raw(i)` is element i as a float, `above(i)`
// whether element i is a score above the threshold.
template <class Raw, class Above>
std::vector<Detection> decode_single(size_t avail, const OutputLayout& layout,
                                     const cv::Vec4f& letterbox, const DecodeParams& p, Raw raw,
                                     Above above) {
    std::vector<Detection> dets;
    const size_t k = static_cast<size_t>(p.num_classes) + 4;
    // An unknown prediction count falls back to as many as the buffer holds, read as
    // prediction-major.
    size_t n = layout.n_pred > 0 ? static_cast<size_t>(layout.n_pred) : avail;
    // Never read past what the runtime delivered.
    if (n > avail) return dets;
    const bool tr = layout.n_pred > 0 && layout.transposed;
    // Attribute-major: attribute a of prediction i at a * n + i; prediction-major: at i * k + a.
    const size_t attr_step = tr ? n : 1;
    for (size_t i = 0; i < n; ++i) {
        // With 2 classes and n = 2100, the second class score of prediction i lies at 5 * 2100 + i
        // when attribute-major and at i * 6 + 5 otherwise.
        const size_t first = tr ? i : i * k;
        // Scores first: most predictions of a frame are background and stop here. Consecutive
        // predictions of the attribute-major layout share cache lines, so the strided walk stays
        // cheap even with 80 classes.
        int best_c = -1;
        // Keeps the best class above the threshold; the strict comparison leaves a tie with the
        // lower class id.
        for (int c = 0; c < p.num_classes; ++c) {
            const size_t at = first + (4 + static_cast<size_t>(c)) * attr_step;
            if (above(at) && (best_c < 0 ||
                              raw(at) > raw(first + (4 + static_cast<size_t>(best_c)) * attr_step)))
                best_c = c;
        }
        if (best_c < 0) continue;
        const float best = raw(first + (4 + static_cast<size_t>(best_c)) * attr_step);
        const float cx = raw(first), cy = raw(first + attr_step), w = raw(first + 2 * attr_step),
                    h = raw(first + 3 * attr_step);
        dets.push_back(to_frame(cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2, letterbox, p,
                                p.score_sigmoid ? sigmoid(best) : best, best_c));
    }
    return dets;
}

}  // namespace

std::vector<Detection> decode_output(const float* out, size_t bytes, const OutputLayout& layout,
                                     const cv::Vec4f& letterbox, const DecodeParams& p) {
    if (out == nullptr || p.num_classes < 1 || p.num_classes > kMaxClasses) return {};
    // Whole predictions in the buffer; the integer division drops an incomplete one at the end.
    const size_t avail = bytes / sizeof(float) / (static_cast<size_t>(p.num_classes) + 4);
    const float thr = raw_threshold(p);
    return decode_single(
        avail, layout, letterbox, p, [out](size_t i) { return out[i]; },
        [out, thr](size_t i) { return out[i] > thr; });
}

std::vector<Detection> decode_output_q8(const int8_t* out, size_t elems, float scale, int32_t zp,
                                        const OutputLayout& layout, const cv::Vec4f& letterbox,
                                        const DecodeParams& p) {
    if (out == nullptr || p.num_classes < 1 || p.num_classes > kMaxClasses || !(scale > 0))
        return {};
    const size_t avail = elems / (static_cast<size_t>(p.num_classes) + 4);
    // (q - zp) * scale > thr, on the 8-bit value: q > zp + thr / scale.
    const float q_thr = static_cast<float>(zp) + raw_threshold(p) / scale;
    return decode_single(
        avail, layout, letterbox, p,
        [out, scale, zp](size_t i) { return static_cast<float>(out[i] - zp) * scale; },
        [out, q_thr](size_t i) { return static_cast<float>(out[i]) > q_thr; });
}

// Goes stride by stride and cell by cell, giving at most one detection per cell, in the order of
// the levels. A level with an empty grid or without box or class data is skipped, while the score
// sum is optional.
std::vector<Detection> decode_split(const std::vector<SplitLevel>& levels,
                                    const cv::Vec4f& letterbox, const DecodeParams& p) {
    std::vector<Detection> dets;
    if (p.num_classes < 1 || p.num_classes > kMaxClasses) return dets;
    const float thr = raw_threshold(p);
    std::vector<float> logits;
    for (const SplitLevel& l : levels) {
        if (l.h < 1 || l.w < 1 || l.bins < 1 || l.box.data == nullptr || l.cls.data == nullptr)
            continue;
        const size_t cells = static_cast<size_t>(l.h) * static_cast<size_t>(l.w);
        // Element (channel, cell) of a tensor with `ch` channels.
        const auto at = [&](int ch, int channel, size_t cell) {
            return l.nhwc ? cell * static_cast<size_t>(ch) + static_cast<size_t>(channel)
                          : static_cast<size_t>(channel) * cells + cell;
        };
        logits.resize(static_cast<size_t>(l.bins));
        for (size_t cell = 0; cell < cells; ++cell) {
            // A cheap rejection: class scores are not negative, so none can exceed a sum that is
            // itself within the threshold. The sum is compared with conf_thresh directly, not with
            // the logit threshold used for the classes.
            if (l.sum.data != nullptr && !(l.sum.value(at(1, 0, cell)) > p.conf_thresh)) continue;
            float best = -INFINITY;
            int best_c = -1;
            for (int c = 0; c < p.num_classes; ++c) {
                const float s = l.cls.value(at(p.num_classes, c, cell));
                if (s > thr && s > best) {
                    best = s;
                    best_c = c;
                }
            }
            if (best_c < 0) continue;
            // Each side's distance: the expected bin of the softmax over its logits.
            float dist[4];
            for (int side = 0; side < 4; ++side) {
                float top = -INFINITY;
                for (int b = 0; b < l.bins; ++b) {
                    // The box channels hold the sides one after another, in the order left, top,
                    // right, bottom: with 16 bins, bin 2 of the right side is channel 34.
                    logits[b] = l.box.value(at(4 * l.bins, side * l.bins + b, cell));
                    top = std::max(top, logits[b]);
                }
                float sum = 0, expected = 0;
                for (int b = 0; b < l.bins; ++b) {
                    // Subtracting the largest logit leaves the softmax unchanged but caps each
                    // exponent at 0, so exp cannot overflow and sum is at least 1 for finite
                    // logits.
                    const float e = std::exp(logits[b] - top);
                    sum += e;
                    expected += e * static_cast<float>(b);
                }
                // In cells, not pixels: equal weight on bins 3 and 4 and none elsewhere gives 3.5.
                dist[side] = expected / sum;
            }
            // Cells run row by row and are measured from their centre. Cell 83 of an 80-wide grid
            // is column 3, row 1, so cx is 3.5; with a left distance of 2 and stride 8 the box
            // starts at x = 12 in the input.
            const float cx = (static_cast<float>(cell % static_cast<size_t>(l.w)) + 0.5f);
            const float cy = (static_cast<float>(cell / static_cast<size_t>(l.w)) + 0.5f);
            dets.push_back(to_frame((cx - dist[0]) * l.stride, (cy - dist[1]) * l.stride,
                                    (cx + dist[2]) * l.stride, (cy + dist[3]) * l.stride, letterbox,
                                    p, p.score_sigmoid ? sigmoid(best) : best, best_c));
        }
    }
    return dets;
}
