/*
 * Draws the parts of the annotated view straight into the caller's frame: translucent panels, the
 * counting line, counts, keypoint skeletons, popups and the batch banner. The draw functions lay a
 * panel first, through overlay_rect, and put outlines and text over it, so the order of calls
 * inside each one decides what stays visible. Flash, pulse, age and frames-left values come in as
 * arguments and are turned into brightness, size or position here. The one thing kept between
 * calls is a scratch tile per thread in overlay_rect, whose old contents are not relied on.
 */
#include "render/hud.hpp"

#include <algorithm>
#include <cstdio>
#include <opencv2/imgproc.hpp>

const cv::Scalar C_PANEL(28, 24, 18, 0);
const cv::Scalar C_BORDER(90, 85, 75, 0);
const cv::Scalar C_ACCENT(255, 200, 60, 0);
const cv::Scalar C_GREEN(80, 220, 100, 0);
const cv::Scalar C_TEXT(235, 235, 235, 0);
const cv::Scalar C_MUTED(150, 150, 150, 0);
const cv::Scalar C_AYAM_BOX(255, 150, 60, 0);
const cv::Scalar C_TALENAN_BOX(60, 60, 255, 0);
const cv::Scalar C_LINE_CORE(180, 220, 255, 0);
const cv::Scalar C_LINE_GLOW(100, 160, 220, 0);

const std::vector<std::pair<int, int>> SKELETON = {{0, 1}, {4, 3}, {1, 2}, {3, 2},
                                                   {2, 6}, {2, 5}, {2, 7}, {7, 8}};
// Read with the index of the bone in SKELETON, so both lists must keep the same length and order.
const std::vector<cv::Scalar> SK_COLORS = {{0, 255, 255, 0}, {0, 255, 255, 0}, {255, 0, 255, 0},
                                           {255, 0, 255, 0}, {0, 255, 0, 0},   {255, 255, 0, 0},
                                           {0, 0, 255, 0},   {200, 200, 0, 0}};

namespace {

constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;

// The point (x, y) is the left end of the text's baseline, so the glyphs stand above y.
void text(cv::Mat& frame, const std::string& s, int x, int y, double scale, const cv::Scalar& color,
          int thickness = 1) {
    cv::putText(frame, s, cv::Point(x, y), kFont, scale, color, thickness, cv::LINE_AA, false);
}

// Each colour channel times `factor`, cut toward zero. The factor is a float
// but the product is taken in double, so 0.12f of 100 gives 11, not 12.
cv::Scalar scaled(const cv::Scalar& color, float factor) {
    return cv::Scalar(static_cast<int>(color[0] * factor), static_cast<int>(color[1] * factor),
                      static_cast<int>(color[2] * factor), 0);
}

// Holds at most 31 characters and cuts the rest. The arguments pass through a template, so the
// format must match their types by hand.
template <typename... Args>
std::string printed(const char* format, Args... args) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

}  // namespace

std::string batch_number_text(int batch_number) {
    return batch_number == 0 ? "--" : std::to_string(batch_number);
}

std::string uptime_text(double uptime_seconds) {
    // One decimal of an hour is a step of six minutes: 100 seconds still print as "0.0h".
    return printed("%.1fh", uptime_seconds / 3600.0);
}

std::string rate_text(double rate_per_minute) {
    return printed("%.1f/min", rate_per_minute);
}

std::string footer_text(const std::string& mode, const std::string& model_name, int frame_index,
                        float inference_ms) {
    char buf[128];
    // snprintf cuts from the right, so a very long model name pushes the frame number and the
    // inference time out of the text.
    std::snprintf(buf, sizeof buf, "%s | %s | Frame %d | Inf %.1fms", mode.c_str(),
                  model_name.c_str(), frame_index, static_cast<double>(inference_ms));
    return buf;
}

cv::Scalar counting_line_glow(int flash) {
    // A flash of 0 leaves the resting factor 0.12, which turns the glow colour into (11, 19, 26).
    // A flash of 12 raises the factor to about 0.30, and a larger flash goes on brightening in the
    // same proportion.
    const float glow = (static_cast<float>(flash) / 12.0f) * 0.18f + 0.12f;
    return scaled(C_LINE_GLOW, glow);
}

cv::Scalar popup_color(int age, int popup_frames) {
    // The fade darkens the colour instead of blending it with the frame: age 10 of 20 halves the
    // green to (40, 110, 50). popup_frames is the divisor and must not be 0.
    const float alpha = 1.0f - static_cast<float>(age) / static_cast<float>(popup_frames);
    return scaled(C_GREEN, alpha);
}

int popup_rise(int age) {
    // Age 3 gives 5.4 and so a rise of 5 pixels.
    return static_cast<int>(static_cast<float>(age) * 1.8f);
}

