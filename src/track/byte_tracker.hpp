#pragma once
// Multi-object tracker for the boxes of one class: two-stage ByteTrack association with greedy
// IoU matching. Frame-loop thread only. Never fails: empty or malformed input gives an empty
// result (rows without a score are ignored).
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "track/kalman_box_tracker.hpp"

// What a track has shown so far, as of the frame that matched it.
struct TrackEvidence {
    // Frames in a row (frames with detections) matched with a high-score detection, this one
    // included: 1 for a track born on this frame, 0 when this frame's match was a low-score one
    // (low scores keep a track alive, they do not vouch for it).
    int high_streak = 1;
    int hits = 1;  // frames matched in all, this one included
    int age = 1;   // tracker updates lived through, birth included
};

struct TrackResult {
    std::unordered_map<int, int> det_to_id;  // detection row -> track id
    // detection row -> how well its track is established (see TrackEvidence)
    std::unordered_map<int, TrackEvidence> det_evidence;
    std::unordered_map<int, float> lost_cx;  // confirmed unmatched track id -> predicted centre x
    std::vector<int> removed_ids;  // tracks dropped by this update: their ids never come back
};

// IoU of every row of a against every row of b (x1, y1, x2, y2 rows); N x M.
Eigen::MatrixXf ious_xyxy(const Eigen::MatrixXf& a, const Eigen::MatrixXf& b);

// Greedy assignment: cheapest pairs first (ties by row, then column), each row and column used
// once, pairs costing threshold or more refused. Returns (row, column) pairs in accepted order.
std::vector<std::pair<int, int>> greedy_match(const Eigen::MatrixXf& cost, float threshold);

class ByteTracker {
  public:
    // New tracks take their ids from `ids`; trackers given the same counter never share an id.
    // Without one the tracker counts on its own, from 1.
    ByteTracker(float high_thresh, float low_thresh, float match_thresh, int track_buffer,
                int min_hits, std::shared_ptr<TrackIdCounter> ids = nullptr);

    // boxes: N x 4 rows of x1, y1, x2, y2 in pixels; scores: one per row.
    TrackResult update(const Eigen::MatrixXf& boxes, const Eigen::VectorXf& scores);
    // Drops every track; the id counter is left alone.
    void reset();
    const TrackIdCounter& ids() const { return *ids_; }

    const std::vector<KalmanBoxTracker>& tracked_tracks() const { return tracked; }
    const std::vector<KalmanBoxTracker>& lost_tracks() const { return lost; }

  private:
    float high_thresh;
    float low_thresh;
    float match_thresh;
    int track_buffer;
    int min_hits;
    std::shared_ptr<TrackIdCounter> ids_;
    std::vector<KalmanBoxTracker> tracked;
    std::vector<KalmanBoxTracker> lost;

    // Scratch reused across updates so a steady scene does not allocate per frame.
    std::vector<KalmanBoxTracker> pool_;
    std::vector<int> high_rows_;
    std::vector<int> low_rows_;
    std::vector<int> remaining_;
    std::vector<char> matched_;
    Eigen::MatrixXf track_boxes_;
    Eigen::MatrixXf det_boxes_;
    Eigen::MatrixXf sub_tracks_;
    Eigen::MatrixXf cost_;
    std::vector<std::pair<int, int>> pairs_;
    std::vector<std::pair<float, int>> order_;
    std::vector<char> used_rows_;
    std::vector<char> used_cols_;
};
