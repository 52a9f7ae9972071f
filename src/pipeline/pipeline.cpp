#include "pipeline/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "batch/batch_time.hpp"
#include "clock/run_clock.hpp"
#include "config/app_config.hpp"
#include "count/pace_monitor.hpp"
#include "log/log.hpp"
#include "pipeline/frame_steps.hpp"
#include "pipeline/model_baseline.hpp"
#include "pipeline/outputs.hpp"
#include "pipeline/proof_crops.hpp"
#include "record/video_batch_writer.hpp"

namespace {

using SteadyClock = std::chrono::steady_clock;

double ms_since(SteadyClock::time_point t0) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

// Where the frame loop waits for a file read at its own frame rate: each
// frame is counted no earlier than its position after the first one. A loop
// that falls behind never skips frames of a file.
class Pacer {
  public:
    explicit Pacer(const std::atomic<bool>& stop) : stop_(stop) {}

    void wait_for(std::chrono::nanoseconds position) {
        const auto now = SteadyClock::now();
        if (!origin_) origin_ = now - position;
        const auto due = *origin_ + position;
        // Short slices, so a signal is not held up by a long gap in the file.
        while (!stop_.load()) {
            const auto left = due - SteadyClock::now();
            if (left <= std::chrono::nanoseconds::zero()) break;
            std::this_thread::sleep_for(
                std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100)));
        }
    }

  private:
    const std::atomic<bool>& stop_;
    std::optional<SteadyClock::time_point> origin_;
};

// What this run stored and what it leaves for the next start, after the
// heading log readers look for.
void print_summary(const std::string& db_path, const BatchStore::RunTally& t) {
    tglog::say("\n=== Batch Summary (SQLite) ===");
    tglog::say("Database: " + db_path);
    long chickens = 0;
    std::string list;
    for (const auto& [number, count] : t.stored) {
        chickens += count;
        list += (list.empty() ? "" : ", ") + std::string("#") + std::to_string(number) + " " +
                std::to_string(count);
    }
    tglog::say("Stored by this run: " + std::to_string(t.stored.size()) + " batch(es), " +
               std::to_string(chickens) + " chicken(s)" + (list.empty() ? "" : " (" + list + ")"));
    if (t.kept_number > 0)
        tglog::say("Kept for the next start: batch #" + std::to_string(t.kept_number) + ", count " +
                   std::to_string(t.kept_count));
    if (t.waiting > 0)
        tglog::say("Waiting in the state file for the database: " + std::to_string(t.waiting) +
                   " closed batch(es)");
}

}  // namespace

// The frame loop of one connected source and its outputs.
class Pipeline::Loop {
  public:
    Loop(const PipelineSettings& s, const std::atomic<bool>& stop, BatchStore& store,
         FrameSource& source, Detector& detector, std::shared_ptr<RunClock> clock)
        : s_(s),
          stop_(stop),
          store_(store),
          source_(source),
          detector_(detector),
          clock_(std::move(clock)),
          core_(s.counting),
          pacer_(stop),
          start_(clock_->mono_now()),
          fit_(s.model_fit),
          unseen_(s.unseen),
          detector_failures_(s.detect_failure_limit) {
        // Track ids restart with the process, but a resumed batch remembers
        // the ids it counted: new tracks must not reuse them, or they go
        // uncounted.
        core_.reserve_ids_through(store_.highest_counted_id());
        learn_line();
        source_.set_alive_callback([this] {
            const SourceFigures figures = source_.figures();
            for (const auto& o : outputs_) o->waiting(figures);
        });
    }

    void add_output(std::shared_ptr<FrameOutput> output) { outputs_.push_back(std::move(output)); }
    void replace_outputs(std::vector<std::shared_ptr<FrameOutput>> outputs) {
        outputs_ = std::move(outputs);
    }
    void set_proof_crops(ProofCropsOutput* crops) { crops_ = crops; }
    LiveView* live_view() { return live_view_; }
    void set_live_view(LiveView* live) { live_view_ = live; }

    // Connects and prints the status line; false when the source could not
    // be opened at start.
    bool connect() {
        if (!source_.connect(format_) || !place_line()) return false;
        positions_.emplace(format_.fps);
        if (!s_.quiet) {
            // The rate as a stream prints a double: "25" rather than "25.000000".
            std::ostringstream line;
            line << "RKNN+Tallygate | " << format_.width << "x" << format_.height << " @ "
                 << format_.fps << "fps | line x=" << core_.line_x()
                 << " | cross=" << s_.counting.cross_direction;
            tglog::say(line.str());
        }
        return true;
    }

    const SourceFormat& format() const { return format_; }

