/*
 * Draws tracked boxes and the counting overlay onto a frame and keeps the short effects that
 * follow a count. The crossing notes and start_effects load counters measured in frames;
 * draw_tracks only reads them, while draw_overlay draws its part and then takes one off each. It
 * therefore has to run once per frame, after draw_tracks, or effects end early or late. Popups are
 * the exception: they are timed by frame index instead of a counter.
 */
#include "render/annotated_view.hpp"

#include <algorithm>
#include <opencv2/imgproc.hpp>

namespace {

// Truncates toward zero instead of rounding: 12.9 gives 12 and -0.5 gives 0.
int cut(float v) {
    return static_cast<int>(v);
}

// The shift dx is taken off after truncation: cx 320.7 with dx 12 gives 308, and box edges at 100
// and 201 give a height of 150.
Popup popup_at(const cv::Vec4f& box, float cx, int dx, int frame_idx, const char* text) {
    return Popup{cut(cx) - dx, cut((box[1] + box[3]) / 2.0f), frame_idx, text};
}

}  // namespace

void AnnotatedView::note_talenan_crossing(int track_id, const cv::Vec4f& box, float cx,
                                          int frame_idx) {
    // Assigned, not added: a repeated crossing of the same track restarts its flash at full
    // length.
    talenan_flash_[track_id] = settings_.count_flash_frames;
    popups_.push_back(popup_at(box, cx, 20, frame_idx, "BATCH CLOSED"));
}

void AnnotatedView::note_ayam_crossing(int track_id, const cv::Vec4f& box, float cx,
                                       int frame_idx) {
    ayam_flash_[track_id] = settings_.count_flash_frames;
    popups_.push_back(popup_at(box, cx, 12, frame_idx, "+1"));
}

void AnnotatedView::draw_tracks(cv::Mat& frame, const ClassRows& talenan,
                                const TrackResult& talenan_result, const ClassRows& ayam,
                                const TrackResult& ayam_result) const {
    draw_class(frame, CountClass::Talenan, talenan, talenan_result);
    draw_class(frame, CountClass::Ayam, ayam, ayam_result);
}

void AnnotatedView::draw_class(cv::Mat& frame, CountClass cls, const ClassRows& rows,
                               const TrackResult& result) const {
    const bool is_ayam = cls == CountClass::Ayam;
    for (int row = 0; row < rows.size(); ++row) {
        // det_to_id is keyed by row index, so rows and result must come from the same frame; a
        // detection without a track is not drawn.
        const auto tracked = result.det_to_id.find(row);
        if (tracked == result.det_to_id.end()) continue;
        const int id = tracked->second;
        const cv::Point p1(cut(rows.boxes(row, 0)), cut(rows.boxes(row, 1)));
        const cv::Point p2(cut(rows.boxes(row, 2)), cut(rows.boxes(row, 3)));
        const bool flashing = flash_left(cls, id) > 0;
        const cv::Scalar& color = flashing ? C_GREEN : is_ayam ? C_AYAM_BOX : C_TALENAN_BOX;
        cv::rectangle(frame, p1, p2, color, flashing ? 3 : 2, cv::LINE_8);
        draw_pill(frame, (is_ayam ? "ID " : "TALENAN ") + std::to_string(id), p1.x, p1.y - 4, color,
                  C_TEXT, 0.45, 6, 4);
        // boxes and detections are separate containers, so the row is checked against the second
        // before it is indexed.
        if (is_ayam && static_cast<size_t>(row) < rows.detections.size() &&
            !rows.detections[row].keypoints.empty())
            draw_skeleton_bold(frame, rows.detections[row].keypoints);
    }
}

// A false flag leaves a running effect alone, and a true one restarts it.
void AnnotatedView::start_effects(bool ayam_counted, bool batch_closed, bool new_batch) {
    if (ayam_counted) {
        line_flash_left_ = settings_.line_flash_frames;
        hero_pulse_left_ = settings_.hero_pulse_frames;
    }
    if (batch_closed) line_flash_left_ = settings_.line_flash_frames;
    if (new_batch) banner_left_ = settings_.banner_frames;
}

void AnnotatedView::draw_overlay(cv::Mat& frame, const ViewFigures& f) {
    draw_elegant_counting_line(frame, f.line_x, f.height, line_flash_left_);
    draw_hero_count(frame, f.line_x, f.height, f.batch_count, hero_pulse_left_);
    draw_hud(frame, f.width, f.batch_number, f.batch_count, f.total, f.elapsed_sec, f.rate_per_min);
    draw_batch_banner(frame, f.width, f.batch_number, banner_left_);
    draw_footer(frame, f.width, f.height, f.frame_idx, settings_.mode, f.avg_infer_ms,
                settings_.model_name);
    popups_ = draw_popups(frame, popups_, f.frame_idx, settings_.popup_frames);

    // Counting down after drawing makes an effect loaded with 3 show in three overlays, at 3, 2
    // and 1.
    count_down(ayam_flash_);
    count_down(talenan_flash_);
    for (int* left : {&line_flash_left_, &hero_pulse_left_, &banner_left_})
        *left = std::max(0, *left - 1);
}

// A popup started at 990 when the old index is 1000 moves to -10, so at new index 0 its age is
// still 10.
void AnnotatedView::restart_frame_index(int old_frame_idx) {
    ayam_flash_.clear();
    talenan_flash_.clear();
    line_flash_left_ = 0;
    hero_pulse_left_ = 0;
    banner_left_ = 0;
    // Popups are timed by frame index: moved with it, they finish their rise
    // instead of vanishing below the frame and coming back thousands of frames
    // later when the index reaches their start again.
    for (Popup& p : popups_) p.start_frame -= old_frame_idx;
}

int AnnotatedView::flash_left(CountClass cls, int track_id) const {
    const FlashMap& flashes = cls == CountClass::Ayam ? ayam_flash_ : talenan_flash_;
    const auto it = flashes.find(track_id);
    return it == flashes.end() ? 0 : it->second;
}

void AnnotatedView::count_down(FlashMap& flashes) {
    for (auto it = flashes.begin(); it != flashes.end();) {
        // An entry loaded with 0 drops to -1 here, so the test is not for equality with zero.
        if (--it->second <= 0) {
            it = flashes.erase(it);
        } else {
            ++it;
        }
    }
}
