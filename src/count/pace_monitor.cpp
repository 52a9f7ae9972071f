#include "count/pace_monitor.hpp"

namespace {

double seconds(FrameClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Keeping up again needs a margin, so a rate that hovers at the limit does not
// flap between the two.
constexpr double kRecoverMargin = 1.1;

}  // namespace

PaceMonitor::PaceMonitor(const PaceSettings& settings) : s_(settings) {}

PaceMonitor::Say PaceMonitor::on_frame(FrameClock::time_point now,
                                       const CountingCore::BeltView& belt) {
    const bool first = times_.empty();
    if (behind_ && !first && now > last_) seconds_behind_ += seconds(now - last_);
    last_ = now;
    times_.push_back(now);
    const auto window = std::chrono::duration_cast<FrameClock::duration>(
        std::chrono::duration<double>(s_.window_seconds));
    while (times_.size() > 1 && now - times_.front() > window) times_.pop_front();

    // A rate is only judged over a full window: the first frames after a start
    // or a reconnection say nothing yet.
    const double span = seconds(times_.back() - times_.front());
    if (times_.size() < 2 || span < 0.8 * s_.window_seconds) return Say::Nothing;
    processed_fps_ = static_cast<double>(times_.size() - 1) / span;
    if (!belt.known || !(belt.object_width > 0.0)) return Say::Nothing;
    belt_speed_ = belt.px_per_second;
    object_width_ = belt.object_width;
    needed_fps_ = belt.px_per_second / (s_.max_step_widths * belt.object_width);

    if (!behind_) {
        if (processed_fps_ >= needed_fps_) return Say::Nothing;
        behind_ = true;
        spell_start_ = now;
        last_said_ = now;
        return Say::Behind;
    }
    if (processed_fps_ >= kRecoverMargin * needed_fps_) {
        behind_ = false;
        return Say::Recovered;
    }
    if (seconds(now - last_said_) >= s_.repeat_seconds) {
        last_said_ = now;
        return Say::StillBehind;
    }
    return Say::Nothing;
}

double PaceMonitor::take_seconds_behind() {
    const double d = seconds_behind_ - booked_;
    booked_ = seconds_behind_;
    return d;
}

double PaceMonitor::spell_seconds() const {
    return behind_ ? seconds(last_ - spell_start_) : 0.0;
}
