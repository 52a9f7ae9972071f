#pragma once
// One tracked box with its own Kalman filter; a value type that the tracker copies between its
// lists. Frame-loop thread only: `count` is a plain process-wide id counter without a lock.
#include <Eigen/Dense>

#include "track/kalman_filter.hpp"

class KalmanBoxTracker {
  public:
    // Takes the next id from `count`; box is x1, y1, x2, y2 in pixels.
    explicit KalmanBoxTracker(const Eigen::Vector4f& box);

    void predict();
    void update(const Eigen::Vector4f& box);
    // x1, y1, x2, y2 of the current state.
    Eigen::Vector4f get_state() const;
    float get_cx() const { return kf.x(0); }

    // Shared by every tracker of the process, so an id is never live in two trackers; the first
    // id handed out is 1. Only the owner of both trackers may set it back.
    static int count;

    int id;
    KalmanFilter kf;
    int frames_since_update = 0;
    int hits = 1;
    int hit_streak = 1;
};
