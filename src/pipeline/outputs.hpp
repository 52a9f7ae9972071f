#pragma once
// The service's own outputs of the frame loop, each one FrameOutput; the
// pipeline registers them in one place, in the order their effects must
// happen (a count's CSV row before its log line; the view drawn before it is
// exported; the recorder stopped before the last metrics).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pipeline/frame_report.hpp"
#include "pipeline/live_view.hpp"
#include "pipeline/notify.hpp"
#include "pipeline/operator_view.hpp"
#include "render/annotated_view.hpp"

class BatchStore;
class VideoBatchWriter;

// The crossing log: one CSV row per count, one file per counting day (the
// current day's under `path`, earlier days' beside it, kept `keep_days`).
// Optional: when it cannot be written the database stays the record, so
// counting goes on and the operator is told once.
std::shared_ptr<FrameOutput> make_crossing_log(const std::string& path, const std::string& cutoff,
                                               int keep_days);

// "Batch #N | count: C | conf: S" per count on standard output.
std::shared_ptr<FrameOutput> make_count_log();

// The recording: fed the frames as read, told of chickens and motion, and
// shut down (the last recording kept or deleted, the copies waited for)
// after the store's own shutdown, whose close of the open batch names it.
std::shared_ptr<FrameOutput> make_recorder_output(std::shared_ptr<VideoBatchWriter> recorder,
                                                  BatchStore& store);

// The annotated view and its export: the live JPEG, the page's image, the
// ".reset" marker and the pause after the first frame of a file.
class ViewOutput : public FrameOutput {
  public:
    ViewOutput(const ViewSettings& view, LiveViewSettings live, const std::atomic<bool>& stop)
        : view_(view), live_(std::move(live), stop) {}

    LiveView& live() { return live_; }

    void cutoff(long frame_idx_restarted_from) override;
    void board_closed(const BoardCrossing& b, long frame_idx) override;
    void counted(const CountedChicken& c) override;
    void frame_done(const FrameReport& report, cv::Mat& frame) override;

  private:
    AnnotatedView view_;
    LiveView live_;
    bool ayam_counted_ = false;
};

// The service manager's notifications and the metrics file.
class NotifierOutput : public FrameOutput {
  public:
    // Figures the frame report does not carry, read on the frame loop's
    // thread when the metrics are made; either may be empty.
    struct Readings {
        std::function<int64_t()> outbox_waiting;
        std::function<bool()> persistence_failing;
        std::function<bool()> state_file_failing;
        std::function<int64_t()> batches_waiting;
    };
    explicit NotifierOutput(const NotifierSettings& s, Readings readings = {})
        : notifier_(s.shown_source, s.camera, s.metrics_file), readings_(std::move(readings)) {}
    void frame_done(const FrameReport& report, cv::Mat& frame) override;
    void waiting(const SourceFigures& source) override { notifier_.waiting_for_source(source); }
    void stopping() override { notifier_.stopping(); }
    void stopped(const FrameReport& last) override;

  private:
    NotifyFigures figures(const FrameReport& report) const;

    ServiceNotifier notifier_;
    Readings readings_;
};

// The page's board and the events of each count.
class OperatorOutput : public FrameOutput {
  public:
    explicit OperatorOutput(OperatorView& view) : view_(view) {}
    void counted(const CountedChicken& c) override;
    void frame_done(const FrameReport& report, cv::Mat& frame) override;
    void waiting(const SourceFigures&) override { view_.waiting(); }
    void stopped(const FrameReport&) override { view_.stopped(); }

  private:
    OperatorView& view_;
};