    // Runs until the source is done or a stop is requested. False when the
    // run cannot count: a file without a single decodable frame, a stream
    // that came back with a frame the counting line is not in, or a detector
    // that kept failing.
    bool run() {
        long frames = 0;
        while (!stop_.load()) {
            check_reset_marker();
            const auto t0 = SteadyClock::now();
            const ReadOutcome outcome = source_.read(frame_, format_);
            read_ms_ = ms_since(t0);
            if (source_.live()) report_stream_health();
            if (outcome == ReadOutcome::Finished) break;
            if (outcome == ReadOutcome::Reconnected) {
                pace_.restart();
                if (!place_line()) return false;
                continue;
            }
            ++frames;
            if (frames == s_.hooks.fault_at_frame)
                throw std::runtime_error("fault injected at frame " + std::to_string(frames));
            process_frame(frames - 1);
            if (s_.hooks.frame_delay.count() > 0) std::this_thread::sleep_for(s_.hooks.frame_delay);
            if (gave_up_) return false;
        }
        if (!source_.live() && frames == 0 && !stop_.load()) {
            tglog::fail("video file " + s_.source.source +
                        " gave no frame: not a video the decoder can read");
            return false;
        }
        if (!source_.live() && !stop_.load()) note_short_file(frames);
        return true;
    }

    // The exit sequence, in the one order that keeps every count: the
    // outputs hear that it starts (the service manager stops expecting
    // pings), the source is closed, the open batch is stored (a loop that
    // failed keeps it in the state file instead, as a crash would), the
    // outputs stop in their order (the recorder after the store's last
    // close, which names its recording; the last metrics after that), and
    // the summary is printed.
    void shut_down(bool loop_failed) {
        for (const auto& o : outputs_) o->stopping();
        source_.close();
        if (source_.live()) tglog::info("Live stream: " + source_.health_text());
        if (!loop_failed) store_.shutdown();
        const FrameReport last = final_report();
        for (const auto& o : outputs_) o->stopped(last);
    }

  private:
    // Puts the counting line on the connected source's frame. A line outside
    // the frame is never crossed: the run would count nothing, so it stops.
    bool place_line() {
        if (s_.line_x >= format_.width) {
            tglog::fail("Invalid value for LINE_X: \"" + std::to_string(s_.line_x) +
                        "\" (allowed: 0 to " + std::to_string(format_.width - 1) + " for this " +
                        std::to_string(format_.width) +
                        "-pixel frame, or negative to use LINE_X_FRAC)");
            return false;
        }
        core_.set_line_x(resolve_line_x(format_.width, s_.line_x, s_.line_x_frac));
        return true;
    }

    void process_frame(long frame_number) {
        FrameReport r;
        r.frame_number = frame_number;
        r.times.read = read_ms_;
        if (clock_->is_video()) {
            // The frame's place in the file is the run's time: every timer
            // and stamp of the batch store follows the video, not the decoder.
            const auto position = positions_->next(source_.position_msec());
            if (s_.realtime) pacer_.wait_for(position);
            clock_->advance_to(position);
        }
        auto t0 = SteadyClock::now();
        store_.on_frame();
        r.times.store += ms_since(t0);
        frame_time_ = clock_->mono_now();

        check_cutoff();

        bool still = false;
        if (s_.motion_detection) still = motion_.is_still(frame_, s_.motion_threshold);
        r.still = still;
        t0 = SteadyClock::now();
        for (const auto& o : outputs_) o->frame_read(frame_, still);
        r.times.outputs += ms_since(t0);

        detections_.clear();
        float infer_ms = 0.0f;
        if (!still) {
            t0 = SteadyClock::now();
            detections_ = detector_.detect(frame_, frame_number);
            infer_ms = static_cast<float>(ms_since(t0));
            note_detector_result();
        }
        r.times.detect = infer_ms;
        avg_infer_ms_ = avg_infer_ms_ * 0.9f + infer_ms * 0.1f;

        t0 = SteadyClock::now();
        const std::vector<CrossingEvent>& events = core_.update(detections_, frame_time_);
        r.times.count = ms_since(t0);
        watch_pace();
        t0 = SteadyClock::now();
        if (core_.saw_ayam()) {
            store_.ping_activity();
            // Before the crossings: a board crossing in this frame closes a
            // batch whose recording this chicken already confirmed.
            for (const auto& o : outputs_) o->chicken_seen();
        }
        for (const CrossingEvent& e : events) {
            if (e.cls == CountClass::Talenan) {
                if (store_.record_talenan_crossing(e.track_id, core_.score_of(e))) {
                    const BoardCrossing b{e.track_id, box_of(e), e.cx};
                    r.boards.push_back(b);
                    for (const auto& o : outputs_) o->board_closed(b, frame_idx_);
                }
            } else {
                r.counted.push_back(on_ayam_crossing(e, r.new_batch));
            }
        }
        r.times.store += ms_since(t0);
        watch_model_fit(r, events, still);

        t0 = SteadyClock::now();
        fill_figures(r);
        r.crossings = &events;
        r.detections = &detections_;
        for (const auto& o : outputs_) o->frame_done(r, frame_);
        r.times.outputs += ms_since(t0);
        ++frame_idx_;
    }

