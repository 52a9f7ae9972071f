/*
 * Turns what the frame loop reports into the service's effects: CSV rows, log lines, recordings,
 * drawn frames, metrics and operator events. The outputs are thin adapters: a count or frame
 * report comes in and is reshaped for the object behind it. They meet only through the frame,
 * which the view draws on in frame_done(), so the recorder takes its copy earlier, in
 * frame_read(). Little is kept between calls: whether the CSV is still open, and whether a count
 * came since the last drawn frame. The factories keep the concrete log and recorder classes
 * private to this unit.
 */
#include "pipeline/outputs.hpp"

#include <sstream>
#include <vector>

#include "batch/batch_store.hpp"
#include "batch/csv_logger.hpp"
#include "log/log.hpp"
#include "record/video_batch_writer.hpp"

namespace {

// A null csv_ is the one sign that the log is off, whether opening it or a later write threw.
// Nothing reopens it, so after a failure the log stays off for the life of this object.
class CrossingLog : public FrameOutput {
  public:
    CrossingLog(std::string path, const std::string& cutoff, int keep_days)
        : path_(std::move(path)) {
        CsvLogSettings settings;
        settings.cutoff = cutoff;
        settings.keep_days = keep_days;
        settings.log = [](const std::string& line) { tglog::warning(line); };
        try {
            csv_ = std::make_unique<CsvLogger>(
                path_, std::vector<std::string>{"batch", "frame", "timestamp", "chicken_id"},
                settings);
        } catch (const std::exception& e) {
            // Caught here so that a log that cannot be opened leaves a working object whose
            // counted() does nothing, instead of stopping the start-up.
            give_up(e.what());
        }
    }

    // The row carries the crossing's time on the run's clock, so a file's
    // rows have the same video time as its stored batches.
    void counted(const CountedChicken& c) override {
        if (!csv_) return;
        try {
            csv_->write_row({std::to_string(c.batch), std::to_string(c.frame_idx), c.when_text,
                             std::to_string(c.track_id)},
                            c.when);
        } catch (const std::exception& e) {
            give_up(e.what());
        }
    }

  private:
    // Dropping the logger first makes later counts return early in counted(), which is why the
    // error is said once and not per count.
    void give_up(const std::string& why) {
        csv_.reset();
        tglog::error("crossing log " + path_ + " disabled: " + why);
    }

    std::string path_;
    std::unique_ptr<CsvLogger> csv_;
};

class CountLog : public FrameOutput {
  public:
    // A count that is not safe on disk says so on its own line, and what
    // was not written: the state file (the count is only in memory) or the
    // database (closed batches wait in the state file).
    void counted(const CountedChicken& c) override {
        // A stream prints the score in its short form: 0.875 stays "0.875", where std::to_string
        // would give "0.875000".
        std::ostringstream score;
        score << c.score;
        std::string unsaved;
        if (c.state_file_failing) unsaved = "state file";
        if (c.batches_waiting > 0) {
            // Both troubles can hold at once: a failing state file with 2 batches waiting gives
            // "state file, database (2 closed batches waiting)", and 1 waiting alone gives
            // "database (1 closed batch waiting)".
            unsaved += (unsaved.empty() ? "" : ", ") + std::string("database (") +
                       std::to_string(c.batches_waiting) + " closed batch" +
                       (c.batches_waiting == 1 ? "" : "es") + " waiting)";
        }
        // The count is reported unsaved but neither cause above is known, so the line names both
        // places rather than pass as saved.
        if (unsaved.empty() && !c.saved) unsaved = "state file or database";
        log_line("Batch #" + std::to_string(c.batch) + " | count: " + std::to_string(c.count) +
                 " | conf: " + score.str() + (unsaved.empty() ? "" : " | NOT SAVED: " + unsaved));
    }
};

class RecorderOutput : public FrameOutput {
  public:
    // The store's callback holds the recorder, so a close delivered on one
    // of the store's threads never finds it gone.
    RecorderOutput(std::shared_ptr<VideoBatchWriter> recorder, BatchStore& store)
        : recorder_(std::move(recorder)), store_(store) {
        // The lambda captures its own shared_ptr, not `this`, so it stays valid even if this
        // output is destroyed first. The store is held by reference and must outlive this object.
        store_.set_batch_closed_callback(
            [recorder = recorder_](int32_t number, const std::string& counting_date) {
                recorder->on_batch_closed(number, counting_date);
            });
    }

    void frame_read(const cv::Mat& frame, bool still) override {
        // Still frames are recorded too; only the note of motion is held back for them.
        if (!still) recorder_->note_motion();
        // The frame as read: nothing is drawn on it yet.
        recorder_->feed_frame(frame);
    }
    void chicken_seen() override { recorder_->note_ayam_detection(); }
    void cutoff(long) override { recorder_->cleanup_retention(); }
    void stopped(const FrameReport&) override {
        // The callback is removed only after the shutdown, so a close delivered while the recorder
        // is finishing still reaches it.
        recorder_->shutdown();
        store_.set_batch_closed_callback(nullptr);
    }

