#include "app/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/class_split.hpp"
#include "app/frame_steps.hpp"
#include "app/line_crossing.hpp"
#include "app/startup.hpp"
#include "app/video_source.hpp"
#include "batch/batch_store.hpp"
#include "batch/csv_logger.hpp"
#include "config/app_config.hpp"
#include "detect/rknn_yolo.hpp"
#include "track/byte_tracker.hpp"
#include "track/kalman_box_tracker.hpp"

void log_line(const std::string& text) {
    // One line per call, also when the batch store's threads log at once.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cout << "[" << now_str() << "] " << text << std::endl;
}

namespace {

// The crossing log is optional: when it cannot be written the database stays
// the record, so counting goes on and the operator is told once.
class CrossingLog {
  public:
    CrossingLog() {
        if (!g_config.EXPORT_CSV) return;
        try {
            csv_ = std::make_unique<CsvLogger>(
                g_config.CROSS_CSV,
                std::vector<std::string>{"batch", "frame", "timestamp", "chicken_id"});
        } catch (const std::exception& e) {
            give_up(e.what());
        }
    }

    void write(int batch, int frame_idx, int track_id) {
        if (!csv_) return;
        try {
            csv_->write_row({std::to_string(batch), std::to_string(frame_idx), now_str(),
                             std::to_string(track_id)});
        } catch (const std::exception& e) {
            give_up(e.what());
        }
    }

  private:
    void give_up(const std::string& why) {
        csv_.reset();
        std::cerr << "ERROR: crossing log " << g_config.CROSS_CSV << " disabled: " << why
                  << std::endl;
    }

    std::unique_ptr<CsvLogger> csv_;
};

class FrameLoop {
  public:
    FrameLoop(BatchStore& store, CrossingLog& csv, RKNNYOLO& detector)
        : store_(store),
          csv_(csv),
          detector_(detector),
          tracker_ayam_(g_config.TRACK_HIGH_THRESH_0, g_config.TRACK_LOW_THRESH_0,
                        g_config.TRACK_MATCH_THRESH_0, g_config.TRACK_BUFFER_0,
                        g_config.TRACK_MIN_HITS_0),
          tracker_talenan_(g_config.TRACK_HIGH_THRESH_1, g_config.TRACK_LOW_THRESH_1,
                           g_config.TRACK_MATCH_THRESH_1, g_config.TRACK_BUFFER_1,
                           g_config.TRACK_MIN_HITS_1),
          start_(std::chrono::steady_clock::now()),
          model_name_(model_name_of(g_config.MODEL_PATH)) {}

    // Connects, prints the status line and runs until the source is done.
    // Returns false when the source could not be opened at start.
    bool connect() {
        if (!connect_stream(cap_, width_, height_, fps_)) return false;
        line_x_ = resolve_line_x(width_, g_config.LINE_X, g_config.LINE_X_FRAC);
        std::cout << "RKNN+Tallygate | " << width_ << "x" << height_ << " @ " << fps_
                  << "fps | line x=" << line_x_ << " | cross=" << g_config.CROSS_DIRECTION
                  << std::endl;
        return true;
    }

    void run() {
        while (!shutdown_requested.load()) {
            // Control file ".reset" (annotated-view issue).

            const ReadOutcome outcome = reader_.read(cap_, frame_, width_, height_, fps_);
            if (outcome == ReadOutcome::Finished) break;
            if (outcome == ReadOutcome::Reconnected) {
                line_x_ = resolve_line_x(width_, g_config.LINE_X, g_config.LINE_X_FRAC);
                continue;
            }
            process_frame();
        }
    }

    void release_capture() { cap_.release(); }

  private:
    void process_frame() {
        const auto now = std::chrono::steady_clock::now();
        elapsed_sec_ = std::chrono::duration<double>(now - start_).count();
        frame_time_ = now;

        check_cutoff();

        ayam_counted_ = false;
        no_motion_ = false;
        batch_closed_ = false;
        new_batch_ = false;

        if (g_config.MOTION_DETECTION_ENABLED)
            no_motion_ = motion_.is_still(frame_, g_config.MOTION_THRESHOLD);
        // Recorder notes and raw-frame feed (recorder issue).

        detections_.clear();
        float infer_ms = 0.0f;
        if (!no_motion_) {
            const auto t0 = std::chrono::steady_clock::now();
            detections_ = detector_(frame_);
            infer_ms =
                std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
        }
        avg_infer_ms_ = avg_infer_ms_ * 0.9f + infer_ms * 0.1f;

        if (!detections_.empty()) track_and_count();

        // View counters from the per-frame flags (annotated-view issue).

        batch_number_ = store_.current_batch_number();
        batch_count_ = store_.current_batch_count();
        display_total_ = store_.display_total();

        rate_per_min_ = update_rate(count_times_, frame_time_, g_config.RATE_WINDOW_SEC);

        // Drawing, popups and decay of the view counters (annotated-view issue).
        // Live JPEG export and pause on the first frame (annotated-view issue).

        ++frame_idx_;
        prune_stale_tracks(tracked_ayam_, g_config.TRACKED_PRUNE_SEC, frame_time_);
        prune_stale_tracks(tracked_talenan_, g_config.TRACKED_PRUNE_SEC, frame_time_);
    }

