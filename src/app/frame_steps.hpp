#pragma once
// Pure steps of one frame-loop iteration, kept apart from the loop so they
// can be tested without a camera or a clock. Main thread only.
#include <chrono>
#include <deque>
#include <opencv2/core.hpp>
#include <string>

// Frame-difference gate: a frame is still when its mean absolute grey-level
// difference to the previous frame is below the threshold. Keeps its grey
// buffers between frames so the gate does not allocate per frame.
class MotionGate {
  public:
    // Judges `bgr` against the previous frame and makes it the new reference.
    // The first frame, and a frame of another size than the reference (after a
    // reconnection), is never still.
    bool is_still(const cv::Mat& bgr, double threshold);
    void reset() { prev_gray_.release(); }

  private:
    cv::Mat gray_;
    cv::Mat prev_gray_;
    cv::Mat diff_;
};

// Drops entries older than the window and returns the count per minute over
// the window; 0 for an empty queue or a window of 0 seconds or less.
double update_rate(std::deque<std::chrono::steady_clock::time_point>& count_times,
                   std::chrono::steady_clock::time_point frame_time, int window_sec);

// The model's file name: everything after the last "/" or "\".
std::string model_name_of(const std::string& model_path);
