#pragma once
// The drawing vocabulary of the annotated view: a fixed palette, the keypoint
// skeleton, and free functions that draw into an 8-bit BGR frame in place.
// Nothing here keeps state between calls: flashes, pulses, the banner and the
// popups are driven by frame counters the caller keeps and passes in. Any
// thread may call them on a frame it owns; the constants are read-only.
// Nothing fails on ordinary input: shapes outside the frame are clipped.
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

// Palette, blue-green-red.
extern const cv::Scalar C_PANEL;
extern const cv::Scalar C_BORDER;
extern const cv::Scalar C_ACCENT;
extern const cv::Scalar C_GREEN;
extern const cv::Scalar C_TEXT;
extern const cv::Scalar C_MUTED;
extern const cv::Scalar C_AYAM_BOX;
extern const cv::Scalar C_TALENAN_BOX;
extern const cv::Scalar C_LINE_CORE;
extern const cv::Scalar C_LINE_GLOW;

// Bones as pairs of keypoint indices, and one colour per bone.
extern const std::vector<std::pair<int, int>> SKELETON;
extern const std::vector<cv::Scalar> SK_COLORS;

// Frames a popup stays on screen, fading and rising.
constexpr int kPopupFrames = 20;

// A floating notice ("+1", "BATCH CLOSED"); (x, y) is its baseline origin at
// creation, and it rises from there as it ages.
struct Popup {
    int32_t x = 0;
    int32_t y = 0;
    int32_t start_frame = 0;
    std::string text;
};

// Keypoints of one detection, by keypoint number; each list's first point is
// the keypoint's position, an empty list an absent keypoint.
using Keypoints = std::vector<std::vector<cv::Point2f>>;

// Texts of the status bar and the footer.
std::string batch_number_text(int batch_number);  // "--" for 0
std::string uptime_text(double uptime_seconds);   // hours, "1.5h"
std::string rate_text(double rate_per_minute);    // "12.3/min"
// "MODE | model | Frame N | Inf X.Yms", at most 127 characters.
std::string footer_text(const std::string& mode, const std::string& model_name, int frame_index,
                        float inference_ms);

// Colour of the counting line's glow for a flash of `flash` frames left.
cv::Scalar counting_line_glow(int flash);
// Colour of a popup of `age` frames (fading to black), and how many pixels
// it has risen; a negative age (the frame index was set back) sinks and
// brightens.
cv::Scalar popup_color(int age, int popup_frames = kPopupFrames);
int popup_rise(int age);

// Translucent filled rectangle from (x1, y1) to (x2, y2), clamped to the frame.
void overlay_rect(cv::Mat& frame, int x1, int y1, int x2, int y2, const cv::Scalar& color,
                  float alpha);
// Text on a filled, outlined box whose left edge is x; y is the text's baseline.
void draw_pill(cv::Mat& frame, const std::string& text, int x, int y, const cv::Scalar& bg,
               const cv::Scalar& fg, double scale, int pad_x, int pad_y);
void draw_elegant_counting_line(cv::Mat& frame, int line_x, int height, int flash);
void draw_hero_count(cv::Mat& frame, int line_x, int height, int count, int pulse);
void draw_hud(cv::Mat& frame, int width, int batch_number, int batch_count, int total,
              double uptime_seconds, double rate_per_minute);
void draw_footer(cv::Mat& frame, int width, int height, int frame_index, const std::string& mode,
                 float inference_ms, const std::string& model_name);
void draw_skeleton_bold(cv::Mat& frame, const Keypoints& keypoints);
// Draws the popups still alive at `frame_index` and returns them, in order.
std::vector<Popup> draw_popups(cv::Mat& frame, const std::vector<Popup>& popups, int frame_index,
                               int popup_frames = kPopupFrames);
void draw_batch_banner(cv::Mat& frame, int width, int batch_number, int frames_left);