void overlay_rect(cv::Mat& frame, int x1, int y1, int x2, int y2, const cv::Scalar& color,
                  float alpha) {
    // The corners are clamped before the region is taken, because OpenCV throws on a submatrix
    // that reaches outside its image. A rectangle entirely off the frame ends up empty or inverted
    // and is skipped.
    x1 = std::max(0, x1);
    y1 = std::max(0, y1);
    x2 = std::min(frame.cols, x2);
    y2 = std::min(frame.rows, y2);
    if (x2 <= x1 || y2 <= y1) return;
    // A view into the frame's own pixels, not a copy, so blending into it changes the frame.
    cv::Mat region = frame(cv::Rect(x1, y1, x2 - x1, y2 - y1));
    // One colour tile per thread, grown to the largest rectangle seen, so the
    // panels of every frame blend without allocating.
    thread_local cv::Mat tile_buffer;
    if (tile_buffer.type() != frame.type() || tile_buffer.cols < region.cols ||
        tile_buffer.rows < region.rows) {
        // Each dimension keeps the larger of old and new, so alternating a wide and a tall panel
        // does not reallocate every time: 100x40 followed by 50x60 leaves 100x60.
        tile_buffer.create(std::max(region.rows, tile_buffer.rows),
                           std::max(region.cols, tile_buffer.cols), frame.type());
    }
    // addWeighted needs both inputs the same size, so the tile is cropped to the region. Only this
    // part is filled, and colours left elsewhere in the buffer do no harm.
    cv::Mat tile = tile_buffer(cv::Rect(0, 0, region.cols, region.rows));
    tile.setTo(color);
    // With alpha 0.72, a panel channel of 28 over a white 255 becomes 0.72 * 28 + 0.28 * 255,
    // about 92.
    cv::addWeighted(tile, alpha, region, 1.0 - alpha, 0.0, region, frame.depth());
}

void draw_pill(cv::Mat& frame, const std::string& label, int x, int y, const cv::Scalar& bg,
               const cv::Scalar& fg, double scale, int pad_x, int pad_y) {
    int baseline = 0;
    // The measured height covers only the part above the baseline. The depth below it comes back
    // in `baseline` and is added to the bottom edge, so letters such as "g" stay inside the box.
    const cv::Size size = cv::getTextSize(label, kFont, scale, 1, &baseline);
    const int left = x;
    const int top = y - size.height - pad_y;
    const int right = x + size.width + 2 * pad_x;
    const int bottom = y + baseline + pad_y;
    const cv::Rect box(left, top, right - left, bottom - top);
    cv::rectangle(frame, box, bg, -1, cv::LINE_8);
    cv::rectangle(frame, box, C_BORDER, 1, cv::LINE_8);
    text(frame, label, x + pad_x, y, scale, fg);
}

void draw_elegant_counting_line(cv::Mat& frame, int line_x, int height, int flash) {
    const cv::Scalar glow = counting_line_glow(flash);
    // Three thin lines on each side stand in for a soft glow. They are opaque, and the dashes
    // drawn next lie between them.
    for (int offset : {14, 9, 5}) {
        cv::line(frame, {line_x - offset, 0}, {line_x - offset, height}, glow, 1, cv::LINE_AA);
        cv::line(frame, {line_x + offset, 0}, {line_x + offset, height}, glow, 1, cv::LINE_AA);
    }
    // Dashes of 18 pixels with gaps of 12. The last one is cut at the frame's height: with height
    // 40 it runs from 30 to 40.
    for (int y = 0; y < height; y += 30)
        cv::line(frame, {line_x, y}, {line_x, std::min(y + 18, height)}, C_LINE_CORE, 2,
                 cv::LINE_AA);
    text(frame, "COUNT LINE", line_x - 46, 24, 0.42, C_LINE_CORE);
}

void draw_hero_count(cv::Mat& frame, int line_x, int height, int count, int pulse) {
    const std::string label = std::to_string(count);
    // A pulse of 15 adds 0.35 to the scale, giving 1.75, and the number shrinks back to 1.4 as the
    // pulse runs out. The thickness is cut to a whole number, so it stays 3 over that range.
    const float p = (static_cast<float>(pulse) / 15.0f) * 0.35f;
    const double scale = p + 1.4;
    const int thickness = static_cast<int>(p + 3.0f);
    int baseline = 0;
    const cv::Size size = cv::getTextSize(label, kFont, scale, thickness, &baseline);
    const int w = size.width;
    const int h = size.height;
    const int x = line_x - w / 2;
    // Puts the middle of the digits at a third of the height: with height 720 and digits 40 high
    // the baseline is 260 and they span 220 to 260. The panel follows the measured text, so it
    // grows with the pulse and with more digits.
    const int y = height / 3 + h / 2;
    overlay_rect(frame, x - 14, y - h - 14, x + w + 14, y + 14, C_PANEL, 0.78f);
    cv::rectangle(frame, cv::Rect(x - 14, y - h - 14, w + 28, h + 28), C_LINE_CORE, 2, cv::LINE_8);
    text(frame, label, x, y, scale, C_GREEN, thickness);
}

