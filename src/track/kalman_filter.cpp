#include "track/kalman_filter.hpp"

KalmanFilter::KalmanFilter() {
    x.setZero();
    P = Matrix8::Identity() * 10.0f;
}

KalmanFilter::Vector8 KalmanFilter::step_noise_variance() const {
    // The noise follows the size before the step, so a growing box does not feed on itself.
    const float w = x(2);
    const float h = x(3);
    Vector8 std_dev;
    std_dev << std_weight_position * w, std_weight_position * h, std_weight_position * w,
        std_weight_position * h, std_weight_velocity * w, std_weight_velocity * h,
        std_weight_velocity * w, std_weight_velocity * h;
    return std_dev.cwiseAbs2();
}

void KalmanFilter::predict(float steps) {
    if (steps != 1.0f) {
        predict_by(steps);
        return;
    }
    const Vector8 noise = step_noise_variance();

    // F adds each velocity to its position: with P = [A B; C D] in 4 x 4 blocks,
    // F P F' = [A+B+C+D  B+D; C+D  D], a few additions instead of two 8 x 8 products.
    x.head<4>() += x.tail<4>();
    const Eigen::Matrix4f B_D = P.topRightCorner<4, 4>() + P.bottomRightCorner<4, 4>();
    const Eigen::Matrix4f C_D = P.bottomLeftCorner<4, 4>() + P.bottomRightCorner<4, 4>();
    P.topLeftCorner<4, 4>() += P.bottomLeftCorner<4, 4>() + B_D;
    P.topRightCorner<4, 4>() = B_D;
    P.bottomLeftCorner<4, 4>() = C_D;
    P.diagonal() += noise;
}

void KalmanFilter::predict_by(float dt) {
    const Vector8 noise = step_noise_variance();

    // F = [I dt*I; 0 I]: F P F' = [A + dt(B+C) + dt^2 D   B + dt D;  C + dt D   D]. The process
    // noise of one step is added once per step of the gap.
    x.head<4>() += dt * x.tail<4>();
    const Eigen::Matrix4f A = P.topLeftCorner<4, 4>();
    const Eigen::Matrix4f B = P.topRightCorner<4, 4>();
    const Eigen::Matrix4f C = P.bottomLeftCorner<4, 4>();
    const Eigen::Matrix4f D = P.bottomRightCorner<4, 4>();
    P.topLeftCorner<4, 4>() = A + dt * (B + C) + (dt * dt) * D;
    P.topRightCorner<4, 4>() = B + dt * D;
    P.bottomLeftCorner<4, 4>() = C + dt * D;
    P.diagonal() += dt * noise;
}

void KalmanFilter::rescale_step(float factor) {
    // x' = S x and P' = S P S with S = diag(1, 1, 1, 1, f, f, f, f).
    x.tail<4>() *= factor;
    P.topRightCorner<4, 4>() *= factor;
    P.bottomLeftCorner<4, 4>() *= factor;
    P.bottomRightCorner<4, 4>() *= factor * factor;
}

void KalmanFilter::update(const Eigen::Vector4f& z) {
    Eigen::Vector4f std_dev;
    std_dev << std_weight_position * z(2), std_weight_position * z(3), std_weight_position * z(2),
        std_weight_position * z(3);
    const Eigen::Matrix4f R = std_dev.cwiseAbs2().asDiagonal();

    // H picks the first four state entries, so P H' is P's left half and H P H' its top-left
    // block; the Joseph form below is written with those blocks instead of 8 x 8 products.
    const Eigen::Matrix<float, 8, 4> PHt = P.leftCols<4>();
    const Eigen::Matrix4f S = P.topLeftCorner<4, 4>() + R;
    const Eigen::Matrix<float, 8, 4> K = PHt.lazyProduct(S.inverse());
    const Eigen::Vector4f y = z - x.head<4>();
    x += K.lazyProduct(y);

    // Joseph form keeps P symmetric and positive semi-definite under float rounding:
    // P = (I - K H) P (I - K H)' + K R K', with (I - K H) M = M - K (H M).
    const Matrix8 AP = P - K.lazyProduct(P.topRows<4>());
    const Matrix8 APAt = AP - AP.leftCols<4>().lazyProduct(K.transpose());
    const Eigen::Matrix<float, 8, 4> KR = K * R.diagonal().asDiagonal();
    P = APAt + KR.lazyProduct(K.transpose());
}
