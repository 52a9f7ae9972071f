#pragma once
// How far behind a live camera the frame loop counts, and how many of the
// camera's frames it never read, from the stream's own time stamps against the
// steady clock.
//
// Within one connection a frame taken at wall time t with stream time s is
// (t - t0) - (s - s0) behind the connection's first frame; the least of that
// over the connection is the stream's own delay (network, decoder), so the
// lag is the rest: the time frames waited to be decoded and taken. A stream
// whose time stamps do not advance (some cameras stamp nothing) is timed by
// its frames at its rate instead; of the two, the later stream time wins, so
// frames lost on the way do not look like a lag. The camera's frames missing
// between the first and the last one read are frames never read.
//
// Pure logic: owns only its figures. Lifecycle: restart() at each connection
// -> on_frame() for each frame the loop takes. One thread (the frame loop's).
// Never fails: an unusable time stamp falls back to counting frames.
//
// LagSpells decides, from the lag of each frame taken and the time it was
// taken, when the stream is reopened at the present and what is said: one
// warning when a spell behind the camera begins, one line when it is over.
// Same lifecycle and thread; it owns the spell's figures.
#include <chrono>
#include <cstdint>

class CameraLag {
  public:
    using Clock = std::chrono::steady_clock;

    // A new connection: its stream time starts again.
    void restart();
    // The connection's first frame read, warm-up included: the freshest the
    // stream is. Without it the first frame taken stands in.
    void start(Clock::time_point at, double pos_msec, int64_t number);
    bool started() const { return started_; }

    // The frame the loop takes at `now`: its stream time in milliseconds (NaN
    // or negative: none), its number among the frames read on this connection
    // (from 1, warm-up and passed over ones included), the stream's rate, and the longest
    // single read since the frame before: a read that waited this long
    // (kSilence) waited for a camera that sent nothing, and the time the
    // camera was silent is no lag of the reader's.
    void on_frame(Clock::time_point now, double pos_msec, int64_t number, double fps,
                  double longest_read = 0.0);
    static constexpr double kSilence = 2.0;

    // The last frame's lag behind the camera, in seconds.
    double seconds() const { return lag_; }
    // Frames the camera sent that were never read, this run.
    int64_t frames_never_read() const { return missing_before_ + missing_now_; }
    // Frames lost between connections (a stream reopened to catch up).
    void add_never_read(int64_t frames) { missing_before_ += frames; }

  private:
    bool started_ = false;
    Clock::time_point t0_{};
    double pos0_ = 0.0;
    bool pos_usable_ = false;
    int64_t number0_ = 0;
    double least_ = 0.0;
    double lag_ = 0.0;
    int64_t missing_before_ = 0;  // of earlier connections
    int64_t missing_now_ = 0;     // of this one
};

class LagSpells {
  public:
    using Clock = std::chrono::steady_clock;

    // bound: the lag past which the stream is reopened (0 or less: never).
    // A spell is over once no reopening was needed for `calm` and the lag is
    // within half the bound: a stream that catches up and falls behind again
    // within a few seconds is one spell, not a warning each time.
    explicit LagSpells(double bound, Clock::duration calm = std::chrono::seconds(30))
        : bound_(bound), calm_(calm) {}

    struct Step {
        bool reopen = false;     // too far behind: reopen the stream at the present
        bool warn = false;       // a spell begins: say so, with the figures
        bool recovered = false;  // the spell is over: say so once, with its figures
    };
    // The frame taken at `at`, `lag` seconds behind its camera.
    Step on_frame(Clock::time_point at, double lag);
    // What a reopening cost: camera time not counted and its frames.
    void book(double seconds_not_counted, int64_t frames);

    double bound() const { return bound_; }
    bool behind() const { return behind_; }
    // The present (or last) spell's reopenings and what they cost.
    int catch_ups() const { return catch_ups_; }
    double spell_not_counted() const { return spell_not_counted_; }
    int64_t spell_never_read() const { return spell_never_read_; }
    // The whole run's.
    int all_catch_ups() const { return all_catch_ups_; }
    double all_not_counted() const { return all_not_counted_; }

  private:
    double bound_;
    Clock::duration calm_;
    bool behind_ = false;
    Clock::time_point last_catch_up_{};
    int catch_ups_ = 0;
    double spell_not_counted_ = 0.0;
    int64_t spell_never_read_ = 0;
    int all_catch_ups_ = 0;
    double all_not_counted_ = 0.0;
};