    CountedChicken on_ayam_crossing(const CrossingEvent& e, bool& new_batch) {
        // The crop is named with the crossing only when the writer has room
        // for it now: a dropped crop leaves the crossing naming none.
        CrossingProof proof;
        proof.score = core_.score_of(e);
        proof.keep_crop = crops_ && crops_->reserve();
        const CountedCrossing taken = store_.record_ayam_crossing(e.track_id, proof);
        const int32_t count = taken.count;
        const bool opened = taken.opened;
        CountedChicken c;
        c.crop_file = taken.crop_file;
        c.counting_date = store_.get_counting_date();
        c.batch = store_.current_batch_number();
        c.count = count;
        c.track_id = e.track_id;
        c.score = core_.score_of(e);
        c.when = std::chrono::system_clock::to_time_t(clock_->wall_now());
        c.when_text = format_local_time(c.when, "%Y-%m-%d %H:%M:%S");
        c.frame_idx = frame_idx_;
        c.saved = !store_.persistence_failing();
        c.state_file_failing = store_.state_file_failing();
        c.batches_waiting = store_.batches_waiting();
        c.box = box_of(e);
        c.cx = e.cx;
        // In order: the CSV row first, so a kill between two outputs leaves
        // a log line missing, never a counted chicken without its row.
        for (const auto& o : outputs_) o->counted(c);
        count_times_.push_back(frame_time_);
        if (opened) new_batch = true;
        return c;
    }

    void fill_figures(FrameReport& r) {
        fill_counts(r);
        r.frame_time = frame_time_;
        r.elapsed_sec = std::chrono::duration<double>(frame_time_ - start_).count();
        r.rate_per_min = update_rate(count_times_, frame_time_, s_.rate_window_sec);
        r.line_x = core_.line_x();
        r.width = format_.width;
        r.height = format_.height;
    }

    // The figures after the exit sequence: the open batch stored (or kept).
    FrameReport final_report() {
        FrameReport r;
        fill_counts(r);
        return r;
    }

    // What the store, the source and the pace say now.
    void fill_counts(FrameReport& r) {
        r.frame_idx = frame_idx_;
        r.avg_infer_ms = avg_infer_ms_;
        r.counting_date = store_.get_counting_date();
        r.batch_number = store_.current_batch_number();
        r.batch_count = store_.current_batch_count();
        r.day_total = store_.display_total();
        r.batches_stored_today = store_.batches_stored_today();
        r.source = source_.figures();
        r.pace = pace_figures();
        r.fit = fit_figures();
        r.core = &core_;
    }

    // A file cut short (a copy that did not finish, a full disk) decodes
    // without an error up to where it stops: the counts then cover only part
    // of its belt. Said, and booked as time without video with the open batch.
    void note_short_file(long frames) {
        const double total = source_.frame_count();
        if (!(total > 0.0) || static_cast<double>(frames) + 1.0 >= total) return;
        const double missing_seconds = (total - static_cast<double>(frames)) / format_.fps;
        char text[256];
        std::snprintf(text, sizeof text,
                      "video file %s ended after %ld of %.0f frames (%.1f s of video missing: "
                      "cut short or damaged); the counts cover only what was read",
                      s_.source.source.c_str(), frames, total, missing_seconds);
        tglog::warning(text);
        StreamHealth missing;
        missing.seconds_without_video = missing_seconds;
        store_.add_stream_health(missing);
    }

    // What the stream did since the last report goes to the open batch.
    void report_stream_health() {
        const SourceFigures now = source_.figures();
        StreamHealth delta;
        delta.frames_skipped = now.frames_skipped - reported_.frames_skipped;
        delta.stream_drops = now.stream_drops - reported_.stream_drops;
        delta.seconds_without_video =
            source_.seconds_without_video() - reported_.seconds_without_video;
        delta.frames_never_read = now.frames_never_read - reported_.frames_never_read;
        // The open batch keeps its worst lag; below half a second a stream
        // keeps up, and that is not worth a word to the store every frame.
        if (now.camera_lag_seconds >= 0.5) delta.max_camera_lag = now.camera_lag_seconds;
        if (delta.empty()) return;
        store_.add_stream_health(delta);
        reported_.frames_never_read = now.frames_never_read;
        reported_.frames_skipped = now.frames_skipped;
        reported_.stream_drops = now.stream_drops;
        reported_.seconds_without_video = source_.seconds_without_video();
    }

