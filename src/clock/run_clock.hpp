#pragma once
// What "now" means to the counting logic and the batch store during one run.
//
// Live sources keep the wall clock: wall_now() reads the system clock and
// mono_now() the monotonic clock (or the sources a test gives), at every call.
// File sources run on video time: the run's start, cut to whole seconds, plus
// the position of the frame being counted. It stands still between frames and
// only the frame loop moves it, so a recording gives the same batches, with
// the same times relative to the start, however fast it is decoded.
//
// Lifecycle: built before the batch store, shared by the frame loop and the
// store (shared_ptr), destroyed after both. Threads: advance_to() from the
// frame-loop thread only; every reader from any thread. Nothing here fails.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class RunClock {
  public:
    using WallTime = std::chrono::system_clock::time_point;
    using MonoTime = std::chrono::steady_clock::time_point;
    using WallSource = std::function<WallTime()>;
    using MonoSource = std::function<MonoTime()>;

    // Wall clock for a live source; `wall` replaces the system clock and
    // `mono` the monotonic one (tests).
    static std::shared_ptr<RunClock> live(WallSource wall = {}, MonoSource mono = {});
    // Video time from `start` (whole seconds kept), at position 0.
    static std::shared_ptr<RunClock> video(WallTime start);

    bool is_video() const { return video_; }
    WallTime wall_now() const;
    MonoTime mono_now() const;
    // The start of video time (whole seconds); for a live clock the moment it was built.
    WallTime start() const { return wall_start_; }
    // Video time since the start; for a live clock the monotonic time since it was built.
    std::chrono::nanoseconds position() const;

    // Video clock only: moves to `position` after the start. Time never runs
    // backwards: an earlier position leaves the clock where it is.
    void advance_to(std::chrono::nanoseconds position);
    // Video clock only: moves by `step`.
    void advance_by(std::chrono::nanoseconds step);

  private:
    RunClock(bool video, WallSource wall, MonoSource mono, WallTime wall_start);

    bool video_;
    WallSource wall_;
    MonoSource mono_;
    WallTime wall_start_;
    MonoTime mono_start_;
    std::atomic<int64_t> position_ns_{0};
};

// Positions of the frames of a file, read one after the other: the container's
// time stamp of each frame where it has a usable one, otherwise the previous
// position plus one frame interval. Positions never run backwards, so missing
// (0), repeated or backward time stamps (the last frames of a stream with
// B-frames read 0) cannot move the clock back or stall it.
class FramePositions {
  public:
    // `fps` is the rate used where a frame has no time stamp; 1 or less counts as 25.
    explicit FramePositions(double fps);

    // Position of the next frame given its time stamp in milliseconds (NaN or
    // negative: none). The first frame is at its time stamp, or 0.
    std::chrono::nanoseconds next(double timestamp_ms);

  private:
    std::chrono::nanoseconds interval_;
    std::chrono::nanoseconds last_{0};
    bool first_ = true;
};
