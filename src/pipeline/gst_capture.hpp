#pragma once
// Frames from an operator's GStreamer pipeline that ends in an appsink: the
// back end of a "gst:" source (on the board, the one that decodes on the
// vendor's hardware decoder element instead of the CPU).
//
// Owns the pipeline from the constructor, which starts it and waits for its
// first frame, to the destructor, which stops it. The service's settings are
// put on the appsink: BGR frames, no waiting on the clock (a file is read at
// the pace of the counting, a stream as it arrives) and a short queue.
// Failures are not thrown: opened() is false, or read() returns false, and
// error() says why (passwords hidden). One thread at a time calls read();
// get() may be called from any thread.
#include <opencv2/core.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

struct GstCaptureSettings {
    std::string pipeline;  // without the "gst:" prefix
    // How long opening may wait for the first frame, and a read for the next
    // one, before the source counts as failed (a frozen camera).
    std::chrono::milliseconds open_timeout{10000};
    std::chrono::milliseconds read_timeout{10000};
};

class GstCapture {
  public:
    explicit GstCapture(GstCaptureSettings settings);
    ~GstCapture();
    GstCapture(const GstCapture&) = delete;
    GstCapture& operator=(const GstCapture&) = delete;

    bool opened() const { return opened_; }
    // Why opening or the last read failed; empty at the end of a file.
    std::string error() const;

    // The next frame, 8-bit BGR; false at the end of the stream or on an
    // error (then the capture is done: open a new one).
    bool read(cv::Mat& frame);

    // The cv::CAP_PROP_* values the reader asks for: FRAME_WIDTH,
    // FRAME_HEIGHT, FPS, POS_MSEC (the last frame's time stamp), POS_FRAMES
    // (frames read) and FRAME_COUNT (from the duration; 0 when unknown).
    double get(int prop) const;

  private:
    struct Pipeline;
    bool start();
    // Waits up to `timeout` for a sample; false on an error, the end or the
    // timeout (with error_ said).
    bool pull(std::chrono::milliseconds timeout);
    bool take_bus_messages();
    void set_error(const std::string& text);

    GstCaptureSettings settings_;
    std::unique_ptr<Pipeline> p_;
    bool opened_ = false;
    bool ended_ = false;

    mutable std::mutex mutex_;  // guards the figures below and error_
    std::string error_;
    int width_ = 0;
    int height_ = 0;
    double fps_ = 0.0;
    double pos_msec_ = 0.0;
    double frames_ = 0.0;
    double frame_count_ = 0.0;
};
