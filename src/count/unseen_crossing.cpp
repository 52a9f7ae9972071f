#include "count/unseen_crossing.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

double unseen_seconds(FrameClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

UnseenWatch::UnseenWatch(const UnseenSettings& settings) : s_(settings) {}

void UnseenWatch::reset() {
    cells_.clear();
    passages_.clear();
    waiting_.clear();
    light_ = {1.0, 1.0, 1.0, 1.0};
    have_time_ = false;
    where_ = {};
}

cv::Rect UnseenWatch::band(int width, int height, int line_x, int from) const {
    const int wide = std::max(s_.min_band_px, static_cast<int>(std::lround(s_.band_share * width)));
    const int middle =
        line_x + std::clamp(from, -1, 1) * static_cast<int>(std::lround(s_.upstream_share * width));
    const int x0 = std::clamp(middle - wide / 2, 0, std::max(width - wide, 0));
    const cv::Rect r(x0, 0, std::min(wide, width), height);
    if (r.width < s_.min_band_px || height < 2 * std::max(s_.min_cell_px, 1)) return {};
    return r;
}

const std::vector<UnseenCrossing>& UnseenWatch::on_frame(FrameClock::time_point time,
                                                         const cv::Mat& band_pixels,
                                                         const cv::Rect& where,
                                                         const std::vector<UnseenBox>& boxes,
                                                         double px_per_second, double chicken_px) {
    ended_.clear();
    if (band_pixels.empty() || band_pixels.type() != CV_8UC3 || where.area() == 0 ||
        band_pixels.rows != where.height || band_pixels.cols != where.width)
        return ended_;
    const int n = std::min(std::max(s_.cells, 1), where.height / std::max(s_.min_cell_px, 1));
    if (n < 2) return ended_;
    if (where != where_ || static_cast<int>(cells_.size()) != n) {
        reset();
        where_ = where;
        cells_.assign(static_cast<size_t>(n), Cell{});
    }
    const double dt = have_time_ ? std::max(unseen_seconds(time - last_time_), 0.0) : 0.0;
    const bool measured = px_per_second > 0.0 && chicken_px > 0.0;
    const double moved = measured ? px_per_second * dt : 0.0;
    have_time_ = true;
    last_time_ = time;

    // The cells some box accounts for, with a margin: a box a bit smaller
    // than its bird, or a shadow beside it, is still explained.
    const auto row_of = [&](int i) { return where.height * i / n; };
    covered_.assign(static_cast<size_t>(n), false);
    for (const UnseenBox& b : boxes) {
        const float mx = std::max(static_cast<float>(s_.box_margin) * (b.x2 - b.x1),
                                  static_cast<float>(s_.margin_px));
        const float my = std::max(static_cast<float>(s_.box_margin) * (b.y2 - b.y1),
                                  static_cast<float>(s_.margin_px));
        if (b.x2 + mx < static_cast<float>(where.x) ||
            b.x1 - mx > static_cast<float>(where.x + where.width))
            continue;
        for (int i = 0; i < n; ++i)
            if (b.y2 + my >= static_cast<float>(row_of(i)) &&
                b.y1 - my <= static_cast<float>(row_of(i + 1)))
                covered_[static_cast<size_t>(i)] = true;
    }

    // Each cell's figures, in the light the looks were learned in: the
    // scene's light scales every figure alike, so its gain is the middle of
    // the uncovered cells' ratios to their looks.
    figures_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        cv::Scalar mean, spread;
        cv::meanStdDev(band_pixels.rowRange(row_of(i), row_of(i + 1)), mean, spread);
        figures_[static_cast<size_t>(i)] = {mean[0], mean[1], mean[2],
                                            (spread[0] + spread[1] + spread[2]) / 3.0};
    }
    std::array<double, kFigures> gain{1.0, 1.0, 1.0, 1.0};
    for (size_t k = 0; k < 3; ++k) {
        ratios_.clear();
        for (int i = 0; i < n; ++i) {
            const Cell& c = cells_[static_cast<size_t>(i)];
            if (!covered_[static_cast<size_t>(i)] && c.learned >= s_.learn_frames &&
                c.mean[k] >= 8.0)
                ratios_.push_back(figures_[static_cast<size_t>(i)][k] / c.mean[k]);
        }
        // Too few cells to tell the light by: as it was a moment ago.
        if (ratios_.size() < 3) {
            gain[k] = light_[k];
            continue;
        }
        std::nth_element(ratios_.begin(), ratios_.begin() + static_cast<long>(ratios_.size() / 2),
                         ratios_.end());
        gain[k] = ratios_[ratios_.size() / 2];
    }
    gain[3] = (gain[0] + gain[1] + gain[2]) / 3.0;
    light_ = gain;

    std::vector<bool> far(static_cast<size_t>(n), false);
    z_.assign(static_cast<size_t>(n), 0.0);
    int uncovered = 0, far_uncovered = 0;
    for (int i = 0; i < n; ++i) {
        auto& f = figures_[static_cast<size_t>(i)];
        for (size_t k = 0; k < static_cast<size_t>(kFigures); ++k) f[k] /= std::max(gain[k], 0.05);
        const Cell& c = cells_[static_cast<size_t>(i)];
        if (c.learned >= s_.learn_frames) {
            double colour = 0.0;
            for (size_t k = 0; k < 3; ++k)
                colour = std::max(colour,
                                  std::abs(f[k] - c.mean[k]) / std::max(c.dev[k], s_.colour_floor));
            const double texture =
                std::abs(f[3] - c.mean[3]) / std::max(c.dev[3], s_.texture_floor);
            far[static_cast<size_t>(i)] = colour > s_.far_colour || texture > s_.far_texture;
            z_[static_cast<size_t>(i)] = std::max(colour * s_.far_texture / s_.far_colour, texture);
        }
        if (!covered_[static_cast<size_t>(i)]) {
            ++uncovered;
            far_uncovered += far[static_cast<size_t>(i)] ? 1 : 0;
        }
    }
    // Most of the band changed at once: the light, not an object.
    const bool whole = uncovered >= 4 && far_uncovered > s_.whole_band * uncovered;

    unexplained_.assign(static_cast<size_t>(n), false);
    for (int i = 0; i < n; ++i) {
        const size_t u = static_cast<size_t>(i);
        if (covered_[u]) continue;
        Cell& c = cells_[u];
        // A cell unlike its look is learned only slowly: an object lingering
        // in the band must not become the belt, a belt that changed for good must.
        double rate = std::max(s_.learn_rate, 1.0 / (c.learned + 1));
        if (whole)
            rate = std::max(rate, 0.3);
        else if (z_[u] > s_.settled)
            rate = 0.1 * s_.learn_rate;
        const auto& f = figures_[u];
        for (size_t k = 0; k < static_cast<size_t>(kFigures); ++k) {
            const double d = f[k] - c.mean[k];
            if (c.learned == 0) {
                c.mean[k] = f[k];
                continue;
            }
            c.mean[k] += rate * d;
            c.dev[k] += rate * (std::abs(d) - c.dev[k]);
        }
        ++c.learned;
        unexplained_[u] = far[u] && !whole;
    }

    // Blobs of unexplained cells (a lone explained cell inside one does not
    // split it), each carried on by the passage it overlaps.
    for (Passage& p : passages_) p.touched = false;
    for (int i = 0; i < n;) {
        if (!unexplained_[static_cast<size_t>(i)]) {
            ++i;
            continue;
        }
        int last = i;
        for (int j = i + 1; j < n && j <= last + 2; ++j)
            if (unexplained_[static_cast<size_t>(j)]) last = j;
        Passage* into = nullptr;
        for (Passage& p : passages_)
            if (!p.touched && last >= p.first_cell - 1 && i <= p.last_cell + 1) into = &p;
        if (into == nullptr) {
            passages_.emplace_back();
            into = &passages_.back();
            into->first_cell = i;
            into->last_cell = last;
        }
        into->first_cell = std::min(into->first_cell, i);
        into->last_cell = std::max(into->last_cell, last);
        into->missed = 0;
        into->moved_px += moved;
        if (!measured) into->unmeasured_s += dt;
        ++into->frames;
        into->touched = true;
        i = last + 1;
    }

    const int cell_px = where.height / n;
    for (size_t k = 0; k < passages_.size();) {
        if (!passages_[k].touched) ++passages_[k].missed;
        if (passages_[k].missed >= std::max(s_.gap_frames, 1)) {
            Passage& p = passages_[k];
            p.closed = time;
            if (p.unmeasured_s > 0.0 && !measured)
                waiting_.push_back(p);  // judged once the belt is measured
            else
                close(p, px_per_second, chicken_px, where.width, cell_px);
            passages_.erase(passages_.begin() + static_cast<long>(k));
        } else {
            ++k;
        }
    }
    // The belt is measured from the birds the counting core follows, a few
    // seconds into a run or after a stop: what passed meanwhile is sized with
    // the first speed known (a belt's speed changes slowly), or forgotten when
    // that takes too long to be the same belt.
    if (measured) {
        for (const Passage& p : waiting_)
            if (unseen_seconds(time - p.closed) <= s_.wait_for_belt_s)
                close(p, px_per_second, chicken_px, where.width, cell_px);
        waiting_.clear();
    } else {
        while (!waiting_.empty() &&
               unseen_seconds(time - waiting_.front().closed) > s_.wait_for_belt_s)
            waiting_.erase(waiting_.begin());
    }
    return ended_;
}

void UnseenWatch::close(const Passage& p, double px_per_second, double chicken_px, int band_px,
                        int cell_px) {
    if (px_per_second <= 0.0 || chicken_px <= 0.0 || p.frames < s_.min_frames) return;
    // The belt carried it from when it darkened enough of the band to stand
    // out to when it stopped doing so: its own length and about half the band.
    const double length = p.moved_px + p.unmeasured_s * px_per_second - 0.5 * band_px;
    const double across = static_cast<double>((p.last_cell - p.first_cell + 1) * cell_px);
    if (length < s_.min_length * chicken_px || length > s_.max_length * chicken_px ||
        across < s_.min_across * chicken_px)
        return;
    ended_.push_back({length * across / (chicken_px * chicken_px), length, across, p.frames});
}
