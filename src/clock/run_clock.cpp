/*
 * A flag fixed at construction picks the path of each time query. A live clock calls its two
 * sources, while a video clock adds one atomic position to both stored starts, so wall and
 * monotonic time advance together. FramePositions keeps its own state and turns frame stamps into
 * offsets of the kind advance_to() takes.
 */
#include "clock/run_clock.hpp"

#include <cmath>
#include <utility>

std::shared_ptr<RunClock> RunClock::live(WallSource wall, MonoSource mono) {
    if (!wall) wall = [] { return std::chrono::system_clock::now(); };
    if (!mono) mono = [] { return std::chrono::steady_clock::now(); };
    const WallTime start = wall();
    return std::shared_ptr<RunClock>(new RunClock(false, std::move(wall), std::move(mono), start));
}

std::shared_ptr<RunClock> RunClock::video(WallTime start) {
    // Whole seconds, so a stamp of the run (second resolution) is the start's
    // stamp plus the whole seconds of video before it, on any run.
    const auto whole = std::chrono::floor<std::chrono::seconds>(start);
    return std::shared_ptr<RunClock>(new RunClock(true, {}, {}, whole));
}

// mono_start_ is initialized from the member mono_, because the parameter has already been moved
// from; this relies on mono_ being declared before mono_start_.
RunClock::RunClock(bool video, WallSource wall, MonoSource mono, WallTime wall_start)
    : video_(video),
      wall_(std::move(wall)),
      mono_(std::move(mono)),
      wall_start_(wall_start),
      mono_start_(mono_ ? mono_() : std::chrono::steady_clock::now()) {}

RunClock::WallTime RunClock::wall_now() const {
    if (!video_) return wall_();
    return wall_start_ + std::chrono::duration_cast<WallTime::duration>(position());
}

RunClock::MonoTime RunClock::mono_now() const {
    if (!video_) return mono_();
    return mono_start_ + position();
}

std::chrono::nanoseconds RunClock::position() const {
    if (!video_) return mono_() - mono_start_;
    return std::chrono::nanoseconds(position_ns_.load());
}

void RunClock::advance_to(std::chrono::nanoseconds position) {
    if (!video_) return;
    const int64_t target = position.count();
    // The load and the store are separate atomic operations, so with two threads advancing at once
    // the smaller target could win.
    if (target > position_ns_.load()) position_ns_.store(target);
}

void RunClock::advance_by(std::chrono::nanoseconds step) {
    advance_to(position() + step);
}

FramePositions::FramePositions(double fps)
    : interval_(std::chrono::nanoseconds(
          static_cast<int64_t>(std::llround(1e9 / (fps > 1.0 && std::isfinite(fps) ? fps : 25.0))))) {}

std::chrono::nanoseconds FramePositions::next(double timestamp_ms) {
    const bool stamped = std::isfinite(timestamp_ms) && timestamp_ms >= 0.0 && timestamp_ms < 1e15;
    const auto stamp = std::chrono::nanoseconds(
        stamped ? static_cast<int64_t>(std::llround(timestamp_ms * 1e6)) : 0);
    if (first_) {
        first_ = false;
        last_ = stamp;
        return last_;
    }
    // At 25 fps the interval is 40 ms: after 80 ms, a stamp of 0 or 80 gives 120 ms, while 95
    // gives 95.
    last_ = stamped && stamp > last_ ? stamp : last_ + interval_;
    return last_;
}
