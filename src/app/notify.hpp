#pragma once
// Tells the supervisors how the service is doing. The service manager
// (systemd) hears, through sd_notify: READY=1 once the first frame is read, a
// STATUS= line with the source, the frame rate and the open batch every few
// seconds and whenever the batch changes, WATCHDOG=1 from the frame loop, and
// STOPPING=1 when the exit sequence starts; without NOTIFY_SOCKET in the
// environment nothing is sent. Monitoring reads METRICS_FILE (when set): a
// Prometheus text file, replaced whole every few seconds and once at the stop.
// Main thread only.
#include <chrono>
#include <cstdint>
#include <string>

struct NotifyFigures {
    int batch_number = 0;  // zero while no batch is open
    int batch_count = 0;
    int day_total = 0;      // counted this counting day, open batch included
    bool skipped = false;   // the motion gate kept the frame from the detector
    float infer_ms = 0.0f;  // mean detector time
};

class ServiceNotifier {
  public:
    ServiceNotifier(const std::string& source, const std::string& camera,
                    const std::string& metrics_file);

    // After every processed frame. The watchdog is pinged from here, so a
    // loop that hangs is restarted, not only a process that died.
    void frame_done(const NotifyFigures& figures);
    void stopping();

    // The source as it may be shown to anyone who can run systemctl status:
    // the password of an rtsp://user:password@host URL is left out.
    static std::string shown_source(const std::string& source);

  private:
    using Clock = std::chrono::steady_clock;
    void send(const std::string& message);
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
    long skipped_ = 0;
    double loop_ms_ = 0.0;
};
