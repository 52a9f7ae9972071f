#pragma once
// The counting pipeline of one run: the batch store, the detector, the
// counting core and the outputs around one frame loop. Built from a
// PipelineSettings (made once from the configuration by the service) and a
// stop flag; the frame source, the detector and the run clock can be given
// in place of the camera, the model and the clock the settings name, so a
// test or a tool runs the service's own loop.
//
// Owns everything it builds. Lifecycle: construct -> add_output() for extra
// outputs -> run() once (it returns the process's exit code after the exit
// sequence) -> tally() -> destroy. run() and the outputs run on the calling
// thread; the store, the recorder, the page and the events have threads of
// their own, joined before run() returns. Failures: a store or model that
// cannot be opened, a source that cannot be opened, or a line outside the
// frame end run() with 1 and a line on standard error; an exception in the
// loop is an orderly stop that keeps the open batch in the state file, as a
// crash would.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "batch/batch_store.hpp"
#include "count/counting_core.hpp"
#include "count/model_fit.hpp"
#include "count/unseen_crossing.hpp"
#include "detect/class_names.hpp"
#include "pipeline/detector.hpp"
#include "pipeline/frame_report.hpp"
#include "pipeline/frame_source.hpp"
#include "pipeline/live_view.hpp"
#include "pipeline/operator_view.hpp"
#include "pipeline/video_source.hpp"
#include "render/annotated_view.hpp"

class RunClock;
struct AppConfig;

struct StoreSettings {
    std::string db_path;
    std::string state_file;
    std::string camera_name;
    std::string object_label;
    std::string daily_cutoff_time = "00:00";
    float batch_timeout_seconds = 0.0f;
    float ignore_label_timeout_seconds = 0.0f;
    int min_object_per_batch = 0;
    int min_duration_per_batch = 0;
};

struct RecordSettings {
    bool enabled = false;
    std::string encoder;
    std::string pending_dir;
    std::string output_dir;
    float delay_seconds = 0.0f;
    float end_delay_seconds = 0.0f;
    int retention_days = 0;
    int crf = 0;
    std::string preset;
};

// Fault injection for the tests of the loop's own paths, which no natural
// input brings about on demand.
struct TestHooks {
    long fault_at_frame = 0;                   // >0: the loop throws at this frame
    std::chrono::milliseconds frame_delay{0};  // a loop slower than the camera
};

struct PipelineSettings {
    SourceSettings source;
    bool realtime = false;  // a file is read at its own frame rate
    DetectorSettings detector;
    // How the chicken and board classes are chosen; the model's own names
    // (when it has them) decide the ids the counting core is given.
    ClassSettings classes;
    CountingSettings counting;
    int line_x = -1;
    float line_x_frac = 0.5f;
    bool motion_detection = true;
    double motion_threshold = 0.0;
    int detect_failure_limit = 0;
    int rate_window_sec = 60;
    bool reset_counters_at_cutoff = false;
    StoreSettings store;
    bool export_csv = false;
    std::string cross_csv;
    int cross_csv_keep_days = 90;  // rotated files kept; 0: all
    RecordSettings record;
    // A JPEG of each counted bird in the day folder under record.output_dir.
    bool proof_crops = false;
    bool draw_view = true;  // the annotated view (and so the live export)
    // No line per count, no store lines and no summary on standard output:
    // for tools that print tables of their own. Warnings and errors still go
    // to standard error.
    bool quiet = false;
    ViewSettings view;
    LiveViewSettings live;  // its sink is the page's, set by the pipeline
    NotifierSettings notifier;
    OperatorViewSettings operator_view;
    // Whether the model fits the line; a score baseline of 0 is read from the
    // file beside the model the pipeline loads (none there: not judged).
    ModelFitSettings model_fit;
    // The band at the line where what no detection explains is looked for.
    UnseenSettings unseen;
    TestHooks hooks;
};

// The pipeline a configuration asks for; `live` and `realtime` as decided
// from the command line.
PipelineSettings pipeline_settings_from(const AppConfig& config, bool live, bool realtime);

// What the frame source, the detector and the clock are, when not the ones
// the settings name.
struct PipelineParts {
    std::unique_ptr<FrameSource> source;
    std::unique_ptr<Detector> detector;
    std::shared_ptr<RunClock> clock;
};

class Pipeline {
  public:
    Pipeline(PipelineSettings settings, const std::atomic<bool>& stop, PipelineParts parts = {});
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Called after the built-in outputs, in the order added.
    void add_output(std::shared_ptr<FrameOutput> output);

    // `reset_at_start`: an operator's ".reset" was found before the start.
    int run(bool reset_at_start = false);

    // What the run stored and kept (after run()).
    BatchStore::RunTally tally() const;

  private:
    class Loop;
    PipelineSettings settings_;
    const std::atomic<bool>& stop_;
    PipelineParts parts_;
    std::vector<std::shared_ptr<FrameOutput>> extra_outputs_;
    BatchStore::RunTally tally_;
};
