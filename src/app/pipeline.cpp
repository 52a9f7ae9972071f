#include "app/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/frame_steps.hpp"
#include "app/live_view.hpp"
#include "app/notify.hpp"
#include "app/operator_view.hpp"
#include "app/startup.hpp"
#include "app/video_source.hpp"
#include "batch/batch_store.hpp"
#include "batch/batch_time.hpp"
#include "batch/csv_logger.hpp"
#include "clock/run_clock.hpp"
#include "config/app_config.hpp"
#include "count/counting_core.hpp"
#include "count/pace_monitor.hpp"
#include "detect/rknn_yolo.hpp"
#include "record/video_batch_writer.hpp"
#include "render/annotated_view.hpp"

namespace {

// One line per call, also when the batch store's or the recorder's threads
// log at once.
std::mutex log_mutex;

void log_error_line(const std::string& text) {
    std::lock_guard<std::mutex> lock(log_mutex);
    std::cerr << "[" << now_str() << "] " << text << std::endl;
}

}  // namespace

void log_line(const std::string& text) {
    std::lock_guard<std::mutex> lock(log_mutex);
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

    // `when` is the crossing's time on the run's clock, so a file's rows carry
    // the same video time as its stored batches.
    void write(int batch, int frame_idx, const std::string& when, int track_id) {
        if (!csv_) return;
        try {
            csv_->write_row({std::to_string(batch), std::to_string(frame_idx), when,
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

// Where the frame loop waits for a file read at its own frame rate: each
// frame is counted no earlier than its position after the first one. A loop
// that falls behind never skips frames of a file.
class Pacer {
  public:
    void wait_for(std::chrono::nanoseconds position) {
        const auto now = std::chrono::steady_clock::now();
        if (!origin_) origin_ = now - position;
        const auto due = *origin_ + position;
        // Short slices, so a signal is not held up by a long gap in the file.
        while (!shutdown_requested.load()) {
            const auto left = due - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds::zero()) break;
            std::this_thread::sleep_for(
                std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100)));
        }
    }

  private:
    std::optional<std::chrono::steady_clock::time_point> origin_;
};

ViewSettings view_settings_from(const AppConfig& c, const std::string& model_name) {
    ViewSettings s;
    s.count_flash_frames = c.count_flash_frames;
    s.line_flash_frames = c.line_flash_frames;
    s.hero_pulse_frames = c.hero_pulse_frames;
    s.banner_frames = c.banner_frames;
    s.popup_frames = c.popup_frames;
    s.mode = is_live ? "LIVE" : "FILE";
    s.model_name = model_name;
    return s;
}

LiveViewSettings live_view_settings_from(const AppConfig& c, const OperatorView& view) {
    LiveViewSettings s;
    s.sink = view.jpeg_sink();
    s.shm_dir = c.SHM_DIR;
    s.frame_path = c.LIVE_STREAM_FRAME_PATH;
    s.enabled = c.LIVE_STREAM_ENABLED;
    s.quality = c.LIVE_STREAM_QUALITY;
    s.every_n = c.LIVE_STREAM_EVERY_N;
    s.pause_on_first_frame = c.PAUSE_ON_FIRST_FRAME;
    return s;
}

class FrameLoop {
  public:
    FrameLoop(BatchStore& store, CrossingLog& csv, RKNNYOLO& detector,
              std::shared_ptr<RunClock> clock, bool realtime, OperatorView& operator_view)
        : store_(store),
          operator_view_(operator_view),
          csv_(csv),
          detector_(detector),
          clock_(std::move(clock)),
          realtime_(realtime),
          core_(counting_settings_from(g_config)),
          start_(clock_->mono_now()),
          model_name_(model_name_of(g_config.MODEL_PATH)),
          view_(view_settings_from(g_config, model_name_)),
          live_(live_view_settings_from(g_config, operator_view), shutdown_requested) {
        // Track ids restart with the process, but a resumed batch remembers
        // the ids it counted: new tracks must not reuse them, or they go
        // uncounted.
        core_.reserve_ids_through(store_.highest_counted_id());
        // Fault injection for the tests of the loop's own failure path: no
        // natural input makes OpenCV or the standard library throw on demand.
        if (const char* at = std::getenv("TALLYGATE_FAULT_AT_FRAME")) fault_at_frame_ = std::atol(at);
        // A frame loop slower than the camera, for the tests of live lag: the
        // detector's own cost cannot be raised at will.
        if (const char* ms = std::getenv("TALLYGATE_TEST_FRAME_DELAY_MS"))
            frame_delay_ = std::chrono::milliseconds(std::atol(ms));
        reader_.set_alive_callback([this] {
            notifier_.waiting_for_source(source_figures());
            operator_view_.waiting();
        });
    }

    // Connects and prints the status line; false when the source could not
    // be opened at start.
    bool connect() {
        if (!reader_.connect(cap_, width_, height_, fps_) || !place_line()) return false;
        positions_.emplace(fps_);
        std::cout << "RKNN+Tallygate | " << width_ << "x" << height_ << " @ " << fps_
                  << "fps | line x=" << core_.line_x() << " | cross=" << g_config.CROSS_DIRECTION
                  << std::endl;
        return true;
    }

    // With RECORD_VIDEO, the recorder of the connected source's frames, told
    // of every batch the store closes. The callback holds the recorder, so a
    // close delivered on one of the store's threads never finds it gone.
    void start_recorder() {
        if (!g_config.RECORD_VIDEO) return;
        RecorderSetup setup;
        setup.clock = clock_;
        setup.encoder = g_config.RECORD_ENCODER;
        setup.log = {log_line, log_error_line};
        recorder_ = std::make_shared<VideoBatchWriter>(
            g_config.SHM_DIR, g_config.OUTPUT_DIR, width_, height_, static_cast<int32_t>(fps_),
            g_config.RECORD_DELAY_SECONDS, g_config.RECORD_END_DELAY,
            g_config.RECORD_RETENTION_DAYS, g_config.RECORD_CRF, g_config.RECORD_PRESET, !is_live,
            setup);
        if (!recorder_->enabled()) {
            recorder_.reset();
            return;
        }
        store_.set_batch_closed_callback(
            [recorder = recorder_](int32_t number, const std::string& counting_date) {
                recorder->on_batch_closed(number, counting_date);
            });
    }

    // Keeps or deletes the last recording and waits for the copies; after the
    // store's shutdown, whose close of the open batch names that recording.
    void shutdown_recorder() {
        if (!recorder_) return;
        recorder_->shutdown();
        store_.set_batch_closed_callback(nullptr);
    }

    // Runs until the source is done or a shutdown is requested. False when
    // the run cannot count: a file without a single decodable frame, or a
    // stream that came back with a frame the counting line is not in.
    bool run() {
        long frames = 0;
        while (!shutdown_requested.load()) {
            check_reset_marker();
            const ReadOutcome outcome = reader_.read(cap_, frame_, width_, height_, fps_);
            if (is_live) report_stream_health();
            if (outcome == ReadOutcome::Finished) break;
            if (outcome == ReadOutcome::Reconnected) {
                if (!place_line()) return false;
                continue;
            }
            ++frames;
            if (frames == fault_at_frame_)
                throw std::runtime_error("fault injected at frame " + std::to_string(frames));
            process_frame();
            if (frame_delay_.count() > 0) std::this_thread::sleep_for(frame_delay_);
            if (gave_up_) return false;
        }
        if (!is_live && frames == 0 && !shutdown_requested.load()) {
            std::cerr << "Error: video file " << g_config.SOURCE
                      << " gave no frame: not a video the decoder can read" << std::endl;
            return false;
        }
        if (!is_live && !shutdown_requested.load()) note_short_file(frames);
        return true;
    }

    // A file cut short (a copy that did not finish, a full disk) decodes
    // without an error up to where it stops: the counts then cover only part
    // of its belt. Said, and booked as time without video with the open batch.
    void note_short_file(long frames) {
        const double total = cap_.get(cv::CAP_PROP_FRAME_COUNT);
        if (!(total > 0.0) || static_cast<double>(frames) + 1.0 >= total) return;
        const double missing_seconds = (total - static_cast<double>(frames)) / fps_;
        char text[256];
        std::snprintf(text, sizeof text,
                      "WARNING: video file %s ended after %ld of %.0f frames (%.1f s of video "
                      "missing: cut short or damaged); the counts cover only what was read",
                      g_config.SOURCE.c_str(), frames, total, missing_seconds);
        log_error_line(text);
        StreamHealth missing;
        missing.seconds_without_video = missing_seconds;
        store_.add_stream_health(missing);
    }

    // What the stream did since the last report goes to the open batch.
    void report_stream_health() {
        StreamHealth delta;
        delta.frames_skipped = reader_.skipped_frames() - reported_.frames_skipped;
        delta.stream_drops = reader_.drop_count() - reported_.stream_drops;
        delta.seconds_without_video =
            reader_.seconds_without_video() - reported_.seconds_without_video;
        if (delta.empty()) return;
        store_.add_stream_health(delta);
        reported_.frames_skipped = reader_.skipped_frames();
        reported_.stream_drops = reader_.drop_count();
        reported_.seconds_without_video = reader_.seconds_without_video();
    }

    void release_capture() {
        reader_.stop();
        if (is_live) log_line("[INFO] Live stream: " + reader_.health_text());
        cap_.release();
    }

    // The exit sequence starts: the service manager stops expecting pings.
    void notify_stopping() { notifier_.stopping(); }

    // The exit sequence is over (the open batch stored, or kept in the state
    // file after a failure): the last metrics.
    void notify_stopped() {
        NotifyFigures f;
        f.batch_number = store_.current_batch_number();
        f.batch_count = store_.current_batch_count();
        f.day_total = store_.display_total();
        f.batches_stored_today = store_.batches_stored_today();
        f.infer_ms = avg_infer_ms_;
        f.source = source_figures();
        f.pace = pace_figures();
        notifier_.stopped(f);
    }

  private:
    // Puts the counting line on the connected source's frame. A line outside
    // the frame is never crossed: the run would count nothing, so it stops.
    bool place_line() {
        if (g_config.LINE_X >= width_) {
            std::cerr << "Error: Invalid value for LINE_X: \"" << g_config.LINE_X
                      << "\" (allowed: 0 to " << width_ - 1 << " for this " << width_
                      << "-pixel frame, or negative to use LINE_X_FRAC)" << std::endl;
            return false;
        }
        core_.set_line_x(resolve_line_x(width_, g_config.LINE_X, g_config.LINE_X_FRAC));
        return true;
    }

    void process_frame() {
        if (clock_->is_video()) {
            // The frame's place in the file is the run's time: every timer
            // and stamp of the batch store follows the video, not the decoder.
            const auto position = positions_->next(cap_.get(cv::CAP_PROP_POS_MSEC));
            if (realtime_) pacer_.wait_for(position);
            clock_->advance_to(position);
        }
        store_.on_frame();
        frame_time_ = clock_->mono_now();
        elapsed_sec_ = std::chrono::duration<double>(frame_time_ - start_).count();

        check_cutoff();

        ayam_counted_ = false;
        no_motion_ = false;
        batch_closed_ = false;
        new_batch_ = false;

        if (g_config.MOTION_DETECTION_ENABLED)
            no_motion_ = motion_.is_still(frame_, g_config.MOTION_THRESHOLD);
        if (recorder_) {
            if (!no_motion_) recorder_->note_motion();
            // The frame as read: nothing is drawn on it yet.
            recorder_->feed_frame(frame_);
        }

        detections_.clear();
        float infer_ms = 0.0f;
        if (!no_motion_) {
            const auto t0 = std::chrono::steady_clock::now();
            detections_ = detector_(frame_);
            infer_ms =
                std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
            note_detector_result();
        }
        avg_infer_ms_ = avg_infer_ms_ * 0.9f + infer_ms * 0.1f;

        const std::vector<CrossingEvent>& events = core_.update(detections_, frame_time_);
        watch_pace();
        if (core_.saw_ayam()) {
            store_.ping_activity();
            // Before the crossings: a board crossing in this frame closes a
            // batch whose recording this chicken already confirmed.
            if (recorder_) recorder_->note_ayam_detection();
        }
        for (const CrossingEvent& e : events) {
            if (e.cls == CountClass::Talenan) {
                if (store_.record_talenan_crossing(e.track_id, core_.score_of(e))) {
                    batch_closed_ = true;
                    view_.note_talenan_crossing(e.track_id, box_of(e), e.cx, frame_idx_);
                }
            } else {
                on_ayam_crossing(e);
            }
        }
        // The frame is drawn on only now: the detector and the motion gate
        // have seen it clean.
        view_.draw_tracks(frame_, core_.rows(CountClass::Talenan),
                          core_.result(CountClass::Talenan), core_.rows(CountClass::Ayam),
                          core_.result(CountClass::Ayam));
        view_.start_effects(ayam_counted_, batch_closed_, new_batch_);

        batch_number_ = store_.current_batch_number();
        batch_count_ = store_.current_batch_count();
        display_total_ = store_.display_total();

        rate_per_min_ = update_rate(count_times_, frame_time_, g_config.RATE_WINDOW_SEC);

        view_.draw_overlay(frame_, view_figures());
        live_.export_and_pause(frame_, frame_idx_);
        const int stored_today = store_.batches_stored_today();
        const PaceFigures pace = pace_figures();
        notifier_.frame_done({batch_number_, batch_count_, display_total_, stored_today,
                              no_motion_, avg_infer_ms_, source_figures(), pace});
        if (operator_view_.web_on())
            operator_view_.frame_done(store_.get_counting_date(), batch_number_, batch_count_,
                                      display_total_, stored_today, pace);

        ++frame_idx_;
    }

    // A detector that fails finds nothing: said at once and then now and
    // then, and after DETECT_FAILURE_LIMIT frames in a row the run stops with
    // an error, so a supervisor restarts it instead of it counting nothing.
    void note_detector_result() {
        switch (detector_failures_.record(detector_.last_call_failed())) {
            case FailureStreak::Say::Nothing:
                break;
            case FailureStreak::Say::Failing:
                std::cerr << "[" << now_str() << "] ERROR: the detector failed on "
                          << detector_failures_.length()
                          << " frame(s) in a row; nothing is counted meanwhile" << std::endl;
                break;
            case FailureStreak::Say::Recovered:
                log_line("[INFO] The detector works again after " +
                         std::to_string(detector_failures_.length()) + " failed frame(s)");
                break;
            case FailureStreak::Say::GiveUp:
                std::cerr << "[" << now_str() << "] ERROR: the detector failed on "
                          << detector_failures_.length()
                          << " frames in a row (DETECT_FAILURE_LIMIT); stopping" << std::endl;
                gave_up_ = true;
                break;
        }
    }

    // A loop slower than the belt allows counts low without failing anywhere:
    // said at once, again every minute while it lasts, and booked with the open
    // batch, so the count of such a batch is never trusted in silence.
    void watch_pace() {
        const PaceMonitor::Say say = pace_.on_frame(frame_time_, core_.belt());
        const auto rates = [this]() {
            char text[200];
            if (pace_.unfollowable()) {
                std::snprintf(text, sizeof text,
                              "%.1f frames/s processed, too few to follow the chickens seen on "
                              "most of them (the rate needed cannot be measured)",
                              pace_.processed_fps());
            } else {
                std::snprintf(text, sizeof text,
                              "%.1f frames/s processed, %.1f needed (belt %.0f px/s, chickens "
                              "%.0f px wide)",
                              pace_.processed_fps(), pace_.needed_fps(),
                              pace_.belt_px_per_second(), pace_.object_width());
            }
            return std::string(text);
        };
        switch (say) {
            case PaceMonitor::Say::Nothing:
                break;
            case PaceMonitor::Say::Behind:
                log_error_line("WARNING: processing falls behind the belt: " + rates() +
                               "; chickens move too far between processed frames and counts may "
                               "be low (a lighter load, a faster detector or a slower belt "
                               "fixes it)");
                break;
            case PaceMonitor::Say::StillBehind:
                log_error_line("WARNING: still behind the belt for " +
                               std::to_string(static_cast<long>(pace_.spell_seconds())) +
                               " s: " + rates());
                break;
            case PaceMonitor::Say::Recovered:
                log_line("[INFO] Processing keeps up with the belt again: " + rates());
                break;
        }
        StreamHealth behind;
        behind.seconds_behind = pace_.take_seconds_behind();
        if (behind.seconds_behind > 0.0) store_.add_stream_health(behind);
    }

    void on_ayam_crossing(const CrossingEvent& e) {
        const auto [count, opened] = store_.record_ayam_crossing(e.track_id);
        const int batch = store_.current_batch_number();
        // The row first: a kill between the two leaves the log line missing,
        // never a counted chicken without its row.
        csv_.write(batch, frame_idx_, clock_text(), e.track_id);
        // A count that is only in memory says so on its own line.
        log_line("Batch #" + std::to_string(batch) + " | count: " + std::to_string(count) +
                 " | conf: " + format_score(core_.score_of(e)) +
                 (store_.persistence_failing() ? " | NOT SAVED" : ""));
        ayam_counted_ = true;
        operator_view_.counted(store_.get_counting_date(), batch, count, e.track_id,
                               core_.score_of(e),
                               std::chrono::system_clock::to_time_t(clock_->wall_now()));
        count_times_.push_back(frame_time_);
        if (opened) new_batch_ = true;
        view_.note_ayam_crossing(e.track_id, box_of(e), e.cx, frame_idx_);
    }

    PaceFigures pace_figures() const {
        PaceFigures p;
        p.behind = pace_.behind();
        p.processed_fps = pace_.processed_fps();
        p.needed_fps = pace_.needed_fps();
        p.seconds_behind = pace_.seconds_behind();
        return p;
    }

    SourceFigures source_figures() const {
        SourceFigures f;
        f.frames_read = reader_.frames_read();
        f.frames_skipped = reader_.skipped_frames();
        f.stream_drops = reader_.drop_count();
        f.reconnects = reader_.reconnect_count();
        return f;
    }

    cv::Vec4f box_of(const CrossingEvent& e) const {
        const ClassRows& rows = core_.rows(e.cls);
        return {rows.boxes(e.row, 0), rows.boxes(e.row, 1), rows.boxes(e.row, 2),
                rows.boxes(e.row, 3)};
    }

    ViewFigures view_figures() const {
        ViewFigures f;
        f.width = width_;
        f.height = height_;
        f.line_x = core_.line_x();
        f.frame_idx = frame_idx_;
        f.batch_number = batch_number_;
        f.batch_count = batch_count_;
        f.total = display_total_;
        f.elapsed_sec = elapsed_sec_;
        f.rate_per_min = rate_per_min_;
        f.avg_infer_ms = avg_infer_ms_;
        return f;
    }

    // An operator's ".reset": the open batch closes and the viewer is shown
    // a black frame; tracks, counted ids and the view's effects go on.
    void check_reset_marker() {
        if (!live_.reset_requested()) return;
        log_line("[INFO] [RESET] .reset detected \xE2\x80\x94 clearing state");
        store_.reset();
        live_.finish_reset();
    }

    void check_cutoff() {
        if (!store_.check_cutoff_reset()) return;
        if (g_config.RESET_COUNTERS_AT_CUTOFF) {
            log_line("Cutoff reset \xE2\x80\x94 resetting frame + tracker counters");
            view_.restart_frame_index(frame_idx_);
            frame_idx_ = 0;
            // The new day's first batch carries the last batch's counted ids;
            // fresh tracks start above them so none is taken for counted.
            core_.reset(store_.highest_counted_id());
            count_times_.clear();
        }
        if (recorder_) recorder_->cleanup_retention();
    }

    std::string clock_text() const {
        return format_local_time(std::chrono::system_clock::to_time_t(clock_->wall_now()),
                                 "%Y-%m-%d %H:%M:%S");
    }

    static std::string format_score(float score) {
        std::ostringstream os;
        os << score;
        return os.str();
    }

    BatchStore& store_;
    OperatorView& operator_view_;
    CrossingLog& csv_;
    RKNNYOLO& detector_;
    std::shared_ptr<RunClock> clock_;
    bool realtime_;
    CountingCore core_;

    cv::VideoCapture cap_;
    FrameReader reader_;
    StreamHealth reported_;  // the reader's figures already given to the store
    std::optional<FramePositions> positions_;
    Pacer pacer_;
    cv::Mat frame_;
    int width_ = 0;
    int height_ = 0;
    double fps_ = 0.0;

    int frame_idx_ = 0;
    FrameClock::time_point start_;
    PaceMonitor pace_;
    FrameClock::time_point frame_time_;
    double elapsed_sec_ = 0.0;
    float avg_infer_ms_ = 0.0f;
    std::deque<FrameClock::time_point> count_times_;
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

    AnnotatedView view_;
    LiveView live_;
    ServiceNotifier notifier_{g_config.SOURCE, g_config.CAMERA_NAME, g_config.METRICS_FILE};

    std::shared_ptr<VideoBatchWriter> recorder_;

    std::vector<Detection> detections_;
    FailureStreak detector_failures_{g_config.DETECT_FAILURE_LIMIT};
    bool gave_up_ = false;
    long fault_at_frame_ = 0;
    std::chrono::milliseconds frame_delay_{0};
};

// What this run stored and what it leaves for the next start, after the
// heading log readers look for.
void print_summary(BatchStore& store, bool open_batch_left = false) {
    BatchStore::RunTally t = store.run_tally();
    // A loop that failed leaves its open batch in the state file, as a crash would.
    if (open_batch_left && store.current_batch_number() > 0) {
        t.kept_number = store.current_batch_number();
        t.kept_count = store.current_batch_count();
    }
    std::cout << "\n=== Batch Summary (SQLite) ===" << std::endl;
    std::cout << "Database: " << g_config.DB_PATH << std::endl;
    long chickens = 0;
    std::string list;
    for (const auto& [number, count] : t.stored) {
        chickens += count;
        list += (list.empty() ? "" : ", ") + std::string("#") + std::to_string(number) + " " +
                std::to_string(count);
    }
    std::cout << "Stored by this run: " << t.stored.size() << " batch(es), " << chickens
              << " chicken(s)" << (list.empty() ? "" : " (" + list + ")") << std::endl;
    if (t.kept_number > 0)
        std::cout << "Kept for the next start: batch #" << t.kept_number << ", count "
                  << t.kept_count << std::endl;
    if (t.waiting > 0)
        std::cout << "Waiting in the state file for the database: " << t.waiting
                  << " closed batch(es)" << std::endl;
}

}  // namespace

int run_pipeline(bool reset_at_start, bool realtime) {
    // A live source counts on the wall clock. A file counts on its own
    // video time from now, so the same file gives the same batches at any
    // decoding speed.
    std::shared_ptr<RunClock> clock =
        is_live ? RunClock::live() : RunClock::video(std::chrono::system_clock::now());
    if (clock->is_video()) {
        // From here on the log's times are the video's, as the batches store them.
        set_log_clock(clock);
        log_line("[INFO] File source \xE2\x80\x94 counting on video time from " +
                 format_local_time(std::chrono::system_clock::to_time_t(clock->start()),
                                   "%Y-%m-%dT%H:%M:%S") +
                 (realtime ? ", read at its own frame rate" : ""));
    }

    // The batch store may resume or finish an earlier open batch here, before
    // the model is loaded and the source opened.
    std::unique_ptr<BatchStore> store;
    try {
        BatchStoreTiming timing;
        timing.clock = clock;
        store = std::make_unique<BatchStore>(
            g_config.DB_PATH, g_config.STATE_FILE, g_config.CAMERA_NAME, g_config.OBJECT_LABEL,
            g_config.DAILY_CUTOFF_TIME, g_config.BATCH_TIMEOUT_SECONDS,
            g_config.IGNORE_BATCH_LABEL_TIMEOUT_SECONDS, g_config.MIN_OBJECT_PER_BATCH,
            g_config.MIN_DURATION_PER_BATCH, log_line, timing);
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
    store->set_preserve_state_file(!is_live);
    // The page and the events come up with the store: the page answers
    // while the model loads and the camera connects.
    OperatorView operator_view(g_config, ServiceNotifier::shown_source(g_config.SOURCE));
    store->set_batch_event_callback(operator_view.batch_events());
    store->start_cutoff_watcher();
    if (reset_at_start) store->reset();

    CrossingLog csv;

    // An open batch stays open (and in its state file) when the model
    // is missing; the store's destructor does not close it.
    RKNNYOLO detector(g_config.MODEL_PATH, g_config.CORE_MASK, g_config.IMGSZ, g_config.CONF,
                      g_config.NUM_CLASSES, g_config.SCORE_SIGMOID);
    if (!detector.is_loaded()) {
        // A model that is there but does not fit the settings was named with
        // the setting already; "Failed to load" is for the file itself.
        if (detector.load_error().empty())
            std::cerr << "ERROR: Failed to load model: " << g_config.MODEL_PATH << std::endl;
        return 1;
    }
    FrameLoop loop(*store, csv, detector, clock, realtime, operator_view);

    if (!loop.connect()) {
        store->shutdown();
        return shutdown_requested.load() ? 0 : 1;
    }
    loop.start_recorder();

    bool counted = false;
    try {
        counted = loop.run();
    } catch (const std::exception& e) {
        // An orderly stop that keeps what a crash would keep: the open batch
        // stays in the state file, to be resumed by the next start.
        std::cerr << "Error: the frame loop stopped: " << e.what() << std::endl;
        loop.notify_stopping();
        loop.release_capture();
        loop.shutdown_recorder();
        loop.notify_stopped();
        operator_view.stopped();
        print_summary(*store, true);
        return 1;
    }

    loop.notify_stopping();
    loop.release_capture();
    store->shutdown();
    loop.shutdown_recorder();
    loop.notify_stopped();
    operator_view.stopped();
    print_summary(*store);
    return counted ? 0 : 1;
}
