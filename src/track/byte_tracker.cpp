#include "track/byte_tracker.hpp"

#include <algorithm>
#include <utility>

namespace {

// Second-stage pairs need IoU above 0.5 whatever the first-stage threshold is.
constexpr float kSecondStageCost = 0.5f;

TrackEvidence evidence_of(const KalmanBoxTracker& t) {
    return TrackEvidence{t.high_streak, t.hits, t.age};
}

Eigen::Vector4f box_row(const Eigen::MatrixXf& boxes, int r) {
    return Eigen::Vector4f(boxes(r, 0), boxes(r, 1), boxes(r, 2), boxes(r, 3));
}

void ious_into(const Eigen::MatrixXf& a, const Eigen::MatrixXf& b, Eigen::MatrixXf& out) {
    const Eigen::Index n = a.rows();
    const Eigen::Index m = b.rows();
    out.resize(n, m);
    for (Eigen::Index j = 0; j < m; ++j) {
        const float bx1 = b(j, 0), by1 = b(j, 1), bx2 = b(j, 2), by2 = b(j, 3);
        const float area_b = (bx2 - bx1) * (by2 - by1);
        for (Eigen::Index i = 0; i < n; ++i) {
            const float ax1 = a(i, 0), ay1 = a(i, 1), ax2 = a(i, 2), ay2 = a(i, 3);
            const float iw = std::max(0.0f, std::min(ax2, bx2) - std::max(ax1, bx1));
            const float ih = std::max(0.0f, std::min(ay2, by2) - std::max(ay1, by1));
            const float inter = iw * ih;
            const float area_a = (ax2 - ax1) * (ay2 - ay1);
            out(i, j) = inter / (area_a + area_b - inter + 1e-16f);
        }
    }
}

// Turns an IoU matrix into the matching cost 1 - IoU in place.
void to_cost(Eigen::MatrixXf& m) {
    m = (1.0f - m.array()).matrix();
}

void greedy_match_into(const Eigen::MatrixXf& cost, float threshold,
                       std::vector<std::pair<float, int>>& order, std::vector<char>& used_rows,
                       std::vector<char>& used_cols, std::vector<std::pair<int, int>>& out) {
    out.clear();
    const Eigen::Index rows = cost.rows();
    const Eigen::Index cols = cost.cols();
    if (rows == 0 || cols == 0) return;

    // Only pairs below the threshold can ever be accepted, so the rest need no sorting; this also
    // keeps out NaN costs (boxes with NaN corners), which would break the sort's ordering. A
    // row-major flat index sorts exactly like (row, column), which breaks cost ties.
    order.clear();
    for (Eigen::Index r = 0; r < rows; ++r) {
        for (Eigen::Index c = 0; c < cols; ++c) {
            const float v = cost(r, c);
            if (v < threshold) order.emplace_back(v, static_cast<int>(r * cols + c));
        }
    }
    std::sort(order.begin(), order.end());

    used_rows.assign(static_cast<size_t>(rows), 0);
    used_cols.assign(static_cast<size_t>(cols), 0);
    for (const auto& [v, flat] : order) {
        const int r = flat / static_cast<int>(cols);
        const int c = flat % static_cast<int>(cols);
        if (used_rows[r] || used_cols[c]) continue;
        used_rows[r] = 1;
        used_cols[c] = 1;
        out.emplace_back(r, c);
    }
}

}  // namespace

Eigen::MatrixXf ious_xyxy(const Eigen::MatrixXf& a, const Eigen::MatrixXf& b) {
    Eigen::MatrixXf out;
    if (a.rows() == 0 || b.rows() == 0) return Eigen::MatrixXf::Zero(a.rows(), b.rows());
    ious_into(a, b, out);
    return out;
}

std::vector<std::pair<int, int>> greedy_match(const Eigen::MatrixXf& cost, float threshold) {
    std::vector<std::pair<float, int>> order;
    std::vector<char> used_rows;
    std::vector<char> used_cols;
    std::vector<std::pair<int, int>> out;
    greedy_match_into(cost, threshold, order, used_rows, used_cols, out);
    return out;
}

ByteTracker::ByteTracker(float high_thresh, float low_thresh, float match_thresh, int track_buffer,
                         int min_hits, std::shared_ptr<TrackIdCounter> ids)
    : high_thresh(high_thresh),
      low_thresh(low_thresh),
      match_thresh(match_thresh),
      track_buffer(track_buffer),
      min_hits(min_hits),
      ids_(ids ? std::move(ids) : std::make_shared<TrackIdCounter>()) {}