    // A detector that fails finds nothing: said at once and then now and
    // then, and after DETECT_FAILURE_LIMIT frames in a row the run stops with
    // an error, so a supervisor restarts it instead of it counting nothing.
    void note_detector_result() {
        switch (detector_failures_.record(detector_.last_call_failed())) {
            case FailureStreak::Say::Nothing:
                break;
            case FailureStreak::Say::Failing:
                tglog::error("the detector failed on " +
                             std::to_string(detector_failures_.length()) +
                             " frame(s) in a row; nothing is counted meanwhile");
                break;
            case FailureStreak::Say::Recovered:
                tglog::info("The detector works again after " +
                            std::to_string(detector_failures_.length()) + " failed frame(s)");
                break;
            case FailureStreak::Say::GiveUp:
                tglog::error("the detector failed on " +
                             std::to_string(detector_failures_.length()) +
                             " frames in a row (DETECT_FAILURE_LIMIT); stopping");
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
                              pace_.processed_fps(), pace_.needed_fps(), pace_.belt_px_per_second(),
                              pace_.object_width());
            }
            return std::string(text);
        };
        switch (say) {
            case PaceMonitor::Say::Nothing:
                break;
            case PaceMonitor::Say::Behind:
                if (pace_.pause_seconds() > 0.0) {
                    char text[240];
                    std::snprintf(text, sizeof text,
                                  "processing paused %.1f s while the belt moved %.0f px (%.1f "
                                  "chickens' widths): chickens that crossed the line meanwhile may "
                                  "not be counted (a lighter load or a faster detector fixes it)",
                                  pace_.pause_seconds(), pace_.pause_px(),
                                  pace_.pause_px() / pace_.object_width());
                    tglog::warning(text);
                    break;
                }
                tglog::warning("processing falls behind the belt: " + rates() +
                               "; chickens move too far between processed frames and counts may "
                               "be low (a lighter load, a faster detector or a slower belt "
                               "fixes it)");
                break;
            case PaceMonitor::Say::StillBehind:
                tglog::warning("still behind the belt for " +
                               std::to_string(static_cast<long>(pace_.spell_seconds())) +
                               " s: " + rates());
                break;
            case PaceMonitor::Say::Recovered:
                tglog::info("Processing keeps up with the belt again: " + rates());
                break;
        }
        StreamHealth behind;
        behind.seconds_behind = pace_.take_seconds_behind();
        if (behind.seconds_behind > 0.0) store_.add_stream_health(behind);
    }

    // The line's own batches teach the model-fit watch what is usual here.
    void learn_line() {
        // A batch that ran long, or whose tracks broke, teaches nothing of that.
        const auto raised = [](const StoredBatchFit& b, FitSignal s) {
            return ("," + b.fit_warnings + ",").find(std::string(",") + fit_signal_name(s) + ",") !=
                   std::string::npos;
        };
        for (const StoredBatchFit& b : store_.recent_batches(s_.model_fit.history_batches))
            fit_.learn(raised(b, FitSignal::NoBoard) ? 0 : b.count,
                       raised(b, FitSignal::BrokenTracks) ? 0 : b.chicken_tracks, b.count);
        fit_batch_ = store_.current_batch_number();
    }

    // A model that does not fit the line counts without failing anywhere:
    // what the counting core saw is weighed after every frame, each sign is
    // said at once, again now and then while it lasts, and when it clears,
    // and booked with the open batch.
    void watch_model_fit(const FrameReport& r, const std::vector<CrossingEvent>& events,
                         bool still) {
        FitFrame f;
        f.time = frame_time_;
        if (!still) watch_unseen(f.unseen);
        // A track is a bird's once the tracker has matched it as often as it
        // takes to confirm one: a box seen in a frame or two (a reflection, a
        // phantom of a noisy detector) is no bird whose track broke, nor is a
        // box over the joint of two touching birds.
        const int established = std::max(s_.counting.ayam_tracker.min_hits, 1);
        const TrackResult& chickens = core_.result(CountClass::Ayam);
        for (const auto& [row, evidence] : chickens.det_evidence)
            if (evidence.hits == established && !evidence.bridging &&
                chickens.det_to_id.count(row) != 0)
                ++f.new_chicken_tracks;
        for (const CrossingEvent& e : events) f.boards += e.cls == CountClass::Talenan ? 1 : 0;
        const int batch = store_.current_batch_number();
        f.batch_ended = fit_batch_ != 0 && batch != fit_batch_;
        fit_batch_ = batch;
        for (const CountedChicken& c : r.counted)
            f.counted.push_back({c.box[2] - c.box[0], c.box[3] - c.box[1], c.score, c.track_id});
        const ClassRows& rows = core_.rows(CountClass::Ayam);
        for (const auto& [row, id] : chickens.det_to_id)
            f.tracked.push_back({id, rows.boxes(row, 2) - rows.boxes(row, 0),
                                 rows.boxes(row, 3) - rows.boxes(row, 1),
                                 0.5f * (rows.boxes(row, 0) + rows.boxes(row, 2)),
                                 0.5f * (rows.boxes(row, 1) + rows.boxes(row, 3))});
        // A box cut by the frame's edge scores low on any belt.
        const float right = static_cast<float>(format_.width) - 2.0f;
        const float bottom = static_cast<float>(format_.height) - 2.0f;
        for (int i = 0; i < rows.size(); ++i)
            if (rows.boxes(i, 0) > 2.0f && rows.boxes(i, 1) > 2.0f && rows.boxes(i, 2) < right &&
                rows.boxes(i, 3) < bottom)
                f.whole_scores.push_back(rows.scores(i));

        for (const FitNotice& n : fit_.on_frame(f)) say_model_fit(n, r);

        // A bird's track begins before it opens its batch: tracks begun while
        // none is open go to the next one.
        FitHealth delta;
        tracks_waiting_ += f.new_chicken_tracks;
        if (batch != 0) {
            delta.chicken_tracks = tracks_waiting_;
            tracks_waiting_ = 0;
        }
        for (size_t i = 0; i < f.counted.size(); ++i) {
            delta.score_sum += f.counted[i].score;
            ++delta.scored;
            delta.odd_boxes += fit_.odd_in_frame()[i] ? 1 : 0;
        }
        delta.warnings = fit_.active_names();
        if (!delta.empty()) store_.add_fit_health(delta);
    }

    // What crossed the line with neither a detection nor a kept track over
    // it, from the pixels of a band around the line (a still frame was not
    // shown to the detector: nothing to weigh).
    void watch_unseen(std::vector<double>& sizes) {
        if (frame_.empty() || frame_.type() != CV_8UC3) return;
        const std::string& direction = s_.counting.cross_direction;
        const cv::Rect where = unseen_.band(frame_.cols, frame_.rows, core_.line_x(),
                                            direction == "rtl" ? 1 : direction == "ltr" ? -1 : 0);
        if (where.area() == 0) return;
        unseen_boxes_.clear();
        for (const Detection& d : detections_)
            unseen_boxes_.push_back({d.box[0], d.box[1], d.box[2], d.box[3]});
        core_.kept_boxes(kept_boxes_);
        for (const Eigen::Vector4f& k : kept_boxes_)
            unseen_boxes_.push_back({k(0), k(1), k(2), k(3)});
        // A chickens' width from the first few birds may be a quarter short
        // (birds on one belt differ by up to half): sized with a larger one
        // meanwhile, a bird the model missed is not taken for a board.
        const CountingCore::BeltView belt = core_.belt();
        const double width = belt.known ? belt.object_width
                             : belt.rough ? 1.25 * belt.object_width
                                          : 0.0;
        for (const UnseenCrossing& c :
             unseen_.on_frame(frame_time_, frame_(where), where, unseen_boxes_,
                              belt.known || belt.rough ? belt.px_per_second : 0.0, width))
            sizes.push_back(c.chickens);
    }

    void say_model_fit(const FitNotice& n, const FrameReport& r) {
        static const std::string kLoop =
            "; the model may not fit this line: harvest its frames, label them, train and "
            "evaluate a model for it (README: From a plant's footage to its own model)";
        char text[400];
        const char* name = fit_signal_name(n.signal);
        switch (n.signal) {
            case FitSignal::NoBoard:
                std::snprintf(text, sizeof text,
                              "%d chickens counted with no cutting board, the line's batches "
                              "usually hold %.0f: boards may not be seen and the batch never "
                              "closes",
                              fit_.chickens_since_board(), fit_.usual_batch_chickens());
                break;
            case FitSignal::OddBox: {
                // The odd one of this frame, when there is one: its crop is its proof.
                std::string which;
                for (size_t i = 0; i < r.counted.size(); ++i) {
                    if (!fit_.odd_in_frame()[i]) continue;
                    const CountedChicken& c = r.counted[i];
                    which = " (track " + std::to_string(c.track_id) + " in batch " +
                            std::to_string(c.batch) +
                            (c.crop_file.empty() ? "" : ", crop " + c.crop_file) + ")";
                }
                std::snprintf(text, sizeof text,
                              "a counted chicken's box is unlike the chickens'%s: %.1f times "
                              "their area, %.1f times as far from their shape; %d such box(es) "
                              "this run: a board or something else may be counted as a chicken",
                              which.c_str(), fit_.last_odd_area_ratio(),
                              fit_.last_odd_aspect_ratio(), fit_.odd_boxes());
                break;
            }
            case FitSignal::LowScore:
                std::snprintf(text, sizeof text,
                              "the detector's confidence fell: %.0f %% of the chickens it finds "
                              "whole in the frame score below %.2f (the model's baseline %.2f; "
                              "median of the last counted %.2f)",
                              100.0 * fit_.low_score_share(),
                              fit_.score_baseline() - s_.model_fit.score_drop,
                              fit_.score_baseline(), fit_.score_median());
                break;
            case FitSignal::BrokenTracks:
                std::snprintf(text, sizeof text,
                              "chicken tracks break up: %.1f tracks per counted chicken, the "
                              "line's usual %.1f: birds are lost and found again from frame to "
                              "frame",
                              fit_.ids_per_bird(), fit_.usual_ids_per_bird());
                break;
            case FitSignal::Unseen:
                std::snprintf(text, sizeof text,
                              "something crossed the line that the detector did not find: %d "
                              "such crossing(s) this run, the last about %.1f chickens' size "
                              "(a board or birds the model does not see)",
                              fit_.unseen_crossings(), fit_.last_unseen_size());
                break;
        }
        switch (n.kind) {
            case FitNotice::Kind::Raised:
                tglog::warning(std::string("model fit (") + name + "): " + text + kLoop);
                break;
            case FitNotice::Kind::Still:
                tglog::warning(std::string("model fit (") + name + ") still, for " +
                               std::to_string(static_cast<long>(fit_.spell_seconds(n.signal))) +
                               " s: " + text);
                break;
            case FitNotice::Kind::Cleared:
                if (!s_.quiet) tglog::info(std::string("Model fit (") + name + ") clear again: " + text);
                break;
        }
    }

    ModelFitFigures fit_figures() const {
        ModelFitFigures f;
        f.warnings = fit_.active_names();
        f.odd_boxes = fit_.odd_boxes();
        f.score_median = fit_.score_median();
        f.low_score_share = fit_.low_score_share();
        f.score_baseline = fit_.score_baseline();
        f.tracks_per_chicken = fit_.ids_per_bird();
        f.chickens_since_board = fit_.chickens_since_board();
        f.unseen_crossings = fit_.unseen_crossings();
        f.last_unseen_size = fit_.last_unseen_size();
        f.box_area_apart = fit_.last_area_apart();
        f.box_aspect_apart = fit_.last_aspect_apart();
        return f;
    }

    PaceFigures pace_figures() const {
        PaceFigures p;
        p.behind = pace_.behind();
        p.processed_fps = pace_.processed_fps();
        p.needed_fps = pace_.needed_fps();
        p.seconds_behind = pace_.seconds_behind();
        return p;
    }

    cv::Vec4f box_of(const CrossingEvent& e) const {
        const ClassRows& rows = core_.rows(e.cls);
        return {rows.boxes(e.row, 0), rows.boxes(e.row, 1), rows.boxes(e.row, 2),
                rows.boxes(e.row, 3)};
    }

    // An operator's ".reset": the open batch closes and the viewer is shown
    // a black frame; tracks, counted ids and the view's effects go on.
    void check_reset_marker() {
        if (!live_view_ || !live_view_->reset_requested()) return;
        tglog::info(".reset detected \xE2\x80\x94 clearing state", "RESET");
        store_.reset();
        live_view_->finish_reset();
    }

    void check_cutoff() {
        if (!store_.check_cutoff_reset()) return;
        long restarted_from = -1;
        if (s_.reset_counters_at_cutoff) {
            log_line("Cutoff reset \xE2\x80\x94 resetting frame + tracker counters");
            restarted_from = frame_idx_;
            frame_idx_ = 0;
            // The new day's first batch carries the last batch's counted ids;
            // fresh tracks start above them so none is taken for counted.
            core_.reset(store_.highest_counted_id());
            count_times_.clear();
        }
        for (const auto& o : outputs_) o->cutoff(restarted_from);
    }

    const PipelineSettings& s_;
    const std::atomic<bool>& stop_;
    BatchStore& store_;
    FrameSource& source_;
    Detector& detector_;
    std::shared_ptr<RunClock> clock_;
    CountingCore core_;
    std::vector<std::shared_ptr<FrameOutput>> outputs_;
    LiveView* live_view_ = nullptr;
    ProofCropsOutput* crops_ = nullptr;  // one of outputs_, when crops are kept

    SourceFormat format_;
    StreamHealth reported_;  // the source's figures already given to the store
    std::optional<FramePositions> positions_;
    Pacer pacer_;
    cv::Mat frame_;
    double read_ms_ = 0.0;

    long frame_idx_ = 0;
    FrameClock::time_point start_;
    PaceMonitor pace_;
    ModelFitMonitor fit_;
    UnseenWatch unseen_;
    std::vector<UnseenBox> unseen_boxes_;
    std::vector<Eigen::Vector4f> kept_boxes_;
    int fit_batch_ = 0;             // the open batch at the last frame
    int tracks_waiting_ = 0;        // chicken tracks begun while no batch was open
    FrameClock::time_point frame_time_;
    float avg_infer_ms_ = 0.0f;
    std::deque<FrameClock::time_point> count_times_;
    MotionGate motion_;
    std::vector<Detection> detections_;
    FailureStreak detector_failures_;
    bool gave_up_ = false;
};

