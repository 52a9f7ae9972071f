/*
 * Judges motion between frames, the counting rate over a sliding window, and which detector
 * failures are worth a message.
 */
#include "pipeline/frame_steps.hpp"

#include <opencv2/imgproc.hpp>

bool MotionGate::is_still(const cv::Mat& bgr, double threshold) {
    cv::cvtColor(bgr, gray_, cv::COLOR_BGR2GRAY);
    bool still = false;
    if (!prev_gray_.empty() && prev_gray_.size() == gray_.size()) {
        cv::absdiff(gray_, prev_gray_, diff_);
        still = cv::mean(diff_)[0] < threshold;
    }
    // The new grey image becomes the reference, and the old reference's buffer is reused by the
    // next conversion.
    std::swap(gray_, prev_gray_);
    return still;
}

double update_rate(std::deque<std::chrono::steady_clock::time_point>& count_times,
                   std::chrono::steady_clock::time_point frame_time, int window_sec) {
    while (!count_times.empty() &&
           std::chrono::duration<double>(frame_time - count_times.front()).count() > window_sec)
        count_times.pop_front();
    if (count_times.empty() || window_sec <= 0) return 0.0;
    // Divides by the whole window, even early in a run: 10 counts in a 30 s window give 20 per
    // minute.
    return static_cast<double>(count_times.size()) / window_sec * 60.0;
}

std::string model_name_of(const std::string& model_path) {
    const auto slash = model_path.find_last_of("/\\");
    return slash == std::string::npos ? model_path : model_path.substr(slash + 1);
}

FailureStreak::Say FailureStreak::record(bool failed) {
    // The reset waits for the next call, so length() can still tell how long the ended streak was.
    if (recovered_) {
        recovered_ = false;
        length_ = 0;
    }
    if (!failed) {
        if (length_ == 0) return Say::Nothing;
        recovered_ = true;
        return Say::Recovered;
    }
    ++length_;
    if (limit_ > 0 && length_ >= limit_) return Say::GiveUp;
    if (length_ == 1 || length_ % report_every_ == 0) return Say::Failing;
    return Say::Nothing;
}
