#pragma once
// Whether processing keeps up with the belt. A bird must not move more than
// about half its width between two processed frames, or the trackers can no
// longer tell which box is which and the count runs low; a machine too slow
// for its camera (frames passed over) turns any belt into a fast one. The
// monitor compares the rate frames are processed at with the rate the belt's
// speed needs, and says when the one falls below the other, again now and then
// while it stays so, and when it recovers (once the rate has sufficed for a
// whole window, so one spell is one warning and one recovery). When the loop is so slow that no
// track can follow a bird at all, the belt's speed cannot be measured: chickens
// detected on most frames of the window while no track follows anything is
// that case, and is said the same way, with the needed rate unknown. A single
// pause in processing (a loop descheduled on a starved machine) can lose birds
// while the rate over the window still looks fine: a pause longer than the
// trackers' predictions bridge, in which the belt moved birds several widths,
// begins a spell behind the belt of its own, booked from the pause's start.
// A new connection starts afresh (restart()): its gap is the source's, said
// and booked where the source is.
//
// Owns only its figures. Lifecycle: construct -> on_frame() once per processed
// frame with the counting core's view of the belt -> take_seconds_behind() as
// often as the caller books the time. One thread (the frame loop's). Never
// fails: an unknown belt, or too short a history, judges nothing.
#include <chrono>
#include <deque>
#include <optional>

#include "count/counting_core.hpp"

struct PaceSettings {
    // The farthest a bird may move between processed frames, in its widths.
    double max_step_widths = 0.5;
    // The processed rate is measured over this span.
    double window_seconds = 5.0;
    // While behind, the warning comes again this often.
    double repeat_seconds = 60.0;
    // A pause in processing loses birds once the belt moved them this many of
    // their widths (and the pause is longer than a prediction bridges).
    double max_pause_widths = 2.0;
};

class PaceMonitor {
  public:
    enum class Say { Nothing, Behind, StillBehind, Recovered };

    explicit PaceMonitor(const PaceSettings& settings = {});

    Say on_frame(FrameClock::time_point now, const CountingCore::BeltView& belt);
    // The source connected anew: the gap before its next frame is not a pause.
    void restart() { restarted_ = true; }

    bool behind() const { return behind_; }
    double processed_fps() const { return processed_fps_; }
    // 0 when not known (nothing can be followed to measure the belt by).
    double needed_fps() const { return needed_fps_; }
    // Behind because chickens are seen but nothing can be followed.
    bool unfollowable() const { return unfollowable_; }
    double belt_px_per_second() const { return belt_speed_; }
    double object_width() const { return object_width_; }
    // Time spent behind, in all and since the last call of take_seconds_behind().
    double seconds_behind() const { return seconds_behind_; }
    double take_seconds_behind();
    // How long the present spell behind has lasted (0 when keeping up).
    double spell_seconds() const;
    // When the spell began with a pause in processing: how long it was and how
    // far the belt moved meanwhile (0 otherwise).
    double pause_seconds() const { return behind_ ? pause_seconds_ : 0.0; }
    double pause_px() const { return behind_ ? pause_seconds_ * belt_speed_ : 0.0; }

  private:
    PaceSettings s_;
    struct Seen {
        FrameClock::time_point at;
        bool chickens;
        bool followed;
    };
    std::deque<Seen> frames_;
    bool unfollowable_ = false;
    bool behind_ = false;
    double processed_fps_ = 0.0;
    double needed_fps_ = 0.0;
    double belt_speed_ = 0.0;
    double object_width_ = 0.0;
    double seconds_behind_ = 0.0;
    double booked_ = 0.0;
    FrameClock::time_point last_{};
    bool restarted_ = false;
    double pause_seconds_ = 0.0;
    FrameClock::time_point spell_start_{};
    FrameClock::time_point last_said_{};
    // While behind: since when the rate has sufficed without a break.
    std::optional<FrameClock::time_point> enough_since_;
};
