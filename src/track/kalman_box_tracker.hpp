#pragma once
// One tracked box with its own Kalman filter; a value type that the tracker copies between its
// lists. Frame-loop thread only.
#include <Eigen/Dense>

#include "track/kalman_filter.hpp"

// Hands out track ids 1, 2, 3, ... Trackers that share one counter never have the same id live
// at once. Owned by whoever owns the trackers; one thread, no lock.
class TrackIdCounter {
  public:
    int next() { return ++last_; }
    int last() const { return last_; }
    // The next id handed out is id + 1 (0 starts again at 1).
    void restart_after(int id) { last_ = id; }

  private:
    int last_ = 0;
};

class KalmanBoxTracker {
  public:
    // box is x1, y1, x2, y2 in pixels. Without a velocity the track's motion is unknown: its
    // velocity is taken almost wholly from its next match. With one (the belt's, in pixels per
    // step) it starts moving with it, trusting it to about a tenth of the box per step.
    KalmanBoxTracker(const Eigen::Vector4f& box, int id);
    KalmanBoxTracker(const Eigen::Vector4f& box, int id, const Eigen::Vector2f& velocity);

    void predict(float steps = 1.0f);
    void update(const Eigen::Vector4f& box);
    // x1, y1, x2, y2 of the current state.
    Eigen::Vector4f get_state() const;
    float get_cx() const { return kf.x(0); }

    int id;
    KalmanFilter kf;
    int frames_since_update = 0;
    int age = 1;  // tracker updates lived through, birth included
    int hits = 1;
    int hit_streak = 1;
    // Frames in a row matched with a high-score detection, birth included; a low-score match or
    // a miss ends the run. The tracker maintains it.
    int high_streak = 1;
    // One bit per tracker update, newest in bit 0: set when that update matched the track with a
    // high-score detection (birth included). The tracker shifts it.
    unsigned high_history = 1;
};
