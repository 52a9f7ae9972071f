#pragma once
// What one processed frame gave, handed to every output registered with the
// pipeline (view and live export, notifier and metrics, page and events,
// recorder, crossing log, and whatever a test or tool adds).
//
// Outputs are called on the pipeline's thread, in the order they were
// registered, and must not block: counting waits for them.
#include <opencv2/core.hpp>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "count/counting_core.hpp"
#include "pipeline/notify.hpp"

// A chicken the batch store counted.
struct CountedChicken {
    std::string counting_date;
    int batch = 0;  // the batch it went into
    int count = 0;  // the batch's count with it
    int track_id = 0;
    float score = 0.0f;
    std::time_t when = 0;   // on the run's clock
    std::string when_text;  // "%Y-%m-%d %H:%M:%S" of `when`
    long frame_idx = 0;
    bool saved = true;  // false: only in memory, the store cannot write
    // What the store could not write when it was counted: the state file
    // (the count is only in memory), closed batches waiting for the database.
    bool state_file_failing = false;
    size_t batches_waiting = 0;
    cv::Vec4f box;      // x1, y1, x2, y2
    float cx = 0.0f;
    std::string crop_file;  // its proof crop, relative to the output folder; empty: none
};

// A cutting board that crossed and closed the open batch.
struct BoardCrossing {
    int track_id = 0;
    cv::Vec4f box;
    float cx = 0.0f;
};

// Time spent in each step of one frame, in milliseconds.
struct StageTimes {
    double read = 0.0;
    double detect = 0.0;  // 0 for a still frame
    double count = 0.0;   // the counting core
    double store = 0.0;   // the batch store's calls
    double outputs = 0.0;
};

struct FrameReport {
    long frame_idx = 0;     // restarts at a cutoff reset of the counters
    long frame_number = 0;  // frames read from the source, from 0
    FrameClock::time_point frame_time{};
    double elapsed_sec = 0.0;
    bool still = false;  // kept from the detector by the motion gate
    float avg_infer_ms = 0.0f;
    std::vector<CountedChicken> counted;
    std::vector<BoardCrossing> boards;  // boards that closed a batch
    bool new_batch = false;

    std::string counting_date;
    int batch_number = 0;
    int batch_count = 0;
    int day_total = 0;
    int batches_stored_today = 0;
    double rate_per_min = 0.0;
    int line_x = 0;
    int width = 0;
    int height = 0;
    SourceFigures source;
    PaceFigures pace;
    ModelFitFigures fit;
    StageTimes times;
    // The core after this frame (tracks and their rows), for drawing, and
    // every crossing it found in it (boards first), whatever the store made
    // of them.
    const CountingCore* core = nullptr;
    const std::vector<CrossingEvent>* crossings = nullptr;
    // What the detector found in this frame (empty for a still frame).
    const std::vector<Detection>* detections = nullptr;
};

class FrameOutput {
  public:
    virtual ~FrameOutput() = default;
    // The frame as read, before the detector sees it; `still`: the motion
    // gate kept it from the detector.
    virtual void frame_read(const cv::Mat& frame, bool still) { (void)frame, (void)still; }
    // A chicken was detected in this frame, before its crossings are stored
    // (a board crossing in the same frame closes a batch this chicken belongs to).
    virtual void chicken_seen() {}
    // The counting day changed before this frame was counted; the frame
    // index restarted from `frame_idx_restarted_from` (-1: the counters go on).
    virtual void cutoff(long frame_idx_restarted_from) { (void)frame_idx_restarted_from; }
    // A cutting board crossed and closed the open batch.
    virtual void board_closed(const BoardCrossing& b, long frame_idx) { (void)b, (void)frame_idx; }
    // Each count, in order, right after the store took it.
    virtual void counted(const CountedChicken& c) { (void)c; }
    // After the frame was counted; `frame` may be drawn on, for the outputs
    // registered after this one.
    virtual void frame_done(const FrameReport& report, cv::Mat& frame) {
        (void)report, (void)frame;
    }
    // While a dropped stream is reopened.
    virtual void waiting(const SourceFigures& source) { (void)source; }
    // The exit sequence starts.
    virtual void stopping() {}
    // After the open batch was stored (or kept): the run's last figures.
    virtual void stopped(const FrameReport& last) { (void)last; }
};
