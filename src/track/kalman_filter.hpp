#pragma once
// Constant-velocity Kalman filter over one box (centre x, centre y, width, height and their
// per-step changes), with noise that scales with the box size. Owned by one track; used from the
// frame-loop thread only. Fixed-size float matrices: nothing allocates and nothing fails.
#include <Eigen/Dense>

class KalmanFilter {
  public:
    using Vector8 = Eigen::Matrix<float, 8, 1>;
    using Matrix8 = Eigen::Matrix<float, 8, 8>;

    KalmanFilter();

    // Advances the state by `steps` steps (1: one frame at the reference rate; fractions and
    // larger gaps follow the same constant-velocity model, with noise growing with the gap).
    void predict(float steps = 1.0f);
    // Corrects the state with a measurement (centre x, centre y, width, height).
    void update(const Eigen::Vector4f& z);
    // Measures the velocities in steps `factor` times as long as before: the same motion in
    // time, so a prediction over the same time lands where it did.
    void rescale_step(float factor);

    // The owning tracker seeds and adjusts the state directly. The model is fixed: each step
    // adds the velocities to the positions, and a measurement sees the first four entries.
    Vector8 x;
    Matrix8 P;
    float std_weight_position = 0.05f;
    float std_weight_velocity = 1.0f / 160.0f;

  private:
    void predict_by(float dt);
    // Variance of the process noise of one step, for the box's present size.
    Vector8 step_noise_variance() const;
};