void draw_hud(cv::Mat& frame, int width, int batch_number, int batch_count, int total,
              double uptime_seconds, double rate_per_minute) {
    overlay_rect(frame, 0, 0, width, 40, C_PANEL, 0.72f);
    cv::line(frame, {0, 40}, {width, 40}, C_BORDER, 1, cv::LINE_8);
    struct Column {
        int x;
        const char* label;
        std::string value;
        // A reference, which is fine for the palette constants because they outlive the table; a
        // temporary colour here would dangle.
        const cv::Scalar& color;
        double scale;
    };
    // The x positions are fixed and do not move with the values, so a wider value eats into the
    // gap before the next column.
    const Column columns[] = {
        {14, "BATCH", batch_number_text(batch_number), C_ACCENT, 0.55},
        {90, "COUNT", std::to_string(batch_count), C_GREEN, 0.55},
        {170, "TOTAL", std::to_string(total), C_TEXT, 0.45},
        {250, "UPTIME", uptime_text(uptime_seconds), C_TEXT, 0.45},
        {340, "RATE", rate_text(rate_per_minute), C_ACCENT, 0.45},
    };
    for (const Column& c : columns) {
        text(frame, c.label, c.x, 14, 0.32, C_MUTED);
        text(frame, c.value, c.x, 32, c.scale, c.color);
    }
}

void draw_footer(cv::Mat& frame, int width, int height, int frame_index, const std::string& mode,
                 float inference_ms, const std::string& model_name) {
    overlay_rect(frame, 0, height - 28, width, height, C_PANEL, 0.55f);
    text(frame, footer_text(mode, model_name, frame_index, inference_ms), 12, height - 9, 0.45,
         C_MUTED);
}

void draw_skeleton_bold(cv::Mat& frame, const Keypoints& keypoints) {
    const size_t n = keypoints.size();
    // Needs a keypoint with at least one point, since front() on an empty list is undefined. Both
    // loops test for that before calling it.
    const auto position = [&](size_t k) {
        const cv::Point2f& p = keypoints[k].front();
        return cv::Point(static_cast<int>(p.x), static_cast<int>(p.y));
    };
    for (size_t k = 0; k < SKELETON.size(); ++k) {
        const size_t a = static_cast<size_t>(SKELETON[k].first);
        const size_t b = static_cast<size_t>(SKELETON[k].second);
        if (a >= n || b >= n || keypoints[a].empty() || keypoints[b].empty()) continue;
        const cv::Point pa = position(a);
        const cv::Point pb = position(b);
        // A coordinate of 0 or less counts as not detected. The test sees the truncated value, so
        // a point at x = 0.7 is left out too.
        if (pa.x > 0 && pa.y > 0 && pb.x > 0 && pb.y > 0)
            cv::line(frame, pa, pb, SK_COLORS[k], 3, cv::LINE_AA);
    }
    // Joints come after the bones so that the dots cover the line ends. This loop also draws
    // keypoints that no bone uses.
    for (size_t k = 0; k < n; ++k) {
        if (keypoints[k].empty()) continue;
        const cv::Point p = position(k);
        if (p.x <= 0 || p.y <= 0) continue;
        cv::circle(frame, p, 6, cv::Scalar(255, 255, 255), -1, cv::LINE_AA);
        cv::circle(frame, p, 6, cv::Scalar(40, 40, 40), 2, cv::LINE_AA);
    }
}

std::vector<Popup> draw_popups(cv::Mat& frame, const std::vector<Popup>& popups, int frame_index,
                               int popup_frames) {
    std::vector<Popup> alive;
    alive.reserve(popups.size());
    for (const Popup& p : popups) {
        const int age = frame_index - p.start_frame;
        // An age equal to popup_frames still passes: with 20, the popup is drawn black at age 20
        // and dropped at 21. The input list is left as it is, so the caller must keep the returned
        // one for old popups to go away.
        if (age > popup_frames) continue;
        alive.push_back(p);
        text(frame, p.text, p.x, p.y - popup_rise(age), 0.7, popup_color(age, popup_frames), 2);
    }
    return alive;
}

void draw_batch_banner(cv::Mat& frame, int width, int batch_number, int frames_left) {
    // The remaining frames only decide whether the banner shows; it does not fade.
    if (frames_left <= 0) return;
    const std::string label = "NEW BATCH " + std::to_string(batch_number);
    int baseline = 0;
    const cv::Size size = cv::getTextSize(label, kFont, 0.8, 2, &baseline);
    const int tw = size.width;
    const int th = size.height;
    const int left = width / 2 - tw / 2 - 16;
    const int top = 62;
    const int right = width / 2 + tw / 2 + 16;
    // The box is 20 pixels taller than the text. With th = 17 it spans 62 to 99 and the baseline
    // sits at 83.
    const int bottom = th + 82;
    overlay_rect(frame, left, top, right, bottom, C_PANEL, 0.7f);
    cv::rectangle(frame, cv::Rect(left, top, right - left, bottom - top), C_ACCENT, 2, cv::LINE_8);
    text(frame, label, width / 2 - tw / 2, th + 66, 0.8, C_ACCENT, 2);
}