    void track_and_count() {
        split_classes(detections_, g_config.AYAM_CLASS_ID, g_config.TALENAN_CLASS_ID, ayam_,
                      talenan_);
        if (ayam_.size() > 0) {
            store_.ping_activity();
            // Recorder note of an ayam detection (recorder issue).
            suppress_rows(ayam_);
        }
        if (talenan_.size() > 0) suppress_rows(talenan_);

        const TrackResult ayam_result = tracker_ayam_.update(ayam_.boxes, ayam_.scores);
        const TrackResult talenan_result = tracker_talenan_.update(talenan_.boxes, talenan_.scores);

        for (const CrossingEvent& e :
             crossing_pass(CountClass::Talenan, talenan_result, talenan_.cx, tracked_talenan_,
                           counted_talenan_, line_x_, g_config.CROSS_DIRECTION, frame_time_)) {
            if (store_.record_talenan_crossing(e.track_id, talenan_.scores(e.row)))
                batch_closed_ = true;
            // Highlight and "BATCH CLOSED" popup (annotated-view issue).
        }

        for (const CrossingEvent& e :
             crossing_pass(CountClass::Ayam, ayam_result, ayam_.cx, tracked_ayam_, counted_ayam_,
                           line_x_, g_config.CROSS_DIRECTION, frame_time_)) {
            on_ayam_crossing(e);
        }

        // Box drawing of the tracked detections (annotated-view issue).
    }

    void on_ayam_crossing(const CrossingEvent& e) {
        const auto [count, opened] = store_.record_ayam_crossing(e.track_id);
        log_line("Batch #" + std::to_string(store_.current_batch_number()) + " | count: " +
                 std::to_string(count) + " | conf: " + format_score(ayam_.scores(e.row)));
        csv_.write(store_.current_batch_number(), frame_idx_, e.track_id);
        ayam_counted_ = true;
        count_times_.push_back(frame_time_);
        if (opened) new_batch_ = true;
        // Highlight and "+1" popup (annotated-view issue).
    }

    void check_cutoff() {
        if (!store_.check_cutoff_reset()) return;
        if (g_config.RESET_COUNTERS_AT_CUTOFF) {
            log_line("Cutoff reset \xE2\x80\x94 resetting frame + tracker counters");
            frame_idx_ = 0;
            KalmanBoxTracker::count = 0;
            tracker_ayam_.reset();
            tracker_talenan_.reset();
            tracked_ayam_.clear();
            tracked_talenan_.clear();
            counted_ayam_.clear();
            counted_talenan_.clear();
            count_times_.clear();
            // View state reset (annotated-view issue).
        }
        // Recorder retention clean-up (recorder issue).
    }

    static std::string format_score(float score) {
        std::ostringstream os;
        os << score;
        return os.str();
    }

    BatchStore& store_;
    CrossingLog& csv_;
    RKNNYOLO& detector_;
    ByteTracker tracker_ayam_;
    ByteTracker tracker_talenan_;

    TrackedMap tracked_ayam_;
    TrackedMap tracked_talenan_;
    CountedSet counted_ayam_;
    CountedSet counted_talenan_;

    cv::VideoCapture cap_;
    FrameReader reader_;
    cv::Mat frame_;
    int line_x_ = 0;
    int width_ = 0;
    int height_ = 0;
    double fps_ = 0.0;

    int frame_idx_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point frame_time_;
    double elapsed_sec_ = 0.0;
    float avg_infer_ms_ = 0.0f;
    std::deque<std::chrono::steady_clock::time_point> count_times_;
    double rate_per_min_ = 0.0;
    MotionGate motion_;
    bool no_motion_ = false;
    bool ayam_counted_ = false;
    bool batch_closed_ = false;
    bool new_batch_ = false;
    std::string model_name_;

    int batch_number_ = 0;
    int batch_count_ = 0;
    int display_total_ = 0;

    std::vector<Detection> detections_;
    ClassRows ayam_;
    ClassRows talenan_;
};

}  // namespace

int run_pipeline(bool reset_at_start) {
    // 12: the batch store may resume or finish an earlier open batch here,
    // before the model is loaded and the source opened.
    std::unique_ptr<BatchStore> store;
    try {
        store = std::make_unique<BatchStore>(
            g_config.DB_PATH, g_config.STATE_FILE, g_config.CAMERA_NAME, g_config.OBJECT_LABEL,
            g_config.DAILY_CUTOFF_TIME, g_config.BATCH_TIMEOUT_SECONDS,
            g_config.IGNORE_BATCH_LABEL_TIMEOUT_SECONDS, g_config.MIN_OBJECT_PER_BATCH,
            g_config.MIN_DURATION_PER_BATCH, log_line);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    store->set_preserve_state_file(!is_live);
    store->start_cutoff_watcher();
    if (reset_at_start) store->reset();
    // Track ids restart with the process, but a resumed batch remembers the
    // ids it counted: new tracks must not reuse them, or they go uncounted.
    KalmanBoxTracker::count = std::max(KalmanBoxTracker::count, store->highest_counted_id());

    // 13
    CrossingLog csv;

    // 14: an open batch stays open (and in its state file) when the model
    // is missing; the store's destructor does not close it.
    RKNNYOLO detector(g_config.MODEL_PATH, g_config.CORE_MASK, g_config.IMGSZ, g_config.CONF,
                      g_config.NUM_CLASSES, g_config.SCORE_SIGMOID);
    if (!detector.is_loaded()) {
        std::cerr << "ERROR: Failed to load model: " << g_config.MODEL_PATH << std::endl;
        return 1;
    }
    FrameLoop loop(*store, csv, detector);

    // 15
    if (!loop.connect()) {
        store->shutdown();
        return shutdown_requested.load() ? 0 : 1;
    }

    // 16: batch video recorder and its batch-closed callback (recorder issue).

    // 17
    loop.run();

    // 18: exit sequence.
    loop.release_capture();
    store->shutdown();
    std::cout << "\n=== Batch Summary (SQLite) ===" << std::endl;
    std::cout << "Database: " << g_config.DB_PATH << std::endl;
    return 0;
}
