#pragma once
// Opening, warming up and reading the configured video source (g_config.SOURCE,
// kind from is_live). Main thread only. Failures are not errors here: a file
// that ends finishes the run, a live stream that drops is reconnected.
#include <opencv2/videoio.hpp>
#include <string>

// Seconds a live stream may stay silent while opening or between frames
// before it counts as dropped; without it a frozen camera blocks for minutes.
constexpr int kLiveStreamTimeoutMs = 10000;

// A capture opened on `source` with the FFmpeg back end; the caller asks
// isOpened().
cv::VideoCapture open_capture(const std::string& source);

// Why a file source cannot be read ("is a directory", "is empty", the
// system's reason), or "" when nothing is wrong with the file itself.
std::string file_source_problem(const std::string& path);

// Opens g_config.SOURCE into `cap`; a live source is retried, a file that
// cannot be opened is reported on standard error at once. False when it gave
// up or a shutdown was requested.
bool connect_stream(cv::VideoCapture& cap, int& width, int& height, double& fps);

void warmup_stream(cv::VideoCapture& cap, int frames);

// The frame rate the pipeline works with: a reported rate of 1 or less
// (unknown) becomes `output_fps`.
double effective_fps(double reported, int output_fps);

enum class ReadOutcome { Frame, Reconnected, Finished };

// The per-iteration read with the run's drop counter and first-frame report.
class FrameReader {
  public:
    // On Reconnected, width/height/fps hold the new connection's properties.
    ReadOutcome read(cv::VideoCapture& cap, cv::Mat& frame, int& width, int& height, double& fps);
    int drop_count() const { return drop_count_; }

  private:
    int drop_count_ = 0;
    bool first_frame_logged_ = false;
};
