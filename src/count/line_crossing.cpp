#include "count/line_crossing.hpp"

#include <cmath>
#include <limits>

namespace {

constexpr float kNoCrossing = std::numeric_limits<float>::quiet_NaN();

}  // namespace

int resolve_line_x(int width, int line_x_setting, float line_x_frac) {
    if (line_x_setting >= 0) return line_x_setting;
    if (std::fabs(line_x_frac - 0.5f) > 0.000001f) {
        const float x = static_cast<float>(width) * line_x_frac;
        // A fraction far outside 0..1 must still give a line (off-frame), not an undefined cast.
        if (!(x > static_cast<float>(std::numeric_limits<int>::min()))) {
            return std::numeric_limits<int>::min();
        }
        if (!(x < static_cast<float>(std::numeric_limits<int>::max()))) {
            return std::numeric_limits<int>::max();
        }
        return static_cast<int>(x);
    }
    return width / 2;
}

bool crossed_line(float prev_cx, float cur_cx, int line_x, const std::string& direction) {
    const float line = static_cast<float>(line_x);
    const bool to_left = prev_cx > line && cur_cx <= line;
    const bool to_right = prev_cx < line && cur_cx >= line;
    if (direction == "ltr") return to_right;
    if (direction == "both") return to_left || to_right;
    return to_left;
}

std::vector<CrossingEvent> crossing_pass(CountClass cls, const TrackResult& result,
                                         const std::vector<float>& centre_x, TrackedMap& tracked,
                                         CountedSet& counted, int line_x,
                                         const std::string& direction,
                                         FrameClock::time_point frame_time,
                                         int confirm_streak) {
    std::vector<CrossingEvent> events;
    const int rows = static_cast<int>(centre_x.size());
    for (int i = 0; i < rows; ++i) {
        const auto assoc = result.det_to_id.find(i);
        if (assoc == result.det_to_id.end()) continue;
        const int id = assoc->second;
        const float cx = centre_x[i];

        const auto [entry, inserted] = tracked.try_emplace(id, TrackedInfo{cx, frame_time});
        if (inserted) continue;  // first sighting: nothing to compare with yet
        TrackedInfo& info = entry->second;
        const auto found = result.det_evidence.find(i);
        const TrackEvidence evidence =
            found == result.det_evidence.end() ? TrackEvidence{confirm_streak, 1, 1, confirm_streak}
                                               : found->second;
        // A box over the joint of two birds says nothing of where this track's bird is.
        if (evidence.bridging) continue;
        if (evidence.high_recent >= confirm_streak) info.confirmed = true;
        if (!info.confirmed && evidence.high_recent <= 1) info.crossed_from = kNoCrossing;
        if (crossed_line(info.last_cx, cx, line_x, direction)) info.crossed_from = info.last_cx;
        // A track found in fewer than half of the frames it lived through follows something
        // the detector sees only now and then (a box over two touching birds, a stray part of
        // one), not a bird of its own.
        const bool trusted = info.confirmed && 2 * evidence.hits >= evidence.age;
        if (!std::isnan(info.crossed_from) && trusted) {
            if (crossed_line(info.crossed_from, cx, line_x, direction) && counted.insert(id).second)
                events.push_back(CrossingEvent{cls, id, i, cx});
            info.crossed_from = kNoCrossing;
        }
        info.last_cx = cx;
        info.last_seen = frame_time;
    }

    // A confirmed ayam track that slipped out of the map (pruned) still needs a starting side, or
    // its next association beyond the line would go uncounted.
    if (cls == CountClass::Ayam) {
        for (const auto& [id, x] : result.lost_cx) {
            // Only confirmed tracks are reported lost.
            TrackedInfo seeded{x, frame_time};
            seeded.confirmed = true;
            tracked.try_emplace(id, seeded);
        }
    }
    return events;
}

void prune_stale_tracks(TrackedMap& tracked, double max_age_seconds, FrameClock::time_point now) {
    for (auto it = tracked.begin(); it != tracked.end();) {
        const auto age =
            std::chrono::duration_cast<std::chrono::seconds>(now - it->second.last_seen);
        if (static_cast<double>(age.count()) > max_age_seconds) {
            it = tracked.erase(it);
        } else {
            ++it;
        }
    }
}
