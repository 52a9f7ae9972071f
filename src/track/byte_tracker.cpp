/*
 * Follows boxes from frame to frame by matching them to predicted track positions. update() pools
 * the tracked and lost tracks, predicts them all, matches high-score boxes first and low-score
 * boxes to the tracks left over, then sorts the pool back into the two lists and starts tracks
 * from unmatched high-score boxes. For each stage motion_costs() fills the shared cost_ matrix and
 * returns the limit that greedy_match_into() must be given before cost_ is filled again.
 * is_bridge() reads the rebuilt tracked list, so it is only meaningful after that sorting.
 */
#include "track/byte_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// Second-stage pairs need IoU above 0.5 whatever the first-stage threshold is.
constexpr float kSecondStageIou = 0.5f;
// Share of the motion gate's reach for a track matched at least twice.
constexpr float kKnownMotionReach = 0.75f;
// A pair that neither overlap nor motion allows.
constexpr float kNoMatch = 1e9f;

// Takes the first four columns as x1, y1, x2, y2 and ignores further ones.
Eigen::Vector4f box_row(const Eigen::MatrixXf& boxes, int r) {
    return Eigen::Vector4f(boxes(r, 0), boxes(r, 1), boxes(r, 2), boxes(r, 3));
}

// out(i, j) is the IoU of row i of `a` with row j of `b`. `out` is resized before the inputs are
// read, so it must not be one of them.
void ious_into(const Eigen::MatrixXf& a, const Eigen::MatrixXf& b, Eigen::MatrixXf& out) {
    const Eigen::Index n = a.rows();
    const Eigen::Index m = b.rows();
    out.resize(n, m);
    // Eigen stores matrices by column unless told otherwise, so keeping the column in the outer
    // loop writes `out` in memory order.
    for (Eigen::Index j = 0; j < m; ++j) {
        const float bx1 = b(j, 0), by1 = b(j, 1), bx2 = b(j, 2), by2 = b(j, 3);
        const float area_b = (bx2 - bx1) * (by2 - by1);
        for (Eigen::Index i = 0; i < n; ++i) {
            const float ax1 = a(i, 0), ay1 = a(i, 1), ax2 = a(i, 2), ay2 = a(i, 3);
            // Without the clamp, two boxes apart on both axes would multiply two negative sides
            // into a positive overlap.
            const float iw = std::max(0.0f, std::min(ax2, bx2) - std::max(ax1, bx1));
            const float ih = std::max(0.0f, std::min(ay2, by2) - std::max(ay1, by1));
            const float inter = iw * ih;
            const float area_a = (ax2 - ax1) * (ay2 - ay1);
            // The tiny constant turns 0/0 for two zero-area boxes into 0. Boxes (0, 0, 10, 10) and
            // (5, 0, 15, 10) share 50 of 150, an IoU of 0.33.
            out(i, j) = inter / (area_a + area_b - inter + 1e-16f);
        }
    }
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

// Uses buffers of its own on each call, while update() passes its member buffers to
// greedy_match_into() directly.
std::vector<std::pair<int, int>> greedy_match(const Eigen::MatrixXf& cost, float threshold) {
    std::vector<std::pair<float, int>> order;
    std::vector<char> used_rows;
    std::vector<char> used_cols;
    std::vector<std::pair<int, int>> out;
    greedy_match_into(cost, threshold, order, used_rows, used_cols, out);
    return out;
}

// Trackers given the same counter draw their ids from one source; a null one gets a private
// counter. The window is raised to min_hits and then held within 1 to 32: a window of 3 with
// min_hits 5 becomes 5.
ByteTracker::ByteTracker(const TrackerSettings& settings, std::shared_ptr<TrackIdCounter> ids)
    : s_(settings), ids_(ids ? std::move(ids) : std::make_shared<TrackIdCounter>()) {
    // A window shorter than the hits it must hold means "in a row"; the history has 32 bits.
    s_.confirm_window = std::clamp(std::max(s_.confirm_window, s_.min_hits), 1, 32);
}

ByteTracker::ByteTracker(float high_thresh, float low_thresh, float match_thresh, int track_buffer,
                         int min_hits, std::shared_ptr<TrackIdCounter> ids)
    : ByteTracker(TrackerSettings{high_thresh, low_thresh, match_thresh, track_buffer, min_hits},
                  std::move(ids)) {}

// The id counter is not touched, and the dropped tracks are not reported in any removed_ids.
void ByteTracker::reset() {
    tracked.clear();
    lost.clear();
}

// Lost tracks are included because they are still predicted every frame and can be matched again.
void ByteTracker::rescale_step(float factor) {
    for (std::vector<KalmanBoxTracker>* tracks : {&tracked, &lost}) {
        for (KalmanBoxTracker& t : *tracks) t.kf.rescale_step(factor);
    }
}

// Fills cost_ with one row per entry of `rows` and one column per entry of `tracks`, and returns
// the limit a cost must stay below. Overlapping pairs cost 1 - IoU, under 1 - iou_needed, while
// pairs allowed only by motion start at that value, so good overlap is always taken first. With
// iou_needed 0.5, IoU 0.6 costs 0.4, and a motion pair with dx 0.3 and dy 0.1 costs 0.9.
float ByteTracker::motion_costs(const Eigen::MatrixXf& boxes, const std::vector<int>& rows,
                                const std::vector<int>& tracks, float iou_needed) {
    const Eigen::Index n = static_cast<Eigen::Index>(rows.size());
    const Eigen::Index m = static_cast<Eigen::Index>(tracks.size());
    // The selected rows are copied together, so indices in cost_ are positions in `rows` and
    // `tracks`; the caller has to map them back.
    det_boxes_.resize(n, 4);
    for (Eigen::Index d = 0; d < n; ++d) det_boxes_.row(d) = boxes.row(rows[d]).head<4>();
    sub_tracks_.resize(m, 4);
    for (Eigen::Index k = 0; k < m; ++k) sub_tracks_.row(k) = track_boxes_.row(tracks[k]);
    // cost_ holds plain IoUs at first, and the loop below replaces each one with its cost.
    ious_into(det_boxes_, sub_tracks_, cost_);

    const float overlap_limit = 1.0f - iou_needed;
    for (Eigen::Index k = 0; k < m; ++k) {
        const float px1 = sub_tracks_(k, 0), py1 = sub_tracks_(k, 1);
        const float px2 = sub_tracks_(k, 2), py2 = sub_tracks_(k, 3);
        const float pw = px2 - px1, ph = py2 - py1;
        const float pcx = 0.5f * (px1 + px2), pcy = 0.5f * (py1 + py2);
        // A track matched before knows its own motion and is predicted closer than
        // one just born: a smaller reach keeps it off the neighbour of a bird it
        // lost, and leaves room for jitter and a missed frame.
        const float reach =
            pool_[tracks[k]].hits >= 2 ? kKnownMotionReach * s_.match_dist : s_.match_dist;
        for (Eigen::Index d = 0; d < n; ++d) {
            const float iou = cost_(d, k);
            if (iou > iou_needed) {
                cost_(d, k) = 1.0f - iou;
                continue;
            }
            // The pair starts out forbidden, and each `continue` below leaves it so.
            cost_(d, k) = kNoMatch;
            // Written as a negated comparison so that a NaN size is refused as well, before pw and
            // ph serve as divisors.
            if (reach <= 0.0f || !(pw > 0.0f) || !(ph > 0.0f)) continue;
            const float dw = det_boxes_(d, 2) - det_boxes_(d, 0);
            const float dh = det_boxes_(d, 3) - det_boxes_(d, 1);
            // Another object's size is not this one's, whatever its place.
            if (!(dw > 0.5f * pw && dw < 2.0f * pw && dh > 0.5f * ph && dh < 2.0f * ph)) continue;
            // Distances are measured in widths and heights of the predicted box, so the gate
            // scales with the object's size in the image.
            const float dx = std::fabs(0.5f * (det_boxes_(d, 0) + det_boxes_(d, 2)) - pcx) / pw;
            const float dy = std::fabs(0.5f * (det_boxes_(d, 1) + det_boxes_(d, 3)) - pcy) / ph;
            // The vertical gate is a quarter of the horizontal one: a match_dist of 1 gives a
            // known track 0.75 widths sideways but under 0.19 heights up or down.
            if (dx <= reach && dy <= 0.25f * reach) cost_(d, k) = overlap_limit + dx + dy;
        }
    }
    // Lies above every motion cost, which is at most overlap_limit + 1.25 * match_dist, and far
    // below kNoMatch. Without a motion gate only overlap can pass.
    return s_.match_dist > 0.0f ? overlap_limit + 2.0f * s_.match_dist + 1.0f : overlap_limit;
}

// Tells whether a box lies mainly over objects already tracked: either two or more tracks together
// cover enough of it, or a single one covers nearly enough by itself to reach kInsideCover. Shares
// are fractions of this box's area and are simply added, so tracks that overlap each other count
// twice.
bool ByteTracker::is_bridge(const Eigen::MatrixXf& boxes, int row, int except_id) const {
    const float x1 = boxes(row, 0), y1 = boxes(row, 1), x2 = boxes(row, 2), y2 = boxes(row, 3);
    const float area = (x2 - x1) * (y2 - y1);
    // Also turns away NaN corners, and keeps the division below from a zero area.
    if (!(area > 0.0f)) return false;
    float covered = 0.0f;
    float most = 0.0f;
    int under = 0;
    for (const KalmanBoxTracker& t : tracked) {
        // Only tracks matched in this frame and at least twice overall count as cover. except_id
        // leaves out the box's own track, which would otherwise cover it almost completely.
        if (t.frames_since_update != 0 || t.hits < 2 || t.id == except_id) continue;
        const Eigen::Vector4f b = t.get_state();
        const float iw = std::max(0.0f, std::min(x2, b(2)) - std::max(x1, b(0)));
        const float ih = std::max(0.0f, std::min(y2, b(3)) - std::max(y1, b(1)));
        const float share = iw * ih / area;
        // A neighbour that only grazes the box, by a tenth of its area or less, must not count
        // towards the two.
        if (share > 0.1f) {
            covered += share;
            most = std::max(most, share);
            ++under;
        }
    }
    return (under >= 2 && covered >= kBridgeCover) || most >= kInsideCover;
}

// Expected once per processed frame, as every call predicts and ages all tracks. Row numbers in
// the result are rows of `boxes`.
TrackResult ByteTracker::update(const Eigen::MatrixXf& boxes, const Eigen::VectorXf& scores,
                                float steps, const BeltMotion& belt) {
    TrackResult result;

    // A row without a score (or a matrix too narrow for a box) cannot be judged: leave it out.
    const int n = boxes.cols() >= 4 ? static_cast<int>(std::min(boxes.rows(), scores.size())) : 0;
    high_rows_.clear();
    low_rows_.clear();
    // Both comparisons are strict: a score equal to high_thresh goes to the low list, one equal to
    // low_thresh is dropped, and so is NaN.
    for (int r = 0; r < n; ++r) {
        const float s = scores(r);
        if (s > s_.low_thresh) {
            if (s > s_.high_thresh) {
                high_rows_.push_back(r);
            } else {
                low_rows_.push_back(r);
            }
        }
    }

    // From here a track is known by its pool index, which track_boxes_ and matched_ share. Tracked
    // ones come first, so on equal cost for the same box they win over lost ones.
    pool_.clear();
    pool_.insert(pool_.end(), tracked.begin(), tracked.end());
    pool_.insert(pool_.end(), lost.begin(), lost.end());
    const int t_count = static_cast<int>(pool_.size());

    // Shifting a 32-bit value by 32 is undefined, hence the separate case. A window of 5 gives
    // five low bits set.
    const unsigned window_mask =
        s_.confirm_window >= 32 ? ~0u : ((1u << s_.confirm_window) - 1u);
    track_boxes_.resize(t_count, 4);
    // Prediction must come before any cost is computed. The shift opens bit 0 for this frame as a
    // miss, and only a high-score match sets it: 1011 becomes 10110, then 10111.
    for (int t = 0; t < t_count; ++t) {
        pool_[t].predict(steps);
        pool_[t].high_history <<= 1;
        track_boxes_.row(t) = pool_[t].get_state().transpose();
    }
    // Copies the counters as they stand, so it has to be called after a match has updated the
    // streak and the history.
    const auto evidence_of = [window_mask](const KalmanBoxTracker& t) {
        return TrackEvidence{t.high_streak, t.hits, t.age,
                             __builtin_popcount(t.high_history & window_mask)};
    };

    matched_.assign(static_cast<size_t>(t_count), 0);
    if (t_count > 0) {
        if (!high_rows_.empty()) {
            all_tracks_.resize(static_cast<size_t>(t_count));
            for (int t = 0; t < t_count; ++t) all_tracks_[t] = t;
            // Lost tracks compete here on equal terms with tracked ones, which is how a track
            // regains its old id.
            const float limit = motion_costs(boxes, high_rows_, all_tracks_, s_.match_thresh);
            greedy_match_into(cost_, limit, order_, used_rows_, used_cols_, pairs_);
            for (const auto& [d, t] : pairs_) {
                const int r = high_rows_[d];
                pool_[t].update(box_row(boxes, r));
                ++pool_[t].high_streak;
                pool_[t].high_history |= 1u;
                matched_[t] = 1;
                result.det_to_id[r] = pool_[t].id;
                result.det_evidence[r] = evidence_of(pool_[t]);
            }
        }

        remaining_.clear();
        for (int t = 0; t < t_count; ++t) {
            if (!matched_[t]) remaining_.push_back(t);
        }

        // Low-score boxes can only continue a track the first stage left unmatched; they never
        // start one.
        if (!low_rows_.empty() && !remaining_.empty()) {
            const float limit = motion_costs(boxes, low_rows_, remaining_, kSecondStageIou);
            greedy_match_into(cost_, limit, order_, used_rows_, used_cols_, pairs_);
            for (const auto& [d, k] : pairs_) {
                const int r = low_rows_[d];
                const int t = remaining_[k];
                pool_[t].update(box_row(boxes, r));
                // A weak match keeps the track going but ends its run of high scores, and its
                // history bit stays 0.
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
        // With a track_buffer of 30, a count of 30 stays and 31 goes. The id is reported once,
        // because the track then enters neither list.
        if (trk.frames_since_update > s_.track_buffer) {
            result.removed_ids.push_back(trk.id);
            continue;
        }
        if (trk.frames_since_update == 0) {
            tracked.push_back(trk);
        } else {
            lost.push_back(trk);
        }
    }

    // Gives the predicted centre of lost tracks, leaving out those that never gathered min_hits.
    for (const KalmanBoxTracker& trk : lost) {
        if (trk.hit_streak >= s_.min_hits || trk.hits >= s_.min_hits)
            result.lost_cx[trk.id] = trk.get_cx();
    }

    // Runs once `tracked` holds this frame's matches and before new tracks join it. Each evidence
    // row also has an id, so the lookup inserts nothing.
    for (auto& [row, evidence] : result.det_evidence)
        evidence.bridging = is_bridge(boxes, row, result.det_to_id[row]);

    for (const int r : high_rows_) {
        if (result.det_to_id.count(r)) continue;
        // Such a box gets no id at all, which keeps a detection spread over tracked objects from
        // becoming an extra track.
        if (is_bridge(boxes, r)) continue;
        // A known belt motion gives the new track a starting velocity, instead of leaving it to be
        // learned from later matches.
        if (belt.known) {
            tracked.emplace_back(box_row(boxes, r), ids_->next(), Eigen::Vector2f(belt.vx, belt.vy));
        } else {
            tracked.emplace_back(box_row(boxes, r), ids_->next());
        }
        result.det_to_id[r] = tracked.back().id;
        result.det_evidence[r] = evidence_of(tracked.back());
    }
    return result;
}