PipelineSettings pipeline_settings_from(const AppConfig& c, bool live, bool realtime) {
    PipelineSettings s;
    s.source.source = c.SOURCE;
    s.source.live = live;
    s.source.output_fps = c.OUTPUT_FPS;
    s.source.warmup_frames = c.WARMUP_FRAMES;
    s.source.reconnect_delay_sec = c.RECONNECT_DELAY_SEC;
    s.source.max_reconnect_attempts = c.MAX_RECONNECT_ATTEMPTS;
    s.source.ffmpeg_capture_options = c.OPENCV_FFMPEG_CAPTURE_OPTIONS;
    s.source.max_camera_lag_sec = c.MAX_CAMERA_LAG_SEC;
    s.realtime = realtime && !live;

    s.detector.model_path = c.MODEL_PATH;
    s.detector.core_mask = c.CORE_MASK;
    s.detector.imgsz = c.IMGSZ;
    s.detector.conf = c.CONF;
    s.detector.num_classes = c.NUM_CLASSES;
    s.detector.score_sigmoid = c.SCORE_SIGMOID;
    s.detector.emulate = npu_output_emulation(c.NPU_OUTPUTS, c.NPU_CALIBRATION);

    s.classes = class_settings_from_environment(c.AYAM_CLASS_ID, c.AYAM_CLASS_NAME,
                                                c.TALENAN_CLASS_ID, c.TALENAN_CLASS_NAME);
    s.counting = counting_settings_from(c);
    s.line_x = c.LINE_X;
    s.line_x_frac = c.LINE_X_FRAC;
    s.motion_detection = c.MOTION_DETECTION_ENABLED;
    s.motion_threshold = c.MOTION_THRESHOLD;
    s.detect_failure_limit = c.DETECT_FAILURE_LIMIT;
    s.rate_window_sec = c.RATE_WINDOW_SEC;
    s.reset_counters_at_cutoff = c.RESET_COUNTERS_AT_CUTOFF;

    s.store.db_path = c.DB_PATH;
    s.store.state_file = c.STATE_FILE;
    s.store.camera_name = c.CAMERA_NAME;
    s.store.object_label = c.OBJECT_LABEL;
    s.store.daily_cutoff_time = c.DAILY_CUTOFF_TIME;
    s.store.batch_timeout_seconds = c.BATCH_TIMEOUT_SECONDS;
    s.store.ignore_label_timeout_seconds = c.IGNORE_BATCH_LABEL_TIMEOUT_SECONDS;
    s.store.min_object_per_batch = c.MIN_OBJECT_PER_BATCH;
    s.store.min_duration_per_batch = c.MIN_DURATION_PER_BATCH;

    s.export_csv = c.EXPORT_CSV;
    s.cross_csv = c.CROSS_CSV;
    s.cross_csv_keep_days = c.CROSS_CSV_KEEP_DAYS;

    s.record.enabled = c.RECORD_VIDEO;
    s.record.encoder = c.RECORD_ENCODER;
    s.record.pending_dir = c.SHM_DIR;
    s.record.output_dir = c.OUTPUT_DIR;
    s.record.delay_seconds = c.RECORD_DELAY_SECONDS;
    s.record.end_delay_seconds = c.RECORD_END_DELAY;
    s.record.retention_days = c.RECORD_RETENTION_DAYS;
    s.record.crf = c.RECORD_CRF;
    s.record.preset = c.RECORD_PRESET;
    s.proof_crops = c.PROOF_CROPS;

    s.view.count_flash_frames = c.count_flash_frames;
    s.view.line_flash_frames = c.line_flash_frames;
    s.view.hero_pulse_frames = c.hero_pulse_frames;
    s.view.banner_frames = c.banner_frames;
    s.view.popup_frames = c.popup_frames;
    s.view.mode = live ? "LIVE" : "FILE";
    s.view.model_name = model_name_of(c.MODEL_PATH);

    s.live.shm_dir = c.SHM_DIR;
    s.live.frame_path = c.LIVE_STREAM_FRAME_PATH;
    s.live.enabled = c.LIVE_STREAM_ENABLED;
    s.live.quality = c.LIVE_STREAM_QUALITY;
    s.live.every_n = c.LIVE_STREAM_EVERY_N;
    s.live.pause_on_first_frame = c.PAUSE_ON_FIRST_FRAME;

    const std::string shown = ServiceNotifier::shown_source(c.SOURCE);
    s.notifier.shown_source = shown;
    s.notifier.camera = c.CAMERA_NAME;
    s.notifier.metrics_file = c.METRICS_FILE;
    s.operator_view = operator_view_settings_from(c, shown);
    s.model_fit.new_line_batch_chickens = c.MODEL_FIT_BATCH_CHICKENS;
    s.model_fit.new_line_ids_per_bird = c.MODEL_FIT_TRACKS_PER_CHICKEN;
    s.model_fit.score_baseline = c.MODEL_FIT_SCORE_BASELINE;
    return s;
}

