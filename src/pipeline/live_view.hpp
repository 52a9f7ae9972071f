#pragma once
// The view's way out of the process and the operator's way in: the live
// JPEG exported every N-th frame, the ".reset" marker that clears the view,
// and the pause after the first frame of a file until ".continue" appears.
//
// Owns the live-frame writer (and with it the thread that encodes and
// writes the JPEG) and the "next export is black" state. Lifecycle: built
// with the frame loop, then reset_requested() at the top of each iteration
// and export_and_pause() once per processed frame; destruction writes the
// frame still waiting. Main thread only. Export and marker failures are
// silent: they never touch counting.
#include <atomic>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "render/live_frame.hpp"

struct LiveViewSettings {
    std::string shm_dir;     // where ".reset" and ".continue" appear
    std::string frame_path;  // the live JPEG
    bool enabled = false;    // the JPEG file
    LiveFrameWriter::JpegSink sink;  // set: every export also goes here (the web view)
    int quality = 75;
    int every_n = 2;
    bool pause_on_first_frame = false;
};

class LiveView {
  public:
    LiveView(LiveViewSettings settings, const std::atomic<bool>& stop);

    // Whether ".reset" is there; the caller resets what it owns, then calls
    // finish_reset().
    bool reset_requested() const;
    // Removes the live file and the marker; the next export is black.
    void finish_reset();

    // Exports the annotated `frame` when `frame_idx` is due (the frame's
    // pixels may be handed to the writer and the buffer replaced by a spare
    // one), then, at frame 0 with the pause on, shows that frame until
    // ".continue" appears or a shutdown is requested.
    void export_and_pause(cv::Mat& frame, int frame_idx);

    // Waits until the frames handed over are on disk (tests, benchmarks).
    void flush() { writer_.flush(); }

  private:
    void pause(const cv::Mat& annotated);

    LiveViewSettings settings_;
    const std::atomic<bool>& stop_;
    LiveFrameWriter writer_;
    cv::Mat paused_frame_;
    std::vector<uchar> pause_jpeg_;
};
