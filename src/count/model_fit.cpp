/*
 * Judges from each frame's counted chickens, tracks, scores and unseen crossings whether five
 * trouble signals should start, continue or end. Figures of past batches go in through learn();
 * on_frame() then drives the rest in a fixed order: tracks first, then the boxes of counted birds,
 * the batch's end, and the signals one by one. The judgements share the per-signal state, which
 * set() turns into Raised, Still and Cleared notices. What is learned from the line (batch sizes,
 * tracks per bird, box sizes) is kept free of batches and boxes already judged bad, so a fault
 * does not become the new normal.
 */
#include "count/model_fit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

// Works on a copy, since nth_element reorders what it is given. For an even count the upper middle
// value is saved before the second pass moves elements again: 1, 2, 3, 4 gives upper 3, then lower
// 2, so 2.5. Empty input gives 0.
template <typename Values>
double fit_median(const Values& values) {
    if (values.empty()) return 0.0;
    std::vector<double> v(values.begin(), values.end());
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(mid), v.end());
    if (v.size() % 2 == 1) return v[mid];
    const double upper = v[mid];
    std::nth_element(v.begin(), v.begin() + static_cast<long>(mid) - 1, v.end());
    return 0.5 * (upper + v[mid - 1]);
}

double fit_seconds(FrameClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// How far apart two positive figures are, as the larger over the smaller.
double fit_apart(double a, double b) {
    // A figure that is missing or zero counts as "no difference", so it cannot make a box odd.
    // Otherwise the order does not matter: 2 against 5 and 5 against 2 both give 2.5.
    if (a <= 0.0 || b <= 0.0) return 1.0;
    return a > b ? a / b : b / a;
}

double fit_area(float width, float height) {
    return static_cast<double>(std::max(width, 0.0f)) * std::max(height, 0.0f);
}

// Long side over short side; 0 for a box without both.
double fit_aspect(float width, float height) {
    const double w = std::max(width, 0.0f), h = std::max(height, 0.0f);
    return std::min(w, h) > 0.0 ? std::max(w, h) / std::min(w, h) : 0.0;
}

}  // namespace

