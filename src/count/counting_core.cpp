#include "count/counting_core.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace {

TrackerSettings tracker_settings(float high, float low, float match, int buffer, int min_hits,
                                 int window, float dist) {
    TrackerSettings t;
    t.high_thresh = high;
    t.low_thresh = low;
    t.match_thresh = match;
    t.track_buffer = buffer;
    t.min_hits = min_hits;
    t.confirm_window = window;
    t.match_dist = dist;
    return t;
}

// Intervals remembered for the reference step: a few seconds of frames, so a
// camera that changes its rate is followed, and one late frame is not the rule.
constexpr size_t kIntervals = 64;

template <class T>
T median_of(std::vector<T>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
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
                                      c.TRACK_MATCH_THRESH_0, c.TRACK_BUFFER_0, c.TRACK_MIN_HITS_0,
                                      c.TRACK_CONFIRM_WINDOW_0, c.TRACK_MATCH_DIST_0);
    s.talenan_tracker = tracker_settings(
        c.TRACK_HIGH_THRESH_1, c.TRACK_LOW_THRESH_1, c.TRACK_MATCH_THRESH_1, c.TRACK_BUFFER_1,
        c.TRACK_MIN_HITS_1, c.TRACK_CONFIRM_WINDOW_1, c.TRACK_MATCH_DIST_1);
    s.cross_direction = c.CROSS_DIRECTION;
    s.tracked_prune_sec = static_cast<double>(c.TRACKED_PRUNE_SEC);
    return s;
}

CountingCore::CountingCore(const CountingSettings& settings)
    : settings_(settings),
      ids_(std::make_shared<TrackIdCounter>()),
      tracker_ayam_(settings.ayam_tracker, ids_),
      tracker_talenan_(settings.talenan_tracker, ids_) {}

float CountingCore::steps_for(FrameClock::time_point frame_time) {
    if (!have_last_time_) {
        have_last_time_ = true;
        last_time_ = frame_time;
        return 1.0f;
    }
    const double dt = std::chrono::duration<double>(frame_time - last_time_).count();
    last_time_ = frame_time;
    if (!(dt > 0.0)) return 1.0f;  // no usable time: assume the usual pace
    if (intervals_.size() < kIntervals) {
        intervals_.push_back(dt);
    } else {
        intervals_[interval_next_] = dt;
        interval_next_ = (interval_next_ + 1) % kIntervals;
    }
    // A live loop's frame times are when it took each frame, not when the camera did: two frames
    // taken a few milliseconds apart (a burst off the network, a still frame done at once) say
    // nothing of the camera's pace. The step is the shortest interval of at least half the usual.
    interval_scratch_ = intervals_;
    const double usual = median_of(interval_scratch_);
    double shortest = usual;
    for (const double i : intervals_) {
        if (i >= 0.5 * usual) shortest = std::min(shortest, i);
    }
    if (reference_interval_ > 0.0 && shortest != reference_interval_) {
        // The trackers keep velocities per step: a new step measured in the old one would throw
        // every prediction off at once, and a belt of birds all re-found under new ids counts
        // those near the line again.
        const float factor = static_cast<float>(shortest / reference_interval_);
        tracker_ayam_.rescale_step(factor);
        tracker_talenan_.rescale_step(factor);
        belt_.vx *= factor;
        belt_.vy *= factor;
    }
    reference_interval_ = shortest;
    // Quarter steps: a file's frame times are exact, a camera's jitter a little; either way a
    // frame at the usual pace is exactly one step.
    const double steps = std::round(4.0 * dt / reference_interval_) / 4.0;
    return static_cast<float>(std::clamp(steps, 0.25, kMaxStepsBridged));
}

void CountingCore::learn_belt() {
    // Every object on the belt moves with it: the median motion of the tracks that have been
    // matched often enough to know theirs, boards and chickens alike.
    std::vector<float>& vx = belt_vx_;
    std::vector<float>& vy = belt_vy_;
    vx.clear();
    vy.clear();
    for (const ByteTracker* t : {&tracker_ayam_, &tracker_talenan_}) {
        for (const KalmanBoxTracker& k : t->tracked_tracks()) {
            if (k.frames_since_update != 0 || k.hits < 3) continue;
            vx.push_back(k.kf.x(4));
            vy.push_back(k.kf.x(5));
        }
    }
    followed_ = static_cast<int>(vx.size());
    if (vx.empty()) return;
    belt_.known = true;
    belt_.vx = median_of(vx);
    belt_.vy = median_of(vy);
}

void CountingCore::gauge_belt(FrameClock::time_point frame_time) {
    sightings_.clear();
    for (const CountClass cls : {CountClass::Ayam, CountClass::Talenan}) {
        const ClassRows& r = rows(cls);
        const TrackResult& t = result(cls);
        for (const auto& [row, id] : t.det_to_id) {
            const auto e = t.det_evidence.find(row);
            if (e == t.det_evidence.end() || e->second.hits < 3 || e->second.bridging) continue;
            BeltGauge::Sighting s;
            s.track_id = id;
            s.chicken = cls == CountClass::Ayam;
            s.cx = 0.5f * (r.boxes(row, 0) + r.boxes(row, 2));
            s.cy = 0.5f * (r.boxes(row, 1) + r.boxes(row, 3));
            s.width = r.boxes(row, 2) - r.boxes(row, 0);
            sightings_.push_back(s);
        }
    }
    gauge_.on_frame(frame_time, line_x_, sightings_);
}

void CountingCore::kept_boxes(std::vector<Eigen::Vector4f>& out) const {
    out.clear();
    for (const ByteTracker* t : {&tracker_ayam_, &tracker_talenan_}) {
        for (const KalmanBoxTracker& k : t->tracked_tracks()) out.push_back(k.get_state());
        for (const KalmanBoxTracker& k : t->lost_tracks()) out.push_back(k.get_state());
    }
}

CountingCore::BeltView CountingCore::belt() const {
    BeltView v;
    v.chickens_seen = saw_ayam_;
    v.followed = followed_;
    if (!gauge_.roughly_known()) return v;
    v.known = gauge_.known();
    v.rough = !v.known;
    v.px_per_second = gauge_.px_per_second();
    v.object_width = gauge_.chicken_width();
    v.frame_interval = reference_interval_;
    return v;
}

const std::vector<CrossingEvent>& CountingCore::update(const std::vector<Detection>& detections,
                                                       FrameClock::time_point frame_time) {
    events_.clear();
    saw_ayam_ = false;
    const float steps = steps_for(frame_time);
    if (!detections.empty()) {
        split_classes(detections, settings_.ayam_class_id, settings_.talenan_class_id, ayam_,
                      talenan_);
        saw_ayam_ = ayam_.size() > 0;
        suppress_rows(ayam_);
        suppress_rows(talenan_);

        // Both trackers move on every frame with detections, also the one
        // whose class has none, so their tracks age together.
        // Frames without detections move no tracker (the motion gate's still belt must not
        // carry the tracks on), so a step is this frame's own distance from the one before.
        ayam_result_ = tracker_ayam_.update(ayam_.boxes, ayam_.scores, steps, belt_);
        talenan_result_ = tracker_talenan_.update(talenan_.boxes, talenan_.scores, steps, belt_);
        learn_belt();
        gauge_belt(frame_time);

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
        followed_ = 0;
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
