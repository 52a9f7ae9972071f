#include "count/counting_core.hpp"

#include <algorithm>
#include <utility>

namespace {

TrackerSettings tracker_settings(float high, float low, float match, int buffer, int min_hits) {
    TrackerSettings t;
    t.high_thresh = high;
    t.low_thresh = low;
    t.match_thresh = match;
    t.track_buffer = buffer;
    t.min_hits = min_hits;
    return t;
}

ByteTracker make_tracker(const TrackerSettings& t, std::shared_ptr<TrackIdCounter> ids) {
    return ByteTracker(t.high_thresh, t.low_thresh, t.match_thresh, t.track_buffer, t.min_hits,
                       std::move(ids));
}

void append(std::vector<CrossingEvent>& to, const std::vector<CrossingEvent>& events) {
    to.insert(to.end(), events.begin(), events.end());
}

}  // namespace

CountingSettings counting_settings_from(const AppConfig& c) {
    CountingSettings s;
    s.ayam_class_id = c.AYAM_CLASS_ID;
    s.talenan_class_id = c.TALENAN_CLASS_ID;
    s.ayam_tracker = tracker_settings(c.TRACK_HIGH_THRESH_0, c.TRACK_LOW_THRESH_0,
                                      c.TRACK_MATCH_THRESH_0, c.TRACK_BUFFER_0, c.TRACK_MIN_HITS_0);
    s.talenan_tracker =
        tracker_settings(c.TRACK_HIGH_THRESH_1, c.TRACK_LOW_THRESH_1, c.TRACK_MATCH_THRESH_1,
                         c.TRACK_BUFFER_1, c.TRACK_MIN_HITS_1);
    s.cross_direction = c.CROSS_DIRECTION;
    s.tracked_prune_sec = static_cast<double>(c.TRACKED_PRUNE_SEC);
    return s;
}

CountingCore::CountingCore(const CountingSettings& settings)
    : settings_(settings),
      ids_(std::make_shared<TrackIdCounter>()),
      tracker_ayam_(make_tracker(settings.ayam_tracker, ids_)),
      tracker_talenan_(make_tracker(settings.talenan_tracker, ids_)) {}

const std::vector<CrossingEvent>& CountingCore::update(const std::vector<Detection>& detections,
                                                       FrameClock::time_point frame_time) {
    events_.clear();
    saw_ayam_ = false;
    if (!detections.empty()) {
        split_classes(detections, settings_.ayam_class_id, settings_.talenan_class_id, ayam_,
                      talenan_);
        saw_ayam_ = ayam_.size() > 0;
        suppress_rows(ayam_);
        suppress_rows(talenan_);

        // Both trackers move on every frame with detections, also the one
        // whose class has none, so their tracks age together.
        ayam_result_ = tracker_ayam_.update(ayam_.boxes, ayam_.scores);
        talenan_result_ = tracker_talenan_.update(talenan_.boxes, talenan_.scores);

        // Boards first: a board and a chicken crossing in one frame close the
        // batch before the chicken opens the next one.
        append(events_, crossing_pass(CountClass::Talenan, talenan_result_, talenan_.cx,
                                      tracked_talenan_, counted_talenan_, line_x_,
                                      settings_.cross_direction, frame_time,
                                      settings_.talenan_tracker.min_hits));
        append(events_, crossing_pass(CountClass::Ayam, ayam_result_, ayam_.cx, tracked_ayam_,
                                      counted_ayam_, line_x_, settings_.cross_direction,
                                      frame_time, settings_.ayam_tracker.min_hits));

        // A dropped track's id is never handed out again, so its crossing
        // state can go now instead of at the prune age; on a noisy stream the
        // short-lived tracks would otherwise pile up for minutes.
        for (const int id : talenan_result_.removed_ids) tracked_talenan_.erase(id);
        for (const int id : ayam_result_.removed_ids) tracked_ayam_.erase(id);
    } else {
        for (ClassRows* rows : {&ayam_, &talenan_}) {
            rows->boxes.resize(0, 4);
            rows->scores.resize(0);
            rows->cx.clear();
            rows->detections.clear();
        }
        for (TrackResult* r : {&ayam_result_, &talenan_result_}) {
            r->det_to_id.clear();
            r->det_evidence.clear();
            r->lost_cx.clear();
            r->removed_ids.clear();
        }
    }
    prune_stale_tracks(tracked_ayam_, settings_.tracked_prune_sec, frame_time);
    prune_stale_tracks(tracked_talenan_, settings_.tracked_prune_sec, frame_time);
    return events_;
}

void CountingCore::reserve_ids_through(int id) {
    ids_->restart_after(std::max(ids_->last(), id));
}

void CountingCore::reset(int highest_taken_id) {
    tracker_ayam_.reset();
    tracker_talenan_.reset();
    tracked_ayam_.clear();
    tracked_talenan_.clear();
    counted_ayam_.clear();
    counted_talenan_.clear();
    ids_->restart_after(std::max(0, highest_taken_id));
}
