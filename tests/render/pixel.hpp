#pragma once
// A drawing colour as the pixel it paints, for comparing against an image.
#include <opencv2/core.hpp>

inline cv::Vec3b bgr(const cv::Scalar& s) {
    return cv::Vec3b(cv::saturate_cast<uchar>(s[0]), cv::saturate_cast<uchar>(s[1]),
                     cv::saturate_cast<uchar>(s[2]));
}
