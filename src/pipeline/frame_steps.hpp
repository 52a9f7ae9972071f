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

// Consecutive failures of a per-frame step (the detector): the first one and
// every `report_every`-th are said, a success after failures is said, and
// `limit` failures in a row (when above 0) mean giving up, so that a
// supervisor restarts the service instead of it counting nothing.
class FailureStreak {
  public:
    enum class Say { Nothing, Failing, Recovered, GiveUp };

    explicit FailureStreak(int limit, int report_every = 100)
        : limit_(limit), report_every_(report_every > 0 ? report_every : 1) {}
    Say record(bool failed);
    // Failures in a row so far; after Recovered, the length of the streak that ended.
    int length() const { return length_; }

  private:
    int limit_;
    int report_every_;
    int length_ = 0;
    bool recovered_ = false;
};
