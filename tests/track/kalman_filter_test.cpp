/*
 * Checks predict and update against numbers that can be worked by hand. The state holds box
 * centre, width and height in slots 0 to 3, then their per-step speeds. Tests write x directly,
 * and each update follows a predict.
 */
#include "track/kalman_filter.hpp"

#include <gtest/gtest.h>

namespace {

constexpr float kTol = 1e-4f;

TEST(KalmanFilter, PredictFromZeroStateOnlyPropagatesCovariance) {
    KalmanFilter kf;
    kf.predict();
    EXPECT_TRUE(kf.x.isZero());
    // Variances start at 10, and a step adds the speed's to the position's: 10 + 10.
    EXPECT_NEAR(kf.P(0, 0), 20.0f, kTol);
    EXPECT_NEAR(kf.P(0, 4), 10.0f, kTol);
    EXPECT_NEAR(kf.P(4, 0), 10.0f, kTol);
    EXPECT_NEAR(kf.P(4, 4), 10.0f, kTol);
}

TEST(KalmanFilter, PredictAndUpdateFromSeededBox) {
    KalmanFilter kf;
    kf.x.head<4>() << 50.0f, 25.0f, 100.0f, 50.0f;  // box (0, 0, 100, 50)
    kf.predict();
    EXPECT_NEAR(kf.x(0), 50.0f, kTol);
    EXPECT_NEAR(kf.x(2), 100.0f, kTol);
    EXPECT_TRUE(kf.x.tail<4>().isZero());
    // Process noise grows with the box: 45 = 20 + (0.05 * 100)^2, 26.25 = 20 + (0.05 * 50)^2.
    EXPECT_NEAR(kf.P(0, 0), 45.0f, kTol);
    EXPECT_NEAR(kf.P(1, 1), 26.25f, kTol);
    EXPECT_NEAR(kf.P(4, 4), 10.390625f, kTol);
    EXPECT_NEAR(kf.P(0, 4), 10.0f, kTol);

    kf.update(Eigen::Vector4f(52.0f, 25.0f, 100.0f, 50.0f));
    // The gains are 45/70 for position and 10/70 for speed, applied to a 2 px error.
    EXPECT_NEAR(kf.x(0), 51.2857f, kTol);
    EXPECT_NEAR(kf.x(4), 0.2857f, kTol);
    EXPECT_NEAR(kf.x(1), 25.0f, kTol);
    EXPECT_NEAR(kf.x(2), 100.0f, kTol);
    EXPECT_NEAR(kf.x(3), 50.0f, kTol);
    for (int i : {5, 6, 7}) EXPECT_NEAR(kf.x(i), 0.0f, kTol) << i;
    EXPECT_NEAR(kf.P(0, 0), 16.0714f, kTol);
    EXPECT_NEAR(kf.P(0, 4), 3.5714f, kTol);
    EXPECT_NEAR(kf.P(4, 4), 8.9621f, kTol);
    EXPECT_TRUE(kf.P.isApprox(kf.P.transpose(), 1e-6f));
}

TEST(KalmanFilter, MeasurementAtPredictionKeepsStateAndShrinksCovariance) {
    KalmanFilter kf;
    kf.x << 300.0f, 200.0f, 80.0f, 60.0f, -12.0f, 1.0f, 0.0f, 0.0f;
    kf.predict();
    const KalmanFilter::Vector8 before = kf.x;
    const KalmanFilter::Matrix8 p_before = kf.P;
    kf.update(kf.x.head<4>());
    EXPECT_TRUE(kf.x.isApprox(before, 1e-6f));
    // Speeds are not measured; their variance shrinks through the covariance predict built up.
    for (int i = 0; i < 8; ++i) EXPECT_LT(kf.P(i, i), p_before(i, i)) << i;
}

TEST(KalmanFilter, TracksConstantVelocity) {
    // A box moving 10 px per step to the left: after a few updates the filter learns the speed.
    KalmanFilter kf;
    kf.x.head<4>() << 1000.0f, 300.0f, 120.0f, 90.0f;
    for (int step = 1; step <= 30; ++step) {
        kf.predict();
        kf.update(Eigen::Vector4f(1000.0f - 10.0f * step, 300.0f, 120.0f, 90.0f));
    }
    EXPECT_NEAR(kf.x(4), -10.0f, 0.5f);
    kf.predict();
    // The last measurement was 700, so one more step gives 690.
    EXPECT_NEAR(kf.x(0), 1000.0f - 310.0f, 1.0f);
}

}  // namespace
