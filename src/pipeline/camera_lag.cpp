/*
 * Measures a live camera's lag by comparing elapsed wall time with elapsed stream time, and turns
 * that lag into decisions to reopen the stream. CameraLag keeps its baseline per connection and
 * the missing-frame total across them; LagSpells takes a lag per frame and groups reopenings into
 * spells, whose cost book() adds up.
 */
#include "pipeline/camera_lag.hpp"

#include <algorithm>
#include <cmath>

void CameraLag::restart() {
    // Banks this connection's count before clearing it, so the run's total survives.
    missing_before_ += missing_now_;
    missing_now_ = 0;
    started_ = false;
    lag_ = 0.0;
}

namespace {

bool usable(double pos_msec) {
    return std::isfinite(pos_msec) && pos_msec >= 0.0;
}

}  // namespace

void CameraLag::start(Clock::time_point at, double pos_msec, int64_t number) {
    started_ = true;
    t0_ = at;
    pos_usable_ = usable(pos_msec);
    pos0_ = pos_usable_ ? pos_msec : 0.0;
    number0_ = number;
    least_ = 0.0;
    lag_ = 0.0;
}

void CameraLag::on_frame(Clock::time_point now, double pos_msec, int64_t number, double fps,
                         double longest_read) {
    const bool pos_ok = usable(pos_msec);
    if (!started_) {
        start(now, pos_msec, number);
        return;
    }
    const double by_count = fps > 0.0 ? static_cast<double>(number - number0_) / fps : 0.0;
    double stream = by_count;
    if (pos_usable_ && pos_ok) {
        const double by_pos = (pos_msec - pos0_) / 1000.0;
        stream = std::max(stream, by_pos);
        // Frames the time stamps say were sent and the count says were not read.
        if (fps > 0.0) {
            // At 25 fps, 2 s of stream means 50 frames; if the number rose by 40, 10 are missing.
            // The maximum keeps jitter from lowering the count.
            const auto sent = static_cast<int64_t>(std::llround(by_pos * fps));
            missing_now_ = std::max(missing_now_, sent - (number - number0_));
        }
    }
    // 10 s of wall time against 9.5 s of stream gives 0.5; with least_ at 0.2 the lag is 0.3.
    const double raw = std::chrono::duration<double>(now - t0_).count() - stream;
    // After a silent camera the lag goes on from where it was.
    if (longest_read >= kSilence) least_ = std::max(least_, raw - lag_);
    least_ = std::min(least_, raw);
    lag_ = raw - least_;
}

LagSpells::Step LagSpells::on_frame(Clock::time_point at, double lag) {
    Step step;
    if (!(bound_ > 0.0)) return step;
    if (lag > bound_) {
        step.reopen = true;
        if (!behind_) {
            behind_ = true;
            step.warn = true;
            catch_ups_ = 0;
            spell_not_counted_ = 0.0;
            spell_never_read_ = 0;
        }
        ++catch_ups_;
        ++all_catch_ups_;
        last_catch_up_ = at;
        return step;
    }
    // Half the bound keeps a lag hovering near it from ending the spell.
    if (behind_ && at - last_catch_up_ >= calm_ && lag <= 0.5 * bound_) {
        behind_ = false;
        step.recovered = true;
    }
    return step;
}

void LagSpells::book(double seconds_not_counted, int64_t frames) {
    spell_not_counted_ += seconds_not_counted;
    spell_never_read_ += frames;
    all_not_counted_ += seconds_not_counted;
}
