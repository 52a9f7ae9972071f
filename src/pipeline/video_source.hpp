#pragma once
// Opening, warming up and reading a video source: a file, or a live stream
// that is reconnected when it drops. Main thread only (a live stream is read
// by its own capture thread). Failures are not errors here: a file that ends
// finishes the run, a live stream that drops is reconnected. Every wait ends
// soon after the stop flag is set.
#include <opencv2/videoio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pipeline/camera_lag.hpp"
#include "pipeline/gst_capture.hpp"
#include "pipeline/live_capture.hpp"

struct SourceSettings {
    std::string source;  // a file path, a stream URL or "gst:" and a pipeline
    bool live = false;   // a stream: reconnected, read on a capture thread
    int output_fps = 25;  // the rate when the source reports none (or a clock rate)
    int warmup_frames = 0;
    int reconnect_delay_sec = 5;
    int max_reconnect_attempts = 0;  // zero keeps trying without end
    std::string ffmpeg_capture_options;  // OPENCV_FFMPEG_CAPTURE_OPTIONS for a stream
    // A live stream further behind its camera than this is reopened at the
    // present, the time in between booked as without video; 0: never.
    double max_camera_lag_sec = 5.0;
    // Test hook: every read of a live stream takes this much longer, as on a
    // machine too slow to decode the stream in real time.
    std::chrono::milliseconds capture_delay{0};
    // ... until then (the epoch: all along), as a load that passes.
    std::chrono::steady_clock::time_point capture_delay_until{};
};

// How long a live stream may stay silent while opening, warming up or between
// frames before it counts as dropped; without it a frozen camera blocks for
// minutes.
constexpr int kLiveStreamTimeoutMs = 10000;

// The decoder behind a source, of one of two back ends chosen by the
// source's text: a GStreamer pipeline for "gst:", OpenCV's FFmpeg back end
// for anything else. Only the opening differs: the reader above it (warm-up,
// reconnection, stall deadline, newest frame, camera lag) is the same for
// both. It has the members of cv::VideoCapture that the reader uses.
// Lifecycle and threads are those of the back end's capture: one thread
// reads at a time.
class VideoInput {
  public:
    VideoInput() = default;
    explicit VideoInput(cv::VideoCapture ffmpeg) : ffmpeg_(std::move(ffmpeg)) {}
    explicit VideoInput(std::unique_ptr<GstCapture> gst) : gst_(std::move(gst)) {}

    bool isOpened() const { return gst_ ? gst_->opened() : ffmpeg_.isOpened(); }
    // As cv::VideoCapture: a failed read leaves `frame` empty.
    bool read(cv::Mat& frame) {
        if (!gst_) return ffmpeg_.read(frame);
        if (gst_->read(frame)) return true;
        frame.release();
        return false;
    }
    double get(int prop) const { return gst_ ? gst_->get(prop) : ffmpeg_.get(prop); }
    void release() {
        gst_.reset();
        ffmpeg_.release();
    }
    // Why a GStreamer pipeline did not open or stopped giving frames; the
    // FFmpeg back end says nothing.
    std::string error() const { return gst_ ? gst_->error() : std::string(); }

  private:
    cv::VideoCapture ffmpeg_;
    std::unique_ptr<GstCapture> gst_;
};

// A capture opened on `source`; the caller asks isOpened(). `ffmpeg_options`
// apply to a stream opened with FFmpeg.
VideoInput open_capture(const std::string& source, const std::string& ffmpeg_options = "");

// Why a file source cannot be read ("is a directory", "is empty", the
// system's reason), or "" when nothing is wrong with the file itself.
std::string file_source_problem(const std::string& path);
// file_source_problem(), or, for a file that is there, why the decoder cannot
// open it; empty when it opens.
std::string file_source_unusable(const std::string& path);