const char* fit_signal_name(FitSignal s) {
    switch (s) {
        case FitSignal::NoBoard:
            return "no_board";
        case FitSignal::OddBox:
            return "odd_box";
        case FitSignal::LowScore:
            return "low_score";
        case FitSignal::BrokenTracks:
            return "broken_tracks";
        case FitSignal::Unseen:
            return "unseen";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new signal is left without a name.
    return "";
}

ModelFitMonitor::ModelFitMonitor(const ModelFitSettings& settings) : s_(settings) {}

void ModelFitMonitor::learn(int chickens, int chicken_tracks, int tracks_of_chickens) {
    // At least one batch is kept, even when the setting is zero or negative.
    const size_t keep = static_cast<size_t>(std::max(s_.history_batches, 1));
    if (chickens > 0) {
        batch_sizes_.push_back(chickens);
        if (batch_sizes_.size() > keep) batch_sizes_.pop_front();
    }
    // Tracks per chicken only from batches that know their tracks, and big enough for a
    // ratio to mean something.
    const int of = tracks_of_chickens >= 0 ? tracks_of_chickens : chickens;
    // Independent of the size above: a batch that ran long comes with 0 chickens but may still
    // teach its tracks through tracks_of_chickens. The minimum of 3 also keeps the divisor in
    // usual_ids_per_bird() above zero once a pair is stored.
    if (chicken_tracks > 0 && of >= 3) {
        tracks_of_batches_.emplace_back(chicken_tracks, of);
        if (tracks_of_batches_.size() > keep) tracks_of_batches_.pop_front();
    }
}

// The limit for no_board is a multiple of this: with the defaults of 500 chickens and a factor of
// 3, the signal starts at the 1501st chicken since the last board.
double ModelFitMonitor::usual_batch_chickens() const {
    if (static_cast<int>(batch_sizes_.size()) < s_.learn_batches) return s_.new_line_batch_chickens;
    return fit_median(batch_sizes_);
}

double ModelFitMonitor::usual_ids_per_bird() const {
    if (static_cast<int>(tracks_of_batches_.size()) < s_.learn_batches)
        return s_.new_line_ids_per_bird;
    long tracks = 0, chickens = 0;
    for (const auto& [t, c] : tracks_of_batches_) {
        tracks += t;
        chickens += c;
    }
    // Sum over sum, so large batches weigh more: 10 tracks for 5 birds and 100 for 100 give 110 /
    // 105, about 1.05, not the mean of 2 and 1.
    return static_cast<double>(tracks) / static_cast<double>(chickens);
}

double ModelFitMonitor::ids_per_bird() const {
    // Said over fewer birds while the window fills (a new line's first
    // batch), but judged only over the whole window.
    constexpr int kShownFrom = 10;
    const int window = std::max(s_.ids_window, 1);
    // The oldest entry is just the starting point, so N birds need N + 1 entries. With 31 entries,
    // a front of 100 and a total of 145, the result is 45 / 30 = 1.5. When nothing was counted
    // this is -1 and the check below returns 0.
    const int birds = static_cast<int>(tracks_at_count_.size()) - 1;
    if (birds < std::min(window, kShownFrom)) return 0.0;
    // From just after the count before the window to now.
    return static_cast<double>(tracks_total_ - tracks_at_count_.front()) / birds;
}

double ModelFitMonitor::score_median() const {
    return fit_median(scores_);
}

double ModelFitMonitor::low_score_share() const {
    const size_t window = static_cast<size_t>(std::max(s_.score_window, 1));
    if (s_.score_baseline <= 0.0 || low_boxes_.size() < window) return 0.0;
    return static_cast<double>(low_in_window_) / static_cast<double>(window);
}

bool ModelFitMonitor::any_active() const {
    for (const State& st : state_)
        if (st.active) return true;
    return false;
}

std::string ModelFitMonitor::active_names() const {
    std::string names;
    // Relies on the enum values running from 0 without gaps, as they also index state_.
    for (int i = 0; i < kFitSignals; ++i) {
        if (!state_[static_cast<size_t>(i)].active) continue;
        if (!names.empty()) names += ",";
        names += fit_signal_name(static_cast<FitSignal>(i));
    }
    return names;
}

// Measured up to the time of the last frame given to on_frame(), not to a clock.
double ModelFitMonitor::spell_seconds(FitSignal s) const {
    const State& st = state_[static_cast<size_t>(s)];
    return st.active ? fit_seconds(now_ - st.since) : 0.0;
}

// Turns a yes or no into notices on change: off to on says Raised, on to off Cleared, and a
// lasting signal says Still once repeat_seconds have passed since it was last said. Needs calling
// while nothing changes too, or the repeats would stop.
void ModelFitMonitor::set(FitSignal s, bool on, FrameClock::time_point now) {
    State& st = state_[static_cast<size_t>(s)];
    if (on && !st.active) {
        st.active = true;
        st.since = now;
        st.said = now;
        notices_.push_back({s, FitNotice::Kind::Raised});
    } else if (!on && st.active) {
        st.active = false;
        notices_.push_back({s, FitNotice::Kind::Cleared});
    } else if (on && fit_seconds(now - st.said) >= s_.repeat_seconds) {
        st.said = now;
        notices_.push_back({s, FitNotice::Kind::Still});
    }
}

// Must run before judge_box(), which reads the track boxes updated here, and before take_scores(),
// which uses the belt's step and the bird width.
void ModelFitMonitor::follow_tracks(const FitFrame& f) {
    const size_t keep = static_cast<size_t>(std::max(s_.track_boxes, 1));
    // The belt's motion: the median step of the tracks also matched in the
    // frame before (a track's box jitters either way; the belt moves one).
    std::vector<double> dx, dy, widths;
    for (const FitFrame::Tracked& t : f.tracked) {
        const double area = fit_area(t.width, t.height);
        if (!(area > 0.0)) continue;
        const auto known = track_boxes_.find(t.track_id);
        // Only a track matched in the directly preceding frame gives a step; one that skipped
        // frames would report several frames' motion as one.
        if (had_frame_ && known != track_boxes_.end() && known->second.seen == last_frame_) {
            dx.push_back(t.cx - known->second.cx);
            dy.push_back(t.cy - known->second.cy);
        }
        widths.push_back(t.width);
        TrackBoxes& b = track_boxes_[t.track_id];
        b.cx = t.cx;
        b.cy = t.cy;
        b.areas.push_back(static_cast<float>(area));
        b.aspects.push_back(static_cast<float>(fit_aspect(t.width, t.height)));
        // Areas and aspects are trimmed together so that they keep describing the same boxes.
        if (b.areas.size() > keep) {
            b.areas.pop_front();
            b.aspects.pop_front();
        }
        b.seen = f.time;
    }
    // -1 marks the motion as unknown, which is different from 0, a belt standing still. The width
    // below instead keeps its last known value.
    belt_step_ = dx.empty() ? -1.0 : std::hypot(fit_median(dx), fit_median(dy));
    if (!widths.empty()) bird_width_ = fit_median(widths);
    had_frame_ = true;
    last_frame_ = f.time;
    for (auto it = track_boxes_.begin(); it != track_boxes_.end();) {
        if (fit_seconds(f.time - it->second.seen) > s_.track_forget_seconds)
            it = track_boxes_.erase(it);
        else
            ++it;
    }
}

bool ModelFitMonitor::judge_box(const FitFrame::Counted& c) {
    double area = fit_area(c.width, c.height);
    double aspect = fit_aspect(c.width, c.height);
    const auto track = track_boxes_.find(c.track_id);
    // Without a known track the frame's own box stands.
    if (c.track_id >= 0 && track != track_boxes_.end() && !track->second.areas.empty()) {
        area = fit_median(track->second.areas);
        aspect = fit_median(track->second.aspects);
    }
    bool odd = false;
    // box_history must not be smaller than box_reference, or the history never grows long enough
    // for judging to begin.
    if (static_cast<int>(areas_.size()) >= s_.box_reference && area > 0.0) {
        const double area_apart = fit_apart(area, fit_median(areas_));
        const double aspect_apart = fit_apart(aspect, fit_median(aspects_));
        // Either measure is enough, in either direction. Against a median area of 1000, a box of
        // 3000 is 3.0 apart and odd by the default 2.6, while 2000 is not.
        odd = area_apart > s_.odd_area_ratio || aspect_apart > s_.odd_aspect_ratio;
        last_area_apart_ = area_apart;
        last_aspect_apart_ = aspect_apart;
        if (odd) {
            // Keeps the direction, unlike area_apart: a box a quarter of the usual area gives 0.25
            // here and 4 there.
            last_odd_area_ = area / fit_median(areas_);
            last_odd_aspect_ = aspect_apart;
        }
    }
    // An odd box teaches nothing of the chickens' size.
    if (!odd && area > 0.0) {
        areas_.push_back(static_cast<float>(area));
        aspects_.push_back(static_cast<float>(aspect));
        while (static_cast<int>(areas_.size()) > std::max(s_.box_history, 1)) {
            areas_.pop_front();
            aspects_.pop_front();
        }
    }
    return odd;
}

void ModelFitMonitor::judge_unseen(const FitFrame& f) {
    // Added before the loop resets it, so chickens counted in the same frame as an unseen crossing
    // do not help to clear the signal.
    counted_since_unseen_ += static_cast<int>(f.counted.size());
    bool board_sized = false;
    for (double size : f.unseen) {
        ++unseen_total_;
        last_unseen_ = size;
        board_sized = board_sized || size >= s_.unseen_board;
        unseen_times_.push_back(f.time);
        counted_since_unseen_ = 0;
    }
    while (!unseen_times_.empty() && fit_seconds(f.time - unseen_times_.front()) > s_.unseen_window)
        unseen_times_.pop_front();
    const bool many = static_cast<int>(unseen_times_.size()) >= std::max(s_.unseen_birds, 1);
    if (active(FitSignal::Unseen) && !f.unseen.empty()) {
        // Another one while the signal lasts is said now, not at the next repeat.
        state_[static_cast<size_t>(FitSignal::Unseen)].said = f.time;
        notices_.push_back({FitSignal::Unseen, FitNotice::Kind::Still});
        return;
    }
    set(FitSignal::Unseen,
        active(FitSignal::Unseen) ? counted_since_unseen_ < s_.unseen_clear_after
                                  : board_sized || many,
        f.time);
}

bool ModelFitMonitor::take_scores(const FitFrame& f) {
    if (belt_step_ >= 0.0) {
        belt_moved_ += belt_step_;
        // With birds 80 px wide and a step of 0.25 the threshold is 20 px: at 6 px a frame, the
        // fourth frame (24 px) is taken.
        if (belt_moved_ < s_.score_step * bird_width_) return false;
    }
    // The distance is kept when there is nothing to take, so the next frame with whole boxes need
    // not wait again.
    if (f.whole_scores.empty()) return false;
    belt_moved_ = 0.0;
    return true;
}

const std::vector<FitNotice>& ModelFitMonitor::on_frame(const FitFrame& f) {
    // The returned reference points at this list, so its contents last until the next call.
    notices_.clear();
    odd_in_frame_.assign(f.counted.size(), false);
    now_ = f.time;
    follow_tracks(f);
    // Added before the birds are counted, so each entry of tracks_at_count_ includes the tracks
    // begun in its own frame.
    const int new_tracks = std::max(f.new_chicken_tracks, 0);
    tracks_total_ += new_tracks;
    tracks_since_board_ += new_tracks;

    bool odd_now = false;
    for (size_t i = 0; i < f.counted.size(); ++i) {
        const FitFrame::Counted& c = f.counted[i];
        if (judge_box(c)) {
            odd_in_frame_[i] = true;
            odd_now = true;
            ++odd_boxes_;
            normal_since_odd_ = 0;
        } else {
            ++normal_since_odd_;
        }
        scores_.push_back(c.score);
        while (static_cast<int>(scores_.size()) > std::max(s_.counted_scores, 1)) scores_.pop_front();
        tracks_at_count_.push_back(tracks_total_);
        while (static_cast<int>(tracks_at_count_.size()) > std::max(s_.ids_window, 1) + 1)
            tracks_at_count_.pop_front();
        ++since_board_;
    }

    // A board ends the batch the line counts by: it teaches the line's batch
    // and clears a batch that ran long.
    if (f.boards > 0 || f.batch_ended) {
        // Birds counted in the same frame as the board belong to the batch it closes. A batch that
        // ran long or had broken tracks passes 0 for that figure, and the bird count goes in
        // separately so the other one can still be learned.
        if (since_board_ > 0)
            learn(long_in_batch_ ? 0 : since_board_, broken_in_batch_ ? 0 : tracks_since_board_,
                  since_board_);
        since_board_ = 0;
        tracks_since_board_ = 0;
        long_in_batch_ = false;
        // Broken tracks can outlast a board, so the new batch starts out marked if the signal is
        // still on.
        broken_in_batch_ = active(FitSignal::BrokenTracks);
    }
    set(FitSignal::NoBoard,
        since_board_ > s_.long_batch_factor * usual_batch_chickens() && since_board_ > 0,
        f.time);

    const State& odd_state = state_[static_cast<size_t>(FitSignal::OddBox)];
    if (odd_now && odd_state.active) {
        // A new odd box while the signal lasts is said now, not at the next repeat.
        state_[static_cast<size_t>(FitSignal::OddBox)].said = f.time;
        notices_.push_back({FitSignal::OddBox, FitNotice::Kind::Still});
    } else {
        set(FitSignal::OddBox,
            odd_state.active ? normal_since_odd_ < s_.odd_clear_after : odd_now, f.time);
    }

    if (s_.score_baseline > 0.0) {
        const double doubtful = s_.score_baseline - s_.score_drop;
        const size_t window = static_cast<size_t>(std::max(s_.score_window, 1));
        const std::vector<float> none;
        // Evaluated once per frame, as take_scores() changes the distance it keeps. Both choices
        // are const vectors with names, so the scores are not copied.
        for (float score : take_scores(f) ? f.whole_scores : none) {
            const bool low = score < doubtful;
            low_boxes_.push_back(low);
            low_in_window_ += low ? 1 : 0;
            // The running count drops the flag that leaves, so the share needs no pass over the
            // window.
            if (low_boxes_.size() > window) {
                low_in_window_ -= low_boxes_.front() ? 1 : 0;
                low_boxes_.pop_front();
            }
        }
        if (low_boxes_.size() >= window) {
            // By default, 18 low boxes of 80 (0.225) raise the signal, and it clears at 8 (0.1),
            // under half of 0.22.
            const double share = low_score_share();
            set(FitSignal::LowScore,
                active(FitSignal::LowScore) ? share >= 0.5 * s_.low_share : share > s_.low_share,
                f.time);
        }
    }

    const double per_bird = ids_per_bird();
    const bool window_full =
        static_cast<int>(tracks_at_count_.size()) > std::max(s_.ids_window, 1);
    // Stricter than ids_per_bird(), which already reports a part-filled window. Until a usual
    // figure is known the signal stays as it is. With a usual 1.5 and a factor of 2 it starts
    // above 3.0 and ends at 2.4 or less.
    if (window_full && per_bird > 0.0 && usual_ids_per_bird() > 0.0) {
        const double limit = s_.ids_factor * usual_ids_per_bird();
        const bool broken =
            active(FitSignal::BrokenTracks) ? per_bird > 0.8 * limit : per_bird > limit;
        set(FitSignal::BrokenTracks, broken, f.time);
    }
    judge_unseen(f);
    // Latched after the signals are set, so a batch stays marked even if the signal clears before
    // its board comes.
    long_in_batch_ = long_in_batch_ || active(FitSignal::NoBoard);
    broken_in_batch_ = broken_in_batch_ || active(FitSignal::BrokenTracks);
    return notices_;
}
