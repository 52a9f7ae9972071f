#pragma once
// Tells the supervisors how the service is doing. The service manager
// (systemd) hears, through sd_notify: READY=1 once the first frame is read, a
// STATUS= line with the source, the frame rate and the open batch every few
// seconds and whenever the batch changes, WATCHDOG=1 from the frame loop, and
// STOPPING=1 when the exit sequence starts, and while a dropped stream is
// reopened a "reconnecting" status with the watchdog still pinged; without NOTIFY_SOCKET in the
// environment nothing is sent. Monitoring reads METRICS_FILE (when set): a
// Prometheus text file, replaced whole every few seconds and once at the stop.
// Main thread only.
#include <chrono>
#include <cstdint>
#include <string>

// What the reader knows of the source, so far in the run.
struct SourceFigures {
    int64_t frames_read = 0;     // taken from the source, passed over ones included
    int64_t frames_skipped = 0;  // read but passed over: the loop was slower than the camera
    int stream_drops = 0;
    int reconnects = 0;  // drops after which the stream came back
    // How far behind its camera the last frame taken was, the camera's frames
    // never read, and whether the stream is in a spell of falling behind.
    double camera_lag_seconds = 0.0;
    int64_t frames_never_read = 0;
    bool behind_camera = false;
};

// Whether processing keeps up with the belt (see PaceMonitor); rates are 0
// while not yet known.
struct PaceFigures {
    bool behind = false;
    double processed_fps = 0.0;
    double needed_fps = 0.0;
    double seconds_behind = 0.0;  // in all, this run
};

// Whether the model fits the line (see ModelFitMonitor): the signals raised
// now and the figures they are judged on; 0 while not known.
struct ModelFitFigures {
    std::string warnings;  // active signals, comma-separated ("no_board,low_score"); empty: none
    int odd_boxes = 0;     // counted boxes unlike the chickens', this run
    double score_median = 0.0;     // of the last counted chickens
    double low_score_share = 0.0;  // of the recent whole chicken boxes scoring well below the baseline
    double score_baseline = 0.0;
    double tracks_per_chicken = 0.0;
    int chickens_since_board = 0;
    int unseen_crossings = 0;       // crossings no detection explained, this run
    double last_unseen_size = 0.0;  // the last one's, in chickens
    // The last judged chicken's box against the chickens' (area, shape).
    double box_area_apart = 0.0;
    double box_aspect_apart = 0.0;
};

struct NotifyFigures {
    int batch_number = 0;  // zero while no batch is open
    int batch_count = 0;
    int day_total = 0;      // counted this counting day, open batch included
    int batches_stored_today = 0;
    bool still = false;     // the motion gate kept the frame from the detector
    float infer_ms = 0.0f;  // mean detector time
    SourceFigures source;
    PaceFigures pace;
    ModelFitFigures fit;
    // Batch events written and not yet acknowledged by the broker.
    int64_t outbox_waiting = 0;
    // Something counted is only in memory: the state file or the database
    // does not take it.
    bool persistence_failing = false;
    // Which: the state file is not written; closed batches wait for the database.
    bool state_file_failing = false;
    int64_t batches_waiting = 0;
};

struct NotifierSettings {
    std::string shown_source;  // as it may be shown: without a password
    std::string camera;
    std::string metrics_file;  // empty: none
};

class ServiceNotifier {
  public:
    ServiceNotifier(const std::string& source, const std::string& camera,
                    const std::string& metrics_file);

    // After every processed frame. The watchdog is pinged from here, so a
    // loop that hangs is restarted, not only a process that died.
    void frame_done(const NotifyFigures& figures);
    // While a dropped stream is being reopened: the watchdog is still pinged
    // (the loop is alive, the camera is not), the status says so and the
    // metrics go on.
    void waiting_for_source(const SourceFigures& source);
    void stopping();
    // After the exit sequence: the metrics file's last version, with the
    // figures once the open batch was closed, and up 0.
    void stopped(const NotifyFigures& figures);

    // The source as it may be shown to anyone who can run systemctl status:
    // the password of an rtsp://user:password@host URL is left out.
    static std::string shown_source(const std::string& source);

  private:
    using Clock = std::chrono::steady_clock;
    void send(const std::string& message);
    void ping_if_due(Clock::time_point now);
    std::string status_line(Clock::time_point now);
    void write_metrics(Clock::time_point now, bool up);

    bool notify_ = false;
    bool ready_sent_ = false;
    std::string source_;
    std::chrono::microseconds watchdog_every_{0};  // zero when the manager wants no pings
    Clock::time_point last_ping_{};
    Clock::time_point last_status_{};
    long frames_since_status_ = 0;
    int last_batch_ = -1;
    NotifyFigures figures_;

    std::string metrics_file_;  // empty: none
    std::string camera_label_;
    Clock::time_point started_ = Clock::now();
    Clock::time_point last_metrics_{};
    Clock::time_point last_frame_{};
    Clock::time_point last_count_{};
    bool counted_ = false;
    long frames_ = 0;
    long still_ = 0;
    double loop_ms_ = 0.0;
};
