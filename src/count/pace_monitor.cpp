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
    const bool first = frames_.empty() || restarted_;
    if (restarted_) frames_.clear();
    restarted_ = false;
    const double gap = first || now <= last_ ? 0.0 : seconds(now - last_);
    if (behind_) seconds_behind_ += gap;
    last_ = now;
    frames_.push_back({now, belt.chickens_seen, belt.followed > 0});
    const auto window = std::chrono::duration_cast<FrameClock::duration>(
        std::chrono::duration<double>(s_.window_seconds));
    while (frames_.size() > 1 && now - frames_.front().at > window) frames_.pop_front();

    const bool paused = belt.known && belt.object_width > 0.0 && belt.frame_interval > 0.0 &&
                        gap > CountingCore::kMaxStepsBridged * belt.frame_interval &&
                        gap * belt.px_per_second > s_.max_pause_widths * belt.object_width;
    if (paused) {
        enough_since_.reset();
        if (!behind_) {
            behind_ = true;
            unfollowable_ = false;
            belt_speed_ = belt.px_per_second;
            object_width_ = belt.object_width;
            pause_seconds_ = gap;
            seconds_behind_ += gap;
            spell_start_ = now - std::chrono::duration_cast<FrameClock::duration>(
                                     std::chrono::duration<double>(gap));
            last_said_ = now;
            return Say::Behind;
        }
    }

    // A rate is only judged over a full window: the first frames after a start
    // or a reconnection say nothing yet.
    const double span = seconds(frames_.back().at - frames_.front().at);
    if (frames_.size() < 2 || span < 0.8 * s_.window_seconds) return Say::Nothing;
    processed_fps_ = static_cast<double>(frames_.size() - 1) / span;
    size_t with_chickens = 0, followed = 0;
    for (const Seen& f : frames_) {
        with_chickens += f.chickens ? 1 : 0;
        followed += f.followed ? 1 : 0;
    }
    // Chickens on four frames in five and not one followed: they move too far
    // between processed frames for any track to hold them.
    const bool lost_all = followed == 0 && 5 * with_chickens >= 4 * frames_.size();

    bool slow = false;
    bool fast_enough = false;
    if (belt.known && belt.object_width > 0.0) {
        belt_speed_ = belt.px_per_second;
        object_width_ = belt.object_width;
        needed_fps_ = belt.px_per_second / (s_.max_step_widths * belt.object_width);
        slow = processed_fps_ < needed_fps_;
        fast_enough = processed_fps_ >= kRecoverMargin * needed_fps_;
    } else {
        needed_fps_ = 0.0;
    }

    if (!behind_) {
        if (!slow && !lost_all) return Say::Nothing;
        behind_ = true;
        pause_seconds_ = 0.0;
        unfollowable_ = !slow;
        if (unfollowable_) needed_fps_ = 0.0;
        spell_start_ = now;
        last_said_ = now;
        return Say::Behind;
    }
    // Recovered once the rate is known to suffice again, or, behind for want
    // of anything followed, once the birds are followed again.
    // A bird followed now and then proves little: at such a pace a track may
    // hold the next bird instead of its own, and its speed is then wrong too.
    const bool mostly_followed = 2 * followed >= with_chickens;
    const bool enough =
        unfollowable_ ? mostly_followed && !slow : fast_enough && !lost_all;
    // And it must last a whole window: a rate or a belt figure that wavers at
    // the limit would otherwise say behind and keeps up again within a second,
    // over and over.
    if (!enough) {
        enough_since_.reset();
    } else if (!enough_since_) {
        enough_since_ = now;
    }
    const bool recovered = enough_since_ && seconds(now - *enough_since_) >= s_.window_seconds;
    if (recovered) {
        enough_since_.reset();
        behind_ = false;
        unfollowable_ = false;
        return Say::Recovered;
    }
    if (slow) unfollowable_ = false;
    if (unfollowable_) needed_fps_ = 0.0;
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
