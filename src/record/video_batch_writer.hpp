#pragma once
// The per-batch video recorder. Motion starts a recording of the frames as
// read into a pending file in shared memory; a recording that covers counted
// work is kept: a short time after its batch closes it is copied into the
// folder of the batch's counting day under the output folder, named by
// build_mp4_name. Anything else is deleted. Of the day folders older than the
// retention, the recordings and proof crops of the batches the board's store
// holds are removed; whatever no stored batch names (a batch not stored yet,
// a recording of no batch, files of others) stays and is said once.
//
// States and what moves them: record_rules.hpp (next_record_state). Time
// comes from the run's clock, so a file's delays follow its video time.
//
// Lifecycle: construct (creates the folders, deletes unfinished pending files
// an earlier run left, applies retention, copies finished recordings that
// wait for their copy) -> per frame note_motion(), feed_frame(),
// note_ayam_detection(); on_batch_closed() from the batch store; after each
// daily cutoff cleanup_retention() -> shutdown() (also run by the destructor)
// keeps or deletes the last recording and waits for the copies.
//
// Threads: every call but on_batch_closed comes from the frame loop's thread;
// on_batch_closed comes from whichever thread closes a batch and takes only
// the recorder's own mutex, which guards the recording's state. The frames
// are encoded and the files finished on the encoder's threads
// (recording_encoder.hpp).
//
// A camera's frames never wait for the encoder: when it falls behind, frames
// are left out of the recording (never out of counting), counted and said; a
// file's recording holds every frame and the file is read at the encoder's
// pace (recording_encoder.hpp).
//
// Failures: a folder that cannot be created at start is said once and the
// service runs on without recording (every call does nothing). A file that
// cannot be opened or copied is said on the error log; a finished recording
// whose copy failed (a full disk) or was cut short waits in the pending
// folder's "waiting" folder, and each start copies what waits there (and
// says what still cannot be copied) before it records anything new.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "clock/run_clock.hpp"
#include "record/record_rules.hpp"
#include "record/recording_encoder.hpp"

// The recorder's surroundings, apart from its settings.
struct RecorderSetup {
    std::shared_ptr<const RunClock> clock = RunClock::live();
    // The GStreamer encoder element (RECORD_ENCODER).
    std::string encoder = "x264enc";
    // Room for frames waiting for the encoder (at least two frames): 16
    // frames at 1080p, 36 at 720p, over half a second of a 25 fps camera.
    size_t queue_bytes = size_t{96} << 20;
    // Empty functions: lines go to standard output and error as they are.
    RecorderLog log;
    // Runs on the encoding thread before each frame is encoded; empty in the
    // service. Tests stall the encoder here.
    std::function<void()> encoder_hold;
    // The batch numbers of a counting day ("%Y-%m-%d") that the board's store
    // holds. A recording reaches its day folder only once its copy is whole,
    // so one there that a stored batch names is safe on disk and in the
    // database: only those (and their crops) does retention remove. Empty, or
    // no answer (the store cannot be read): retention removes nothing. Called
    // on the thread that applies retention.
    std::function<std::optional<std::vector<int32_t>>(const std::string& counting_date)>
        stored_batches;
};

class VideoBatchWriter {
  public:
    VideoBatchWriter(std::string pending_dir, std::string output_dir, int32_t width, int32_t height,
                     int32_t fps, float record_delay_seconds, float end_delay_seconds,
                     int32_t retention_days, int32_t crf, std::string preset, bool file_source,
                     RecorderSetup setup = {});
    ~VideoBatchWriter();
    VideoBatchWriter(const VideoBatchWriter&) = delete;
    VideoBatchWriter& operator=(const VideoBatchWriter&) = delete;

    void note_motion();
    void note_ayam_detection();
    // `frame` is copied when it goes into the recording; the caller may draw
    // on it afterwards.
    void feed_frame(const cv::Mat& frame);
    void on_batch_closed(int32_t batch_number, const std::string& counting_date);
    // Applies the retention to the day folders (the frame loop's thread).
    void cleanup_retention();
    void shutdown();

    // False when the folders could not be created: the recorder does nothing.
    bool enabled() const { return enabled_; }
    RecordState state();
    // Waits until every frame handed over is encoded and every copy done.
    void flush();
    // Times the frame loop waited for the encoder (a file source only).
    size_t encoder_waits();
    // Frames left out of recordings because the encoder was behind (a
    // camera only), over the whole run.
    size_t frames_dropped();
    // The encoder queue's bound and use.
    EncoderFigures encoder_figures();

  private:
    RecordTransition apply(RecordEvent event);
    void start_recording();
    bool ensure_dir(const std::string& path);
    std::string kept_destination() const;
    void retire_day_folder(const std::string& folder, const std::string& day);
    std::time_t wall_seconds() const;

    const std::string pending_dir;
    const std::string output_dir;
    const int32_t width;
    const int32_t height;
    const int32_t fps;
    const float record_delay_seconds;
    const float end_delay_seconds;
    const int32_t retention_days;
    const int32_t crf;
    const std::string preset;
    const bool file_source;

    RecorderSetup setup_;
    bool enabled_ = true;
    bool shut_down_ = false;

    std::mutex mutex_;  // guards the recording's state, below
    RecordState record_state = RecordState::Idle;
    RunClock::MonoTime state_since{};
    std::string pending_path;
    int32_t closed_batch_number = 0;
    std::string closed_counting_date;

    // Frame loop only: how many files each day folder past the retention kept
    // when last said, so each is said once until it changes.
    std::map<std::string, size_t> said_kept_;

    // Frame loop only: names of recordings started within one second.
    std::time_t last_start_second_ = 0;
    int start_sequence_ = 0;

    std::unique_ptr<RecordingEncoder> encoder_;
};
