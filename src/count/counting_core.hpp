#pragma once
// The counting core: one frame's detections in, the frame's line crossings out.
//
// Owns the class split and suppression of each frame, one ByteTrack tracker
// per class, the track-id counter both trackers share, the per-track crossing
// state (last centre, last seen), the sets of counted track ids and the belt's
// motion as the established tracks of both classes show it. It knows nothing
// of batches, files or clocks: the caller passes each frame's time.
//
// Time between processed frames is measured in steps of the shortest recent
// frame interval, so a frame passed over (a live camera faster than the loop)
// moves every prediction twice as far instead of breaking the tracks. When
// that step changes, the tracks' velocities are rescaled to it.
//
// Lifecycle: construct from CountingSettings -> set_line_x() after every
// connection -> update() once per processed frame -> reset() at a daily
// cutoff reset -> destroy. One thread only (the frame loop's). Nothing here
// fails: empty or unusable detections count nothing.
#include <memory>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "count/belt_gauge.hpp"
#include "count/class_split.hpp"
#include "count/line_crossing.hpp"
#include "detect/yolo_decode.hpp"
#include "track/byte_tracker.hpp"

struct CountingSettings {
    int ayam_class_id = 0;
    int talenan_class_id = 0;
    TrackerSettings ayam_tracker;
    TrackerSettings talenan_tracker;
    std::string cross_direction;
    double tracked_prune_sec = 0.0;
};

// The counting settings of a configuration record; AppConfig{} gives the
// service's defaults, so nothing else keeps a copy of them.
CountingSettings counting_settings_from(const AppConfig& config);

class CountingCore {
  public:
    // The most frame steps one prediction bridges: a longer pause in processing
    // moves the birds past where their tracks expect them.
    static constexpr double kMaxStepsBridged = 16.0;

    explicit CountingCore(const CountingSettings& settings);
    CountingCore(const CountingCore&) = delete;
    CountingCore& operator=(const CountingCore&) = delete;

    void set_line_x(int line_x) { line_x_ = line_x; }
    int line_x() const { return line_x_; }

    // Counts one processed frame taken at `frame_time`. An empty list (nothing
    // found, or a still frame) moves no tracker and counts nothing; per-track
    // state older than the prune age is dropped either way. Returns the
    // frame's crossings, cutting boards first, then chickens, each in row
    // order; valid until the next call.
    const std::vector<CrossingEvent>& update(const std::vector<Detection>& detections,
                                             FrameClock::time_point frame_time);

    // Whether the last update had a chicken detection before suppression.
    bool saw_ayam() const { return saw_ayam_; }
    // The last update's rows after suppression and their tracker results.
    const ClassRows& rows(CountClass cls) const {
        return cls == CountClass::Ayam ? ayam_ : talenan_;
    }
    const TrackResult& result(CountClass cls) const {
        return cls == CountClass::Ayam ? ayam_result_ : talenan_result_;
    }
    float score_of(const CrossingEvent& e) const { return rows(e.cls).scores(e.row); }

    // Keeps new track ids above `id`: ids counted by an open batch must not be
    // handed to fresh tracks, or those tracks go uncounted. Never lowers them.
    void reserve_ids_through(int id);
    int last_track_id() const { return ids_->last(); }

    // Drops every track, crossing state and counted id; new ids start again
    // just above `highest_taken_id`.
    void reset(int highest_taken_id);

    // The belt as the established tracks show it around the line (see
    // BeltGauge): its speed in pixels per second and the typical width of a
    // chicken's box, or nothing known yet.
    struct BeltView {
        bool known = false;
        // The figures below come from fewer birds than `known` needs: enough
        // to size what passed the line, not to judge the pace by.
        bool rough = false;
        double px_per_second = 0.0;
        double object_width = 0.0;
        double frame_interval = 0.0;  // the shortest recent one, in seconds
        // The last frame: chickens were detected, and how many tracks of either
        // class matched in it had been matched often enough to know their motion.
        bool chickens_seen = false;
        int followed = 0;
    };
    BeltView belt() const;

    // Where both trackers expect their objects now, as x1, y1, x2, y2: the
    // tracks matched in the last update and those lost but still kept.
    void kept_boxes(std::vector<Eigen::Vector4f>& out) const;

    size_t counted_ayam() const { return counted_ayam_.size(); }
    size_t counted_talenan() const { return counted_talenan_.size(); }

  private:
    CountingSettings settings_;
    int line_x_ = 0;
    std::shared_ptr<TrackIdCounter> ids_;
    ByteTracker tracker_ayam_;
    ByteTracker tracker_talenan_;
    TrackedMap tracked_ayam_;
    TrackedMap tracked_talenan_;
    CountedSet counted_ayam_;
    CountedSet counted_talenan_;

    ClassRows ayam_;
    ClassRows talenan_;
    TrackResult ayam_result_;
    TrackResult talenan_result_;
    bool saw_ayam_ = false;
    std::vector<CrossingEvent> events_;

    // Frame timing: the last processed frame's time and the recent intervals.
    bool have_last_time_ = false;
    FrameClock::time_point last_time_{};
    std::vector<double> intervals_;  // ring of the last kIntervals intervals, seconds
    std::vector<double> interval_scratch_;
    size_t interval_next_ = 0;
    double reference_interval_ = 0.0;
    BeltMotion belt_;
    int followed_ = 0;
    // Scratch of learn_belt(), kept so a steady scene does not allocate per frame.
    std::vector<float> belt_vx_, belt_vy_;
    // What the pace check is told; the trackers never see it.
    BeltGauge gauge_;
    std::vector<BeltGauge::Sighting> sightings_;

    float steps_for(FrameClock::time_point frame_time);
    void learn_belt();
    void gauge_belt(FrameClock::time_point frame_time);
};
