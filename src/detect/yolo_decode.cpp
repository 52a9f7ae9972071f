#include "detect/yolo_decode.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

OutputLayout output_layout(const uint32_t* dims, uint32_t n_dims, int num_classes) {
    OutputLayout l;
    if (dims == nullptr || n_dims < 2) return l;
    for (uint32_t i = 0; i + 2 < n_dims; ++i)
        if (dims[i] != 1) return l;
    const int64_t k = int64_t{num_classes} + 4;
    const int64_t a = dims[n_dims - 2];
    const int64_t b = dims[n_dims - 1];
    if (a == k) {
        l.transposed = true;
        l.n_pred = static_cast<int>(b);
    } else if (b == k) {
        l.n_pred = static_cast<int>(a);
    }
    return l;
}

void letterbox_frame(const cv::Mat& bgr, int imgsz, cv::Mat& out, cv::Vec4f& letterbox) {
    if (bgr.empty()) {
        out.create(imgsz, imgsz, CV_8UC3);
        out.setTo(cv::Scalar(114, 114, 114));
        letterbox = cv::Vec4f(1, 1, 0, 0);
        return;
    }
    const int h = bgr.rows, w = bgr.cols;
    const float scale = std::min(static_cast<float>(imgsz) / static_cast<float>(h),
                                 static_cast<float>(imgsz) / static_cast<float>(w));
    const int new_h = static_cast<int>(static_cast<float>(h) * scale);
    const int new_w = static_cast<int>(static_cast<float>(w) * scale);
    const int pad_top = (imgsz - new_h) / 2;
    const int pad_left = (imgsz - new_w) / 2;
    // Letterbox in BGR, then swap channels of the whole canvas: the border is grey either way.
    thread_local cv::Mat canvas;
    canvas.create(imgsz, imgsz, CV_8UC3);
    canvas.setTo(cv::Scalar(114, 114, 114));
    if (new_w > 0 && new_h > 0) {
        cv::Mat roi = canvas(cv::Rect(pad_left, pad_top, new_w, new_h));
        cv::resize(bgr, roi, cv::Size(new_w, new_h), 0, 0, cv::INTER_LINEAR);
    }
    out.create(imgsz, imgsz, CV_8UC3);
    cv::cvtColor(canvas, out, cv::COLOR_BGR2RGB);
    letterbox = cv::Vec4f(scale, scale, static_cast<float>(pad_top), static_cast<float>(pad_left));
}

std::vector<Detection> decode_output(const float* out, size_t bytes, const OutputLayout& layout,
                                     const cv::Vec4f& letterbox, const DecodeParams& p) {
    std::vector<Detection> dets;
    const int k = p.num_classes + 4;
    if (out == nullptr || p.num_classes < 1 || p.num_classes > kMaxClasses) return dets;
    const size_t floats = bytes / sizeof(float);
    const size_t avail = floats / static_cast<size_t>(k);
    size_t n = layout.n_pred > 0 ? static_cast<size_t>(layout.n_pred) : avail;
    // Never read past what the runtime delivered.
    if (n > avail) return dets;
    const bool tr = layout.n_pred > 0 && layout.transposed;

    const float scale = letterbox[0];
    const float pad_y = static_cast<float>(static_cast<int>(letterbox[2]));
    const float pad_x = static_cast<float>(static_cast<int>(letterbox[3]));
    const float fw = static_cast<float>(p.frame_w), fh = static_cast<float>(p.frame_h);
    // Attribute-major: attribute a of prediction i at a * n + i; prediction-major: at i * k + a.
    const size_t attr_step = tr ? n : 1;
    for (size_t i = 0; i < n; ++i) {
        const float* first = tr ? out + i : out + i * static_cast<size_t>(k);
        // Scores first: most predictions of a frame are background and stop here. Consecutive
        // predictions of the attribute-major layout share cache lines, so the strided walk stays
        // cheap even with 80 classes.
        float best = 0.0f;
        int best_c = 0;
        for (int c = 0; c < p.num_classes; ++c) {
            const float raw = first[(4 + static_cast<size_t>(c)) * attr_step];
            const float s = p.score_sigmoid ? 1.0f / (1.0f + std::exp(-raw)) : raw;
            if (s > best) {
                best = s;
                best_c = c;
            }
        }
        if (!(best > p.conf_thresh)) continue;
        const float cx = first[0], cy = first[attr_step], w = first[2 * attr_step],
                    h = first[3 * attr_step];
        Detection d;
        d.box[0] = std::clamp((cx - w / 2 - pad_x) / scale, 0.0f, fw);
        d.box[1] = std::clamp((cy - h / 2 - pad_y) / scale, 0.0f, fh);
        d.box[2] = std::clamp((cx + w / 2 - pad_x) / scale, 0.0f, fw);
        d.box[3] = std::clamp((cy + h / 2 - pad_y) / scale, 0.0f, fh);
        d.score = best;
        d.class_id = best_c;
        dets.push_back(std::move(d));
    }
    return dets;
}