void ByteTracker::reset() {
    tracked.clear();
    lost.clear();
}

TrackResult ByteTracker::update(const Eigen::MatrixXf& boxes, const Eigen::VectorXf& scores) {
    TrackResult result;

    // A row without a score (or a matrix too narrow for a box) cannot be judged: leave it out.
    const int n = boxes.cols() >= 4 ? static_cast<int>(std::min(boxes.rows(), scores.size())) : 0;
    high_rows_.clear();
    low_rows_.clear();
    for (int r = 0; r < n; ++r) {
        const float s = scores(r);
        if (s > low_thresh) {
            if (s > high_thresh) {
                high_rows_.push_back(r);
            } else {
                low_rows_.push_back(r);
            }
        }
    }

    pool_.clear();
    pool_.insert(pool_.end(), tracked.begin(), tracked.end());
    pool_.insert(pool_.end(), lost.begin(), lost.end());
    const int t_count = static_cast<int>(pool_.size());

    track_boxes_.resize(t_count, 4);
    for (int t = 0; t < t_count; ++t) {
        pool_[t].predict();
        track_boxes_.row(t) = pool_[t].get_state().transpose();
    }

    matched_.assign(static_cast<size_t>(t_count), 0);
    if (t_count > 0) {
        if (!high_rows_.empty()) {
            det_boxes_.resize(static_cast<Eigen::Index>(high_rows_.size()), 4);
            for (size_t d = 0; d < high_rows_.size(); ++d) {
                det_boxes_.row(static_cast<Eigen::Index>(d)) = boxes.row(high_rows_[d]).head<4>();
            }
            ious_into(det_boxes_, track_boxes_, cost_);
            to_cost(cost_);
            greedy_match_into(cost_, 1.0f - match_thresh, order_, used_rows_, used_cols_, pairs_);
            for (const auto& [d, t] : pairs_) {
                const int r = high_rows_[d];
                pool_[t].update(box_row(boxes, r));
                ++pool_[t].high_streak;
                matched_[t] = 1;
                result.det_to_id[r] = pool_[t].id;
                result.det_evidence[r] = evidence_of(pool_[t]);
            }
        }

        remaining_.clear();
        for (int t = 0; t < t_count; ++t) {
            if (!matched_[t]) remaining_.push_back(t);
        }

        if (!low_rows_.empty() && !remaining_.empty()) {
            det_boxes_.resize(static_cast<Eigen::Index>(low_rows_.size()), 4);
            for (size_t d = 0; d < low_rows_.size(); ++d) {
                det_boxes_.row(static_cast<Eigen::Index>(d)) = boxes.row(low_rows_[d]).head<4>();
            }
            sub_tracks_.resize(static_cast<Eigen::Index>(remaining_.size()), 4);
            for (size_t k = 0; k < remaining_.size(); ++k) {
                sub_tracks_.row(static_cast<Eigen::Index>(k)) = track_boxes_.row(remaining_[k]);
            }
            ious_into(det_boxes_, sub_tracks_, cost_);
            to_cost(cost_);
            greedy_match_into(cost_, kSecondStageCost, order_, used_rows_, used_cols_, pairs_);
            for (const auto& [d, k] : pairs_) {
                const int r = low_rows_[d];
                const int t = remaining_[k];
                pool_[t].update(box_row(boxes, r));
                pool_[t].high_streak = 0;
                matched_[t] = 1;
                result.det_to_id[r] = pool_[t].id;
                result.det_evidence[r] = evidence_of(pool_[t]);
            }
        }
    }

    tracked.clear();
    lost.clear();
    for (int t = 0; t < t_count; ++t) {
        KalmanBoxTracker& trk = pool_[t];
        if (!matched_[t]) {
            trk.hit_streak = 0;
            trk.high_streak = 0;
        }
        if (trk.frames_since_update > track_buffer) {
            result.removed_ids.push_back(trk.id);
            continue;
        }
        if (trk.frames_since_update == 0) {
            tracked.push_back(trk);
        } else {
            lost.push_back(trk);
        }
    }

    for (const KalmanBoxTracker& trk : lost) {
        if (trk.hit_streak >= min_hits || trk.hits >= min_hits)
            result.lost_cx[trk.id] = trk.get_cx();
    }

    for (const int r : high_rows_) {
        if (result.det_to_id.count(r)) continue;
        tracked.emplace_back(box_row(boxes, r), ids_->next());
        result.det_to_id[r] = tracked.back().id;
        result.det_evidence[r] = evidence_of(tracked.back());
    }
    return result;
}
