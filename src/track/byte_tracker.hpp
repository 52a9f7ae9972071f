#pragma once
// Multi-object tracker for the boxes of one class: two-stage ByteTrack association with greedy
// matching on overlap with each track's motion-predicted box, and, where boxes overlap too little
// (a fast belt, a missed frame), on closeness to that predicted centre. Owns its tracks; the id
// counter may be shared. Frame-loop thread only. Never fails: empty or malformed input gives an
// empty result (rows without a score are ignored).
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
    // High-score matches within the last confirm_window updates, this one included.
    int high_recent = 1;
    // The detection lies mostly over two other tracks matched in this update: a box over the
    // joint of two touching objects, whatever track it feeds, is no object of its own here.
    bool bridging = false;
};

struct TrackerSettings {
    float high_thresh = 0.5f;  // a detection above it is confident
    float low_thresh = 0.1f;   // below it a detection is not used at all
    float match_thresh = 0.5f; // first-stage IoU with the predicted box that matches outright
    int track_buffer = 30;     // updates a lost track is kept
    int min_hits = 3;          // high-score matches that confirm a track
    // The updates within which those min_hits matches must come (min_hits or less: in a row).
    int confirm_window = 0;
    // How far a detection may lie from a track's predicted centre and still be matched when their
    // boxes overlap too little, in widths of the predicted box along x (a quarter of it in
    // heights along y); a track matched before gets three quarters of it. 0: overlap only.
    float match_dist = 0.0f;
};

// The belt's motion, as the tracks that follow it show it: every object on a belt moves with
// it, so a new track starts with this velocity instead of standing still.
struct BeltMotion {
    bool known = false;
    float vx = 0.0f;  // pixels per step
    float vy = 0.0f;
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
    explicit ByteTracker(const TrackerSettings& settings,
                         std::shared_ptr<TrackIdCounter> ids = nullptr);
    ByteTracker(float high_thresh, float low_thresh, float match_thresh, int track_buffer,
                int min_hits, std::shared_ptr<TrackIdCounter> ids = nullptr);

    // boxes: N x 4 rows of x1, y1, x2, y2 in pixels; scores: one per row. `steps` is the time
    // since the last update in reference frame intervals (2 when a frame was passed over);
    // `belt` seeds the velocity of the tracks born in this update.
    //
    // A confident detection that no track takes and that lies mostly (kBridgeCover of its area)
    // over two tracks matched in this update is a box over the joint of two touching objects,
    // not an object of its own: it starts no track; nor does one that lies kInsideCover inside
    // one such track. A matched detection that lies so is marked `bridging` in its evidence.
    TrackResult update(const Eigen::MatrixXf& boxes, const Eigen::VectorXf& scores,
                       float steps = 1.0f, const BeltMotion& belt = {});
    // Drops every track; the id counter is left alone.
    void reset();
    // The caller's step became `factor` times as long: every track keeps its motion in time.
    void rescale_step(float factor);
    const TrackIdCounter& ids() const { return *ids_; }

    const std::vector<KalmanBoxTracker>& tracked_tracks() const { return tracked; }
    const std::vector<KalmanBoxTracker>& lost_tracks() const { return lost; }

    static constexpr float kBridgeCover = 0.7f;
    // Birds on a belt lie side by side, never one on top of another: a box lying this much inside
    // one tracked object is a part of it the detector boxed again.
    static constexpr float kInsideCover = 0.75f;

  private:
    // Fills cost_ for detection rows `rows` against the track boxes `tracks` (indices into
    // pool_ per column): 1 - IoU where the IoU passes `iou_needed`, else a cost past every
    // overlap match that grows with the distance from the predicted centre where the motion gate
    // passes, else kNoMatch. Returns the threshold that refuses only kNoMatch pairs.
    float motion_costs(const Eigen::MatrixXf& boxes, const std::vector<int>& rows,
                       const std::vector<int>& tracks, float iou_needed);
    // Whether the detection `row` lies kBridgeCover over at least two tracks matched in this
    // update, or kInsideCover inside one (established ones, other than `except_id`).
    bool is_bridge(const Eigen::MatrixXf& boxes, int row, int except_id = -1) const;

    TrackerSettings s_;
    std::shared_ptr<TrackIdCounter> ids_;
    std::vector<KalmanBoxTracker> tracked;
    std::vector<KalmanBoxTracker> lost;

    // Scratch reused across updates so a steady scene does not allocate per frame.
    std::vector<KalmanBoxTracker> pool_;
    std::vector<int> high_rows_;
    std::vector<int> low_rows_;
    std::vector<int> remaining_;
    std::vector<int> all_tracks_;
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