  private:
    std::shared_ptr<VideoBatchWriter> recorder_;
    BatchStore& store_;
};

}  // namespace

std::shared_ptr<FrameOutput> make_crossing_log(const std::string& path, const std::string& cutoff,
                                               int keep_days) {
    return std::make_shared<CrossingLog>(path, cutoff, keep_days);
}

std::shared_ptr<FrameOutput> make_count_log() {
    return std::make_shared<CountLog>();
}

std::shared_ptr<FrameOutput> make_recorder_output(std::shared_ptr<VideoBatchWriter> recorder,
                                                  BatchStore& store) {
    return std::make_shared<RecorderOutput>(std::move(recorder), store);
}

void ViewOutput::cutoff(long frame_idx_restarted_from) {
    // A negative index means the numbering goes on unchanged; 0 is a real restart.
    if (frame_idx_restarted_from >= 0)
        view_.restart_frame_index(static_cast<int>(frame_idx_restarted_from));
}

void ViewOutput::board_closed(const BoardCrossing& b, long frame_idx) {
    view_.note_talenan_crossing(b.track_id, b.box, b.cx, static_cast<int>(frame_idx));
}

void ViewOutput::counted(const CountedChicken& c) {
    // Remembered until the next frame_done(), because the count arrives before the frame is drawn.
    ayam_counted_ = true;
    view_.note_ayam_crossing(c.track_id, c.box, c.cx, static_cast<int>(c.frame_idx));
}

void ViewOutput::frame_done(const FrameReport& r, cv::Mat& frame) {
    // The frame is drawn on only now: the detector and the motion gate have
    // seen it clean.
    const CountingCore& core = *r.core;
    view_.draw_tracks(frame, core.rows(CountClass::Talenan), core.result(CountClass::Talenan),
                      core.rows(CountClass::Ayam), core.result(CountClass::Ayam));
    view_.start_effects(ayam_counted_, !r.boards.empty(), r.new_batch);
    // Cleared once handed on, or every later frame would start the effect again. Several counts
    // before one frame make a single true.
    ayam_counted_ = false;
    ViewFigures f;
    f.width = r.width;
    f.height = r.height;
    f.line_x = r.line_x;
    f.frame_idx = static_cast<int>(r.frame_idx);
    f.batch_number = r.batch_number;
    f.batch_count = r.batch_count;
    f.total = r.day_total;
    f.elapsed_sec = r.elapsed_sec;
    f.rate_per_min = r.rate_per_min;
    f.avg_infer_ms = r.avg_infer_ms;
    view_.draw_overlay(frame, f);
    // Comes last, so the exported image has both the tracks and the overlay on it.
    live_.export_and_pause(frame, static_cast<int>(r.frame_idx));
}

namespace {

NotifyFigures notify_figures(const FrameReport& r) {
    NotifyFigures f;
    f.batch_number = r.batch_number;
    f.batch_count = r.batch_count;
    f.day_total = r.day_total;
    f.batches_stored_today = r.batches_stored_today;
    f.still = r.still;
    f.infer_ms = r.avg_infer_ms;
    f.source = r.source;
    f.pace = r.pace;
    f.fit = r.fit;
    return f;
}

}  // namespace

// A reading with no function set leaves its figure at the default of NotifyFigures.
NotifyFigures NotifierOutput::figures(const FrameReport& r) const {
    NotifyFigures f = notify_figures(r);
    if (readings_.outbox_waiting) f.outbox_waiting = readings_.outbox_waiting();
    if (readings_.persistence_failing) f.persistence_failing = readings_.persistence_failing();
    if (readings_.state_file_failing) f.state_file_failing = readings_.state_file_failing();
    if (readings_.batches_waiting) f.batches_waiting = readings_.batches_waiting();
    return f;
}

void NotifierOutput::frame_done(const FrameReport& r, cv::Mat&) {
    notifier_.frame_done(figures(r));
}

void NotifierOutput::stopped(const FrameReport& last) {
    NotifyFigures f = figures(last);
    // The last report may come from a still frame; the final figures must not carry that state on.
    f.still = false;
    notifier_.stopped(f);
}

void OperatorOutput::counted(const CountedChicken& c) {
    view_.counted(c.counting_date, c.batch, c.count, c.track_id, c.score, c.when);
}

void OperatorOutput::frame_done(const FrameReport& r, cv::Mat&) {
    // The fit and source figures go in before frame_done(), as the view expects. Without the page
    // all three calls are skipped, while counted() is passed on regardless, since events can be on
    // without it.
    if (view_.web_on()) view_.model_fit(r.fit);
    if (view_.web_on()) view_.camera(r.source);
    if (view_.web_on())
        view_.frame_done(r.counting_date, r.batch_number, r.batch_count, r.day_total,
                         r.batches_stored_today, r.pace);
}
