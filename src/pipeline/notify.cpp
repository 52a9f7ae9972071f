#include "pipeline/notify.hpp"

#include "config/app_config.hpp"
#include "web/prometheus_metrics.hpp"

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {
// Often enough to follow a line in systemctl status, rare enough to cost nothing.
constexpr std::chrono::seconds kStatusEvery{5};
}  // namespace

ServiceNotifier::ServiceNotifier(const std::string& source, const std::string& camera,
                                 const std::string& metrics_file)
    : notify_(std::getenv("NOTIFY_SOCKET") != nullptr),
      source_(shown_source(source)),
      metrics_file_(metrics_file) {
    uint64_t usec = 0;
    // Half the manager's interval: one late frame must not cost a restart.
    if (notify_ && sd_watchdog_enabled(0, &usec) > 0)
        watchdog_every_ = std::chrono::microseconds(usec / 2);
    // Label values escape backslash and double quote.
    for (char ch : camera) {
        if (ch == '\\' || ch == '"') camera_label_ += '\\';
        camera_label_ += ch;
    }
}

std::string ServiceNotifier::shown_source(const std::string& source) {
    return source_for_display(source);
}

void ServiceNotifier::send(const std::string& message) {
    // A manager that went away is not the frame loop's concern.
    sd_notify(0, message.c_str());
}

std::string ServiceNotifier::status_line(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - last_status_).count();
    std::ostringstream os;
    os.precision(3);
    os << "STATUS=" << source_;
    if (ready_sent_ && seconds > 0) os << " | " << frames_since_status_ / seconds << " fps";
    if (figures_.batch_number > 0)
        os << " | batch #" << figures_.batch_number << ": " << figures_.batch_count;
    else
        os << " | no open batch";
    os << " | today: " << figures_.day_total;
    last_status_ = now;
    frames_since_status_ = 0;
    last_batch_ = figures_.batch_number;
    return os.str();
}

void ServiceNotifier::frame_done(const NotifyFigures& figures) {
    const auto now = Clock::now();
    if (frames_ > 0) {
        const double ms = std::chrono::duration<double, std::milli>(now - last_frame_).count();
        loop_ms_ = frames_ == 1 ? ms : loop_ms_ * 0.9 + ms * 0.1;
    }
    last_frame_ = now;
    ++frames_;
    if (figures.still) ++still_;
    if (frames_ > 1 && figures.day_total > figures_.day_total) {
        counted_ = true;
        last_count_ = now;
    }
    figures_ = figures;
    if (!metrics_file_.empty() && (frames_ == 1 || now - last_metrics_ >= kStatusEvery))
        write_metrics(now, true);

    if (!notify_) return;
    ++frames_since_status_;
    if (!ready_sent_) {
        last_status_ = now;
        send("READY=1\n" + status_line(now));
        ready_sent_ = true;
        last_ping_ = now;
        return;
    }
    if (now - last_status_ >= kStatusEvery || figures.batch_number != last_batch_)
        send(status_line(now));
    ping_if_due(now);
}

void ServiceNotifier::ping_if_due(Clock::time_point now) {
    if (watchdog_every_.count() > 0 && now - last_ping_ >= watchdog_every_) {
        send("WATCHDOG=1");
        last_ping_ = now;
    }
}

void ServiceNotifier::waiting_for_source(const SourceFigures& source) {
    const auto now = Clock::now();
    figures_.source = source;
    if (!metrics_file_.empty() && now - last_metrics_ >= kStatusEvery) write_metrics(now, true);
    // Before the first frame the manager waits for READY=1, not for pings.
    if (!notify_ || !ready_sent_) return;
    if (now - last_status_ >= kStatusEvery) {
        send("STATUS=" + source_ + " | reconnecting after " +
             std::to_string(source.stream_drops) + " drop(s) | today: " +
             std::to_string(figures_.day_total));
        last_status_ = now;
        frames_since_status_ = 0;
    }
    ping_if_due(now);
}

void ServiceNotifier::stopping() {
    if (notify_) send("STOPPING=1\nSTATUS=stopping");
}

void ServiceNotifier::stopped(const NotifyFigures& figures) {
    figures_ = figures;
    if (!metrics_file_.empty()) write_metrics(Clock::now(), false);
}