Pipeline::Pipeline(PipelineSettings settings, const std::atomic<bool>& stop, PipelineParts parts)
    : settings_(std::move(settings)), stop_(stop), parts_(std::move(parts)) {}

Pipeline::~Pipeline() = default;

void Pipeline::add_output(std::shared_ptr<FrameOutput> output) {
    extra_outputs_.push_back(std::move(output));
}

BatchStore::RunTally Pipeline::tally() const {
    return tally_;
}

int Pipeline::run(bool reset_at_start) {
    PipelineSettings& s = settings_;
    // A live source counts on the wall clock. A file counts on its own
    // video time from now, so the same file gives the same batches at any
    // decoding speed.
    std::shared_ptr<RunClock> clock = parts_.clock;
    if (!clock)
        clock =
            s.source.live ? RunClock::live() : RunClock::video(std::chrono::system_clock::now());
    if (clock->is_video() && !s.quiet) {
        // From here on the log's times are the video's, as the batches store them.
        set_log_clock(clock);
        tglog::info("File source \xE2\x80\x94 counting on video time from " +
                    format_local_time(std::chrono::system_clock::to_time_t(clock->start()),
                                      "%Y-%m-%dT%H:%M:%S") +
                    (s.realtime ? ", read at its own frame rate" : ""));
    }

    // The batch store may resume or finish an earlier open batch here, before
    // the model is loaded and the source opened.
    std::unique_ptr<BatchStore> store;
    try {
        BatchStoreTiming timing;
        timing.clock = clock;
        store = std::make_unique<BatchStore>(
            s.store.db_path, s.store.state_file, s.store.camera_name, s.store.object_label,
            s.store.daily_cutoff_time, s.store.batch_timeout_seconds,
            s.store.ignore_label_timeout_seconds, s.store.min_object_per_batch,
            s.store.min_duration_per_batch,
            s.quiet ? BatchStore::LogFn([](const std::string&) {}) : BatchStore::LogFn(log_line),
            timing);
    } catch (const std::exception& e) {
        tglog::fail(e.what());
        return 1;
    }
    store->set_preserve_state_file(!s.source.live);
    // The page and the events come up with the store: the page answers
    // while the model loads and the camera connects.
    OperatorView operator_view(s.operator_view);
    // Batch events are kept in the database's outbox with their batches
    // until the broker has them; without events nothing is kept.
    store->set_outbox(operator_view.outbox_messages());
    store->set_batch_event_callback(operator_view.batch_events());
    store->start_cutoff_watcher();
    if (reset_at_start) store->reset();

    std::vector<std::shared_ptr<FrameOutput>> outputs;
    if (s.export_csv)
        outputs.push_back(
            make_crossing_log(s.cross_csv, s.store.daily_cutoff_time, s.cross_csv_keep_days));
    if (!s.quiet) outputs.push_back(make_count_log());

    // An open batch stays open (and in its state file) when the model
    // is missing; the store's destructor does not close it.
    std::unique_ptr<Detector> detector = std::move(parts_.detector);
    if (!detector) {
        auto model = std::make_unique<ModelDetector>(s.detector);
        if (!model->is_loaded()) {
            // A model that is there but does not fit the settings was named
            // with the setting already; "Failed to load" is for the file itself.
            if (model->load_error().empty())
                tglog::error("Failed to load model: " + s.detector.model_path);
            return 1;
        }
        // Counting the wrong class is a silently wrong count: the classes
        // are chosen against what the model says it finds.
        const ClassIds ids =
            resolve_class_ids(model->class_names(), model->class_count(), s.classes);
        if (!ids.ok()) {
            for (const auto& line : ids.errors) tglog::fail(line);
            return 1;
        }
        s.counting.ayam_class_id = ids.ayam;
        s.counting.talenan_class_id = ids.talenan;
        detector = std::move(model);
        if (s.model_fit.score_baseline <= 0.0) {
            std::string why;
            const ModelBaseline b = read_model_baseline(s.detector.model_path, &why);
            s.model_fit.score_baseline = b.chicken_score_median;
            if (!why.empty()) tglog::warning(why + "; the model's scores are not judged");
        }
    }
    std::unique_ptr<FrameSource> source = std::move(parts_.source);
    if (!source) source = make_capture_source(s.source, stop_);

    Loop loop(s, stop_, *store, *source, *detector, clock);
    std::shared_ptr<ViewOutput> view;
    if (s.draw_view) {
        LiveViewSettings live = s.live;
        live.sink = operator_view.jpeg_sink();
        view = std::make_shared<ViewOutput>(s.view, live, stop_);
        loop.set_live_view(&view->live());
    }
    auto notifier = std::make_shared<NotifierOutput>(
        s.notifier,
        NotifierOutput::Readings{[&operator_view] { return operator_view.outbox_waiting(); },
                                 [&store] { return store->persistence_failing(); },
                                 [&store] { return store->state_file_failing(); },
                                 [&store] {
                                     return static_cast<int64_t>(store->batches_waiting());
                                 }});
    // Until connected, a dropped stream is waited for with these two told.
    loop.add_output(notifier);
    auto board = std::make_shared<OperatorOutput>(operator_view);
    loop.add_output(board);

    if (!loop.connect()) {
        store->shutdown();
        return stop_.load() ? 0 : 1;
    }

    // The outputs, in the order their effects must happen.
    std::vector<std::shared_ptr<FrameOutput>> ordered = outputs;
    if (s.record.enabled) {
        RecorderSetup setup;
        setup.clock = clock;
        setup.encoder = s.record.encoder;
        setup.log = {log_line, log_error_line};
        // Retention runs on this thread while the store lives (start, cutoffs).
        setup.stored_batches = [st = store.get()](const std::string& day) {
            return st->stored_batch_numbers(day);
        };
        const SourceFormat& f = loop.format();
        auto recorder = std::make_shared<VideoBatchWriter>(
            s.record.pending_dir, s.record.output_dir, f.width, f.height,
            static_cast<int32_t>(f.fps), s.record.delay_seconds, s.record.end_delay_seconds,
            s.record.retention_days, s.record.crf, s.record.preset, !s.source.live, setup);
        if (recorder->enabled()) ordered.push_back(make_recorder_output(recorder, *store));
    }
    if (s.proof_crops) {
        ProofCropSettings crop_settings;
        crop_settings.output_dir = s.record.output_dir;
        auto crops = std::make_shared<ProofCropsOutput>(crop_settings, *store);
        loop.set_proof_crops(crops.get());
        ordered.push_back(crops);
    }
    if (view) ordered.push_back(view);
    ordered.push_back(notifier);
    ordered.push_back(board);
    for (auto& o : extra_outputs_) ordered.push_back(o);
    Loop& l = loop;
    l.replace_outputs(std::move(ordered));

    bool counted = false;
    bool failed = false;
    try {
        counted = loop.run();
    } catch (const std::exception& e) {
        // An orderly stop that keeps what a crash would keep: the open batch
        // stays in the state file, to be resumed by the next start.
        tglog::fail(std::string("the frame loop stopped: ") + e.what());
        failed = true;
    }
    loop.shut_down(failed);
    tally_ = store->run_tally();
    // A loop that failed leaves its open batch in the state file, as a crash would.
    if (failed && store->current_batch_number() > 0) {
        tally_.kept_number = store->current_batch_number();
        tally_.kept_count = store->current_batch_count();
    }
    if (!s.quiet) print_summary(s.store.db_path, tally_);
    return failed || !counted ? 1 : 0;
}
