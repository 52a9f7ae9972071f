#include "track/kalman_box_tracker.hpp"

#include <algorithm>

KalmanBoxTracker::KalmanBoxTracker(const Eigen::Vector4f& box, int id_) : id(id_) {
    const float w = box(2) - box(0);
    const float h = box(3) - box(1);
    kf.x(0) = box(0) + w / 2.0f;
    kf.x(1) = box(1) + h / 2.0f;
    kf.x(2) = w;
    kf.x(3) = h;
    // Nothing is known of the motion: a velocity variance of a box width squared lets the next
    // match set it, so a fast bird is followed from its second frame on.
    kf.P(4, 4) = std::max(10.0f, w * w);
    kf.P(5, 5) = std::max(10.0f, h * h / 16.0f);
}

KalmanBoxTracker::KalmanBoxTracker(const Eigen::Vector4f& box, int id_,
                                   const Eigen::Vector2f& velocity)
    : KalmanBoxTracker(box, id_) {
    kf.x(4) = velocity(0);
    kf.x(5) = velocity(1);
    const float w = kf.x(2);
    const float h = kf.x(3);
    kf.P(4, 4) = std::max(10.0f, 0.01f * w * w);
    kf.P(5, 5) = std::max(10.0f, 0.01f * h * h);
}

void KalmanBoxTracker::predict(float steps) {
    // A shrinking box must not predict a zero or negative width.
    if (kf.x(6) + kf.x(2) <= 0.0f) kf.x(6) = 0.0f;
    kf.predict(steps);
    ++frames_since_update;
    ++age;
}

void KalmanBoxTracker::update(const Eigen::Vector4f& box) {
    frames_since_update = 0;
    ++hits;
    ++hit_streak;
    const float w = box(2) - box(0);
    const float h = box(3) - box(1);
    kf.update(Eigen::Vector4f(box(0) + w / 2.0f, box(1) + h / 2.0f, w, h));
}

Eigen::Vector4f KalmanBoxTracker::get_state() const {
    const float cx = kf.x(0);
    const float cy = kf.x(1);
    const float w = kf.x(2);
    const float h = kf.x(3);
    return Eigen::Vector4f(cx - w / 2.0f, cy - h / 2.0f, cx + w / 2.0f, cy + h / 2.0f);
}
