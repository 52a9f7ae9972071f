#pragma once
// Where the frame loop leaves what the web view shows: the newest annotated
// JPEG and a small snapshot of the counting state. The loop (and the live
// frame writer thread) only ever swap a pointer or copy a few numbers under
// a mutex no one holds for longer; the web threads copy out and do their
// slow work (sending, waiting for the next image) without it.
//
// Lifecycle: built before the web server and the frame loop, destroyed after
// both. Any thread may call anything. Nothing here fails.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct LiveStatus {
    std::string state = "starting";  // starting, running, reconnecting, stopped
    std::string counting_date;
    int batch_number = 0;  // zero while no batch is open
    int batch_count = 0;
    int day_total = 0;  // stored today plus the open batch
    int batches_stored_today = 0;
    int64_t frames_processed = 0;
    double fps = 0.0;  // processed frames per second, smoothed
    // Processing slower than the belt allows (counts may be low), and the
    // rates behind that judgement; 0 while not known.
    bool behind = false;
    double needed_fps = 0.0;
    double seconds_behind = 0.0;
    // Whether the model fits the line (see ModelFitMonitor): the signals
    // raised now, comma-separated (empty: none), and their figures.
    std::string fit_warnings;
    int odd_boxes = 0;
    double score_median = 0.0;
    double score_baseline = 0.0;
    double tracks_per_chicken = 0.0;
    // A live stream: how far behind its camera the last frame was, the
    // camera's frames never read, and whether it keeps falling behind.
    double camera_lag_seconds = 0.0;
    int64_t frames_never_read = 0;
    bool behind_camera = false;
    std::time_t last_count = 0;  // wall time of the last counted chicken, 0 before the first
    std::chrono::steady_clock::time_point updated{};  // when the loop last wrote
};

class LiveBoard {
  public:
    using Jpeg = std::shared_ptr<const std::vector<unsigned char>>;

    // The newest image; wakes everyone waiting for one.
    void put_jpeg(Jpeg jpeg);
    // The newest image and its sequence number (0 and null before the first).
    std::pair<Jpeg, uint64_t> jpeg() const;
    // Waits up to `wait` for an image newer than `seen`; null when none came
    // or close() was called.
    std::pair<Jpeg, uint64_t> next_jpeg(uint64_t seen, std::chrono::milliseconds wait) const;

    void set_status(const LiveStatus& status);
    LiveStatus status() const;

    // Waiters return at once, now and later: the server is going away.
    void close();
    bool closed() const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable newer_;
    Jpeg jpeg_;
    uint64_t sequence_ = 0;
    LiveStatus status_;
    bool closed_ = false;
};
