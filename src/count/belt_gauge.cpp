#include "count/belt_gauge.hpp"

#include <algorithm>
#include <cmath>

namespace {

double seconds_in(FrameClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

double BeltGauge::median_of(const std::deque<Sample>& samples, std::vector<double>& scratch) {
    scratch.clear();
    for (const Sample& s : samples) scratch.push_back(s.value);
    const auto mid = scratch.begin() + static_cast<long>(scratch.size() / 2);
    std::nth_element(scratch.begin(), mid, scratch.end());
    return *mid;
}

void BeltGauge::on_frame(FrameClock::time_point now, int line_x,
                         const std::vector<Sighting>& seen) {
    bool new_speed = false, new_width = false;
    for (const Sighting& s : seen) {
        if (!(s.width > 0.0f)) continue;
        const float off_line = std::abs(s.cx - static_cast<float>(line_x));
        if (off_line > kBandWidths * s.width) continue;
        auto [it, fresh] = entered_.try_emplace(s.track_id);
        Entry& e = it->second;
        if (fresh) {
            e.first_at = now;
            e.x = s.cx;
            e.y = s.cy;
        }
        e.last_at = now;
        // One width per bird, taken at the line: a large bird stays longer
        // in the band and must not count for more.
        if (s.chicken && !e.width_taken && off_line <= 0.5f * s.width) {
            e.width_taken = true;
            ++birds_;
            widths_.push_back({now, s.width});
            new_width = true;
        }
        const double span = seconds_in(now - e.first_at);
        if (span >= kMinBaselineSeconds) {
            speeds_.push_back({now, std::hypot(s.cx - e.x, s.cy - e.y) / span});
            new_speed = true;
        }
    }
    // A track not seen in the band for a while has left it (or was lost).
    for (auto it = entered_.begin(); it != entered_.end();) {
        if (seconds_in(now - it->second.last_at) > 1.0)
            it = entered_.erase(it);
        else
            ++it;
    }
    const auto window = std::chrono::duration_cast<FrameClock::duration>(
        std::chrono::duration<double>(kWindowSeconds));
    while (!speeds_.empty() && now - speeds_.front().at > window) speeds_.pop_front();
    while (widths_.size() > kWidthBirds) widths_.pop_front();
    // An empty stretch of belt keeps the last figures: the belt did not change.
    if (new_speed) px_per_second_ = median_of(speeds_, scratch_);
    if (new_width) width_ = median_of(widths_, scratch_);
}