// Written beside the target and renamed over it, so the collector never
// reads half a file. A file that cannot be written is skipped: monitoring
// must never stop the counting.
void ServiceNotifier::write_metrics(Clock::time_point now, bool up) {
    last_metrics_ = now;
    const std::string labels = "{camera=\"" + camera_label_ + "\"}";
    std::ostringstream os;
    const auto metric = [&](const char* name, const char* type, const char* help, double value) {
        os << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n"
           << name << labels << " " << value << "\n";
    };
    const double since_count =
        std::chrono::duration<double>(now - (counted_ ? last_count_ : started_)).count();
    metric("tallygate_up", "gauge", "1 while the frame loop runs, 0 after it stopped", up ? 1 : 0);
    metric("tallygate_frames_read_total", "counter",
           "frames taken from the source, passed over ones included",
           static_cast<double>(figures_.source.frames_read));
    metric("tallygate_frames_processed_total", "counter", "frames read and processed",
           static_cast<double>(frames_));
    metric("tallygate_frames_skipped_total", "counter",
           "frames read but passed over because the loop was slower than the camera",
           static_cast<double>(figures_.source.frames_skipped));
    metric("tallygate_frames_still_total", "counter",
           "processed frames the motion gate kept from the detector", static_cast<double>(still_));
    metric("tallygate_stream_drops_total", "counter", "times the live stream was lost",
           figures_.source.stream_drops);
    metric("tallygate_reconnects_total", "counter", "times a lost live stream came back",
           figures_.source.reconnects);
    metric("tallygate_camera_lag_seconds", "gauge",
           "how far behind its camera the live stream's last frame taken was",
           figures_.source.camera_lag_seconds);
    metric("tallygate_frames_never_read_total", "counter",
           "frames the camera sent that were never read (reopened to catch up)",
           static_cast<double>(figures_.source.frames_never_read));
    metric("tallygate_behind_camera", "gauge",
           "1 while the live stream keeps falling behind its camera and is reopened to catch up",
           figures_.source.behind_camera ? 1 : 0);
    metric("tallygate_inference_ms", "gauge", "mean detector time per frame in milliseconds",
           figures_.infer_ms);
    metric("tallygate_loop_ms", "gauge",
           "mean time from one processed frame to the next in milliseconds", loop_ms_);
    metric("tallygate_processed_fps", "gauge",
           "frames processed per second over the last seconds", figures_.pace.processed_fps);
    metric("tallygate_needed_fps", "gauge",
           "frames per second the belt's speed needs processed (0 while not known)",
           figures_.pace.needed_fps);
    metric("tallygate_behind_belt", "gauge",
           "1 while processing is slower than the belt allows: counts may be low",
           figures_.pace.behind ? 1 : 0);
    metric("tallygate_seconds_behind_belt_total", "counter",
           "seconds processing was slower than the belt allows", figures_.pace.seconds_behind);
    metric("tallygate_counted_today", "gauge",
           "chickens counted this counting day, open batch included", figures_.day_total);
    metric("tallygate_batches_stored_today", "gauge",
           "batches of this counting day in the database", figures_.batches_stored_today);
    metric("tallygate_open_batch_number", "gauge",
           "number of the current batch, 0 before the first", figures_.batch_number);
    metric("tallygate_open_batch_count", "gauge", "chickens in the open batch",
           figures_.batch_count);
    metric("tallygate_seconds_since_last_count", "gauge",
           "seconds since the last counted chicken, or since the start before the first",
           since_count);
    metric("tallygate_persistence_failing", "gauge",
           "1 while something counted is only in memory (state file or database failing)",
           figures_.persistence_failing ? 1 : 0);
    metric("tallygate_state_file_failing", "gauge",
           "1 while the state file cannot be written: counts since are only in memory",
           figures_.state_file_failing ? 1 : 0);
    metric("tallygate_batches_waiting_for_database", "gauge",
           "closed batches the database has not taken yet, kept in the state file",
           static_cast<double>(figures_.batches_waiting));
    metric("tallygate_outbox_waiting", "gauge",
           "batch events stored and not yet acknowledged by the MQTT broker",
           figures_.outbox_waiting);
    const ModelFitFigures& fit = figures_.fit;
    os << model_fit_metric_lines("camera=\"" + camera_label_ + "\"", fit.warnings, fit.odd_boxes,
                                 fit.score_median, fit.score_baseline, fit.tracks_per_chicken);
    const std::string tmp = metrics_file_ + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << os.str();
        if (!out.flush()) {
            std::remove(tmp.c_str());
            return;
        }
    }
    if (std::rename(tmp.c_str(), metrics_file_.c_str()) != 0) std::remove(tmp.c_str());
}
