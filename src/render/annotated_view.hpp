#pragma once
// The annotated view of the frame loop: what a counted crossing leaves on
// screen and for how long, and the drawing of one frame's view.
//
// Owns the short-lived effects: the highlight of each counted track (per
// class, by track id), the counting-line flash, the hero-count pulse, the
// new-batch banner and the floating popups. Effects are counted in processed
// frames: a value set to N in a frame is drawn as N in that frame and is
// gone N frames later.
//
// Lifecycle, once per processed frame: note_*_crossing() for the frame's
// crossings -> draw_tracks() -> start_effects() -> draw_overlay(), which
// draws and then counts every effect down. restart_frame_index() when the
// loop sets its frame index back. Main thread only. Nothing here fails.
#include <opencv2/core.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "count/class_split.hpp"
#include "count/line_crossing.hpp"
#include "render/hud.hpp"
#include "track/byte_tracker.hpp"

struct ViewSettings {
    int count_flash_frames = 12;
    int line_flash_frames = 12;
    int hero_pulse_frames = 15;
    int banner_frames = 20;
    int popup_frames = kPopupFrames;
    std::string mode = "FILE";  // "LIVE" for a stream, "FILE" for a file
    std::string model_name;     // the model's file name, shown in the footer
};

// The figures one frame shows.
struct ViewFigures {
    int width = 0;
    int height = 0;
    int line_x = 0;
    int frame_idx = 0;
    int batch_number = 0;
    int batch_count = 0;
    int total = 0;
    double elapsed_sec = 0.0;
    double rate_per_min = 0.0;
    float avg_infer_ms = 0.0f;
};

class AnnotatedView {
  public:
    explicit AnnotatedView(ViewSettings settings) : settings_(std::move(settings)) {}

    // A crossing the batch store accepted (boards) or counted (chickens):
    // highlight the track and float a notice from the box's centre.
    void note_talenan_crossing(int track_id, const cv::Vec4f& box, float cx, int frame_idx);
    void note_ayam_crossing(int track_id, const cv::Vec4f& box, float cx, int frame_idx);

    // Boxes and id labels of the rows that have a track, boards first; a
    // highlighted track is green and thicker. Rows without a track are not drawn.
    void draw_tracks(cv::Mat& frame, const ClassRows& talenan, const TrackResult& talenan_result,
                     const ClassRows& ayam, const TrackResult& ayam_result) const;

    // Sets (never adds to) the frame-wide effects from the frame's outcome.
    void start_effects(bool ayam_counted, bool batch_closed, bool new_batch);

    // Counting line, hero count, status bar, banner, footer and popups, then
    // every effect one frame shorter.
    void draw_overlay(cv::Mat& frame, const ViewFigures& figures);

    // The loop's frame index went from `old_frame_idx` back to 0 (a cutoff
    // reset): highlights and frame-wide effects end; popups keep their age.
    void restart_frame_index(int old_frame_idx);

    int flash_left(CountClass cls, int track_id) const;
    int line_flash_left() const { return line_flash_left_; }
    int hero_pulse_left() const { return hero_pulse_left_; }
    int banner_left() const { return banner_left_; }
    const std::vector<Popup>& popups() const { return popups_; }

  private:
    using FlashMap = std::unordered_map<int, int>;

    void draw_class(cv::Mat& frame, CountClass cls, const ClassRows& rows,
                    const TrackResult& result) const;
    static void count_down(FlashMap& flashes);

    ViewSettings settings_;
    FlashMap ayam_flash_;
    FlashMap talenan_flash_;
    int line_flash_left_ = 0;
    int hero_pulse_left_ = 0;
    int banner_left_ = 0;
    std::vector<Popup> popups_;
};
