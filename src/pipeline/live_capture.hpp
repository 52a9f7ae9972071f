#pragma once
// Reads a live stream on a thread of its own and keeps only the newest frame,
// so a frame loop slower than the camera counts what the belt shows now
// instead of falling further behind every minute (the FFmpeg back end ignores
// a buffer size and lets frames queue in the demuxer and the socket).
//
// The thread first reads and discards the warm-up frames, then publishes each
// frame it reads by swapping buffers with the one waiting to be taken; a
// frame nobody took before the next one arrived is counted as skipped. The
// stream counts as dropped when a read fails or when nothing at all arrives
// for the stall timeout, in warm-up as well as afterwards.
//
// Threads: the owner's thread calls every member; the capture thread only
// calls the read function.
#include <opencv2/core.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// Where the capture stood when a frame was read, for the first-frame report.
struct FrameStamp {
    double pos_frames = 0.0;
    double pos_msec = 0.0;
    double frame_count = 0.0;
    double fps = 0.0;
    int64_t number = 0;  // among the frames read, warm-up included, from 1
    // The longest single read since the frame taken before, in seconds: a
    // camera that went silent for a while, not a reader that fell behind.
    double longest_read = 0.0;
};

struct LiveCaptureSettings {
    int warmup_frames = 0;  // 0 or less: none
    std::chrono::milliseconds stall_timeout{10000};
};

class LiveCapture {
  public:
    // Reads one frame into the image; false when the stream failed. It is
    // only ever called from the capture thread.
    using ReadFn = std::function<bool(cv::Mat& image, FrameStamp& stamp)>;

    LiveCapture(ReadFn read, LiveCaptureSettings settings);
    // Waits for the capture thread: a read in progress is finished first, so
    // the read function must give up on its own (a read timeout).
    ~LiveCapture();
    LiveCapture(const LiveCapture&) = delete;
    LiveCapture& operator=(const LiveCapture&) = delete;

    // Waits until the warm-up frames were read; false when the stream dropped
    // before.
    bool wait_warmed_up();

    // Waits for a frame newer than the last one taken and hands it over in
    // `frame` (whose old buffer is taken back for reuse when nothing else
    // shares it). `skipped`: frames read since the last one taken that
    // nobody took. False when the stream dropped.
    bool next(cv::Mat& frame, FrameStamp& stamp, int64_t& skipped);

    // Frames read after the warm-up, taken or skipped.
    int64_t frames_read();

    // When the very first frame was read (warm-up included) and its stamp:
    // the freshest the stream ever is. False before it.
    bool first_read(std::chrono::steady_clock::time_point& at, FrameStamp& stamp);

  private:
    void run();
    // Mutex held.
    bool dropped_locked(std::chrono::steady_clock::time_point now) const;
    std::chrono::steady_clock::time_point stall_deadline_locked() const;

    ReadFn read_;
    LiveCaptureSettings settings_;

    std::mutex mutex_;
    std::condition_variable changed_;
    cv::Mat latest_;
    FrameStamp latest_stamp_;
    int64_t published_ = 0;  // frames published after the warm-up
    int64_t taken_ = 0;      // the published number of the last frame taken
    double longest_read_ = 0.0;  // since the last frame taken, in seconds
    int64_t reads_ = 0;          // frames read, warm-up included
    std::chrono::steady_clock::time_point first_at_;
    FrameStamp first_stamp_;
    int warmup_left_ = 0;
    bool failed_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point last_progress_;

    std::thread thread_;
};
