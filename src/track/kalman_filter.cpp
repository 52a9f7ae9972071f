#include "track/kalman_filter.hpp"

KalmanFilter::KalmanFilter() {
    x.setZero();
    P = Matrix8::Identity() * 10.0f;
    F.setIdentity();
    for (int i = 0; i < 4; ++i) F(i, i + 4) = 1.0f;
    H.setZero();
    for (int i = 0; i < 4; ++i) H(i, i) = 1.0f;
}

void KalmanFilter::predict() {
    // The noise follows the size before the step, so a growing box does not feed on itself.
    const float w = x(2);
    const float h = x(3);
    Vector8 std_dev;
    std_dev << std_weight_position * w, std_weight_position * h, std_weight_position * w,
        std_weight_position * h, std_weight_velocity * w, std_weight_velocity * h,
        std_weight_velocity * w, std_weight_velocity * h;

    // Coefficient-wise products: at 8 x 8 Eigen's blocked product costs more
    // than the arithmetic it does.
    x = F.lazyProduct(x);
    const Matrix8 FP = F.lazyProduct(P);
    P = FP.lazyProduct(F.transpose());
    P.diagonal() += std_dev.cwiseAbs2();
}

void KalmanFilter::update(const Eigen::Vector4f& z) {
    Eigen::Vector4f std_dev;
    std_dev << std_weight_position * z(2), std_weight_position * z(3), std_weight_position * z(2),
        std_weight_position * z(3);
    const Eigen::Matrix4f R = std_dev.cwiseAbs2().asDiagonal();

    const Eigen::Matrix<float, 8, 4> PHt = P.lazyProduct(H.transpose());
    const Eigen::Matrix4f S = H.lazyProduct(PHt) + R;
    const Eigen::Matrix<float, 8, 4> K = PHt.lazyProduct(S.inverse());
    const Eigen::Vector4f y = z - H.lazyProduct(x);
    x += K.lazyProduct(y);

    // Joseph form keeps P symmetric and positive semi-definite under float rounding.
    const Matrix8 A = Matrix8::Identity() - K.lazyProduct(H);
    const Matrix8 AP = A.lazyProduct(P);
    const Eigen::Matrix<float, 8, 4> KR = K.lazyProduct(R);
    P = AP.lazyProduct(A.transpose()) + KR.lazyProduct(K.transpose());
}