// Opens the source into `cap`; a live source is retried, a file that cannot
// be opened is reported on standard error at once. False when it gave up or
// `stop` was set. A live stream is not warmed up here: its capture thread
// does that (FrameReader::connect). `alive`, when given, is called at least
// once a second while it waits between attempts.
bool connect_stream(const SourceSettings& settings, const std::atomic<bool>& stop,
                    VideoInput& cap, int& width, int& height, double& fps,
                    const std::function<void()>& alive = {});

// The frame rate the pipeline works with: a reported rate of 1 or less
// (unknown), or one no camera delivers (above kMaxCameraFps: an RTSP stream
// reports its 90 kHz clock rate there), becomes `output_fps`.
inline constexpr double kMaxCameraFps = 240.0;
double effective_fps(double reported, int output_fps);

enum class ReadOutcome { Frame, Reconnected, Finished };

// The per-iteration read with the run's drop counter and first-frame report.
// A file is read frame by frame on the caller's thread. A live stream is read
// by a LiveCapture: each read gives the newest frame, and the frames it
// passed over are counted as skipped.
class FrameReader {
  public:
    FrameReader(SourceSettings settings, const std::atomic<bool>& stop)
        : settings_(std::move(settings)), stop_(stop), spells_(settings_.max_camera_lag_sec) {}
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Called at least every few seconds while a dropped stream is reopened,
    // on the reading thread: the loop is waiting, not hung.
    void set_alive_callback(std::function<void()> alive) { alive_ = std::move(alive); }

    // connect_stream, then for a live source the warm-up on the capture
    // thread; a stream that stalls in its warm-up is dropped and reconnected.
    bool connect(VideoInput& cap, int& width, int& height, double& fps);
    // On Reconnected, width/height/fps hold the new connection's properties.
    ReadOutcome read(VideoInput& cap, cv::Mat& frame, int& width, int& height, double& fps);
    // Stops the capture thread; before the capture is released.
    void stop();

    int drop_count() const { return drop_count_; }
    // Drops after which the stream came back.
    int reconnect_count() const { return reconnect_count_; }
    // Frames taken from the source, including those passed over.
    int64_t frames_read() const;
    int64_t skipped_frames() const { return skipped_; }
    // Seconds from the last frame before each drop to the first frame after
    // it, summed over the run (an outage still going on is not included).
    double seconds_without_video() const { return seconds_without_video_; }
    // "N drop(s), M frame(s) skipped of T read": the stream's health so far.
    std::string health_text() const;

    // How far behind its camera the last frame taken was (see CameraLag).
    double camera_lag_seconds() const { return lag_.seconds(); }
    int64_t frames_never_read() const { return lag_.frames_never_read(); }
    // Reopened to catch up since the last warning's spell began, and whether
    // that spell goes on.
    bool behind_camera() const { return spells_.behind(); }
    int catch_ups() const { return spells_.catch_ups(); }

  private:
    bool start_live(VideoInput& cap);
    // Judges the lag of the frame just taken at `taken`; true when the stream
    // was reopened to catch up (the frame is not used).
    bool too_far_behind(std::chrono::steady_clock::time_point taken, VideoInput& cap, int& width,
                        int& height, double& fps, bool& finished);
    void note_drop(VideoInput& cap);
    void log_first_frame(const FrameStamp& stamp);

    SourceSettings settings_;
    const std::atomic<bool>& stop_;
    std::unique_ptr<LiveCapture> live_;
    std::function<void()> alive_;
    int drop_count_ = 0;
    int reconnect_count_ = 0;
    int64_t file_frames_ = 0;
    int64_t skipped_ = 0;
    int64_t read_before_ = 0;  // frames read by the captures of earlier connections
    bool first_frame_logged_ = false;
    double seconds_without_video_ = 0.0;
    bool in_outage_ = false;
    std::chrono::steady_clock::time_point last_frame_at_{};

    CameraLag lag_;
    double fps_ = 0.0;  // of the present connection
    bool catching_up_ = false;  // reopened to catch up; booked at its first frame
    LagSpells spells_;
};
