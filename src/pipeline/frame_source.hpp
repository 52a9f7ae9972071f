#pragma once
// Where the pipeline's frames come from: one narrow interface, with the
// camera or file behind it in the service, and a scripted source in tests and
// tools that need no decoder.
//
// A source is used from the pipeline's thread only (a live stream has its
// own capture thread inside). Lifecycle: connect() once -> read() until it
// says Finished -> close(). A source that cannot be opened says why on
// standard error and connect() returns false.
#include <opencv2/core.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "pipeline/notify.hpp"
#include "pipeline/video_source.hpp"

struct SourceFormat {
    int width = 0;
    int height = 0;
    double fps = 0.0;
};

class FrameSource {
  public:
    virtual ~FrameSource() = default;

    virtual bool live() const = 0;
    // Opens the source; false when it cannot be opened or a stop came first.
    virtual bool connect(SourceFormat& format) = 0;
    // The next frame; on Reconnected `format` holds the new connection's.
    virtual ReadOutcome read(cv::Mat& frame, SourceFormat& format) = 0;
    // The last frame's own time stamp in milliseconds from the source's start
    // (NaN when it has none): a file's frames are counted on it.
    virtual double position_msec() const = 0;
    // Frames a file says it holds; 0 when unknown or live.
    virtual double frame_count() const { return 0.0; }
    // Called at least once a second while a dropped stream is reopened.
    virtual void set_alive_callback(std::function<void()> alive) { (void)alive; }
    virtual SourceFigures figures() const = 0;
    // Seconds a live stream was without video, summed over the run.
    virtual double seconds_without_video() const { return 0.0; }
    // One line on how a live stream behaved.
    virtual std::string health_text() const { return ""; }
    // Stops reading and releases the source; read() is not called again.
    virtual void close() = 0;
};

// A file or a stream opened with the FFmpeg back end, or a "gst:" pipeline
// (see VideoInput); a live one is reconnected when it drops, until `stop` is
// set.
std::unique_ptr<FrameSource> make_capture_source(const SourceSettings& settings,
                                                 const std::atomic<bool>& stop);

// Frames made by a function: `next(index, frame, position_msec)` fills the
// frame at `index` (0, 1, ...) and returns false at the end. `position_msec`
// comes in as index / fps and may be moved (a source that skips frames).
class ScriptedSource : public FrameSource {
  public:
    using NextFn = std::function<bool(long index, cv::Mat& frame, double& position_msec)>;
    ScriptedSource(SourceFormat format, NextFn next, bool live = false);

    // Blank frames of `format`, `count` of them: for detections that do not
    // come from the pixels (a scripted detector).
    static std::unique_ptr<ScriptedSource> blank(SourceFormat format, long count);

    bool live() const override { return live_; }
    bool connect(SourceFormat& format) override;
    ReadOutcome read(cv::Mat& frame, SourceFormat& format) override;
    double position_msec() const override { return position_msec_; }
    SourceFigures figures() const override;
    void close() override {}

  private:
    SourceFormat format_;
    NextFn next_;
    bool live_;
    long index_ = 0;
    double position_msec_ = 0.0;
};
