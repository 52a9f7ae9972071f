/*
 * Gives the pipeline its frames, either from a video capture driven by a reader or from a
 * function. In the capture source, connect() and read() hand the one capture to the reader, whose
 * counters then fill figures(). The scripted source moves its index only after delivering a frame,
 * so the index is both the next frame's number and the count of frames read.
 */
#include "pipeline/frame_source.hpp"

#include <opencv2/videoio.hpp>

namespace {

class CaptureSource : public FrameSource {
  public:
    CaptureSource(const SourceSettings& settings, const std::atomic<bool>& stop)
        : live_(settings.live), reader_(settings, stop) {}
    // Runs close() even when the caller already did, so the reader's stop() and the capture's
    // release() have to bear a second call.
    ~CaptureSource() override { close(); }

    bool live() const override { return live_; }

    bool connect(SourceFormat& f) override {
        return reader_.connect(cap_, f.width, f.height, f.fps);
    }

    ReadOutcome read(cv::Mat& frame, SourceFormat& f) override {
        return reader_.read(cap_, frame, f.width, f.height, f.fps);
    }

    double position_msec() const override { return cap_.get(cv::CAP_PROP_POS_MSEC); }
    double frame_count() const override { return live_ ? 0.0 : cap_.get(cv::CAP_PROP_FRAME_COUNT); }
    void set_alive_callback(std::function<void()> alive) override {
        reader_.set_alive_callback(std::move(alive));
    }

    SourceFigures figures() const override {
        SourceFigures f;
        f.frames_read = reader_.frames_read();
        f.frames_skipped = reader_.skipped_frames();
        f.stream_drops = reader_.drop_count();
        f.reconnects = reader_.reconnect_count();
        f.camera_lag_seconds = reader_.camera_lag_seconds();
        f.frames_never_read = reader_.frames_never_read();
        f.behind_camera = reader_.behind_camera();
        return f;
    }
    double seconds_without_video() const override { return reader_.seconds_without_video(); }
    std::string health_text() const override { return reader_.health_text(); }

    void close() override {
        // The capture thread goes first: it reads from `cap_`.
        reader_.stop();
        cap_.release();
    }

  private:
    bool live_;
    // Declared before `reader_`, so it is destroyed after the reader that works on it.
    VideoInput cap_;
    FrameReader reader_;
};

}  // namespace

std::unique_ptr<FrameSource> make_capture_source(const SourceSettings& settings,
                                                 const std::atomic<bool>& stop) {
    return std::make_unique<CaptureSource>(settings, stop);
}

ScriptedSource::ScriptedSource(SourceFormat format, NextFn next, bool live)
    : format_(format), next_(std::move(next)), live_(live) {}

std::unique_ptr<ScriptedSource> ScriptedSource::blank(SourceFormat format, long count) {
    // The lambda keeps this one image, and the frames it hands out share its pixels: assigning a
    // cv::Mat copies the header only.
    cv::Mat blank(format.height, format.width, CV_8UC3, cv::Scalar::all(0));
    return std::make_unique<ScriptedSource>(format,
                                            [blank, count](long index, cv::Mat& frame, double&) {
                                                // With a count of 3, indexes 0, 1 and 2 give a frame
                                                // and index 3 ends the source.
                                                if (index >= count) return false;
                                                frame = blank;
                                                return true;
                                            });
}

bool ScriptedSource::connect(SourceFormat& format) {
    format = format_;
    return true;
}

ReadOutcome ScriptedSource::read(cv::Mat& frame, SourceFormat& format) {
    format = format_;
    // At 25 fps, index 50 comes to 2000 ms; without a frame rate the function starts from 0 and
    // may set its own time.
    double position = format_.fps > 0.0 ? static_cast<double>(index_) * 1000.0 / format_.fps : 0.0;
    // An empty frame ends the source too. Index and position then stay those of the last delivered
    // frame.
    if (!next_(index_, frame, position) || frame.empty()) return ReadOutcome::Finished;
    position_msec_ = position;
    ++index_;
    return ReadOutcome::Frame;
}

SourceFigures ScriptedSource::figures() const {
    SourceFigures f;
    f.frames_read = index_;
    return f;
}
