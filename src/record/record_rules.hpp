#pragma once
// The recorder's rules without its files and threads: the states of a
// recording and what each event does to them, the file and folder names, the
// choice of day folders that retention removes, and the encoder pipeline.
// Pure functions of their arguments (and the process time zone); safe from
// any thread.
#include <cstdint>
#include <ctime>
#include <string>

#include "clock/local_time.hpp"

enum class RecordState : int32_t { Idle = 0, Speculating = 1, Confirmed = 2, Closing = 3 };

// What happens to a recording.
enum class RecordEvent {
    Motion,         // a processed frame with motion
    AyamDetection,  // a frame whose detections include a chicken
    Frame,          // a frame handed over for writing
    BatchClosed,    // the batch store closed a batch (stored or discarded)
    Shutdown,       // the service stops
};

// What the recorder does about it, besides the change of state.
enum class RecordEffect {
    None,
    Start,    // open a new pending file; the state's timer starts
    Restamp,  // the state's timer starts again
    Write,    // the frame goes into the recording
    Discard,  // the recording ends and its pending file is deleted
    Keep,     // the recording ends and is copied to its day folder
};

struct RecordTransition {
    RecordState to;
    RecordEffect effect;
};

struct RecordTiming {
    bool file_source = false;
    float record_delay_seconds = 10.0f;  // live: a recording without a chicken ends then
    float end_delay_seconds = 1.0f;      // recording goes on this long after its batch closed
};

// The one table of the recorder. `elapsed_seconds` is the time since the
// state's timer last started; only Frame reads it.
//
// A file's recordings belong to whichever batch closes while they run; a live
// camera's only once a chicken was seen in them, so motion alone (a worker, a
// shadow) never fills the day folders. A live recording already closing keeps
// its end delay when another batch closes; a file's starts it again.
RecordTransition next_record_state(RecordState from, RecordEvent event, const RecordTiming& timing,
                                   float elapsed_seconds = 0.0f);

const char* record_state_name(RecordState state);
const char* record_event_name(RecordEvent event);
const char* record_effect_name(RecordEffect effect);


// "batch_pending_" + start time "%Y%m%d_%H%M%S" + ".mp4"; `sequence` above 1
// adds "_<sequence>" before the extension, for a second recording started
// within the same second as the one before it.
std::string pending_file_name(std::time_t start, int sequence = 1);

// "batch_" + n + "_" + the counting date without "-" + "_" + `now` as
// "%Y%m%dT%H%M%S" + ".mp4"; an empty date leaves two underscores side by side.
// The calendar date of the time is written out because after an evening
// cutoff it is the day before the counting date: 22:42 on 17 December is
// "batch_1_20261218_20261217T224200.mp4", never a time that has not happened.
// Names of earlier versions, "batch_<n>_<counting date>_<HHMMSS>.mp4", carry
// the time of day alone.
std::string build_mp4_name(int32_t batch_number, const std::string& counting_date, std::time_t now);

// Whether `name` is shaped like a "%Y-%m-%d" date: four digits, "-", two
// digits, "-", two digits, nothing else.
bool is_day_folder_name(const std::string& name);

// The oldest day folder retention keeps: the local date of `now` less
// `retention_days` days, "%Y-%m-%d".
std::string retention_cutoff(std::time_t now, int retention_days);

// Whether retention looks into this entry of the output folder: a directory
// with a date name older than the cutoff. Files and other names (the database,
// "archive", hidden folders) are never touched.
bool retention_removes(const std::string& name, bool is_directory, const std::string& cutoff);

// The batch a file of the day folder `day` ("%Y-%m-%d") belongs to, from its
// path relative to that folder ("/" between parts): a recording named by
// build_mp4_name, or by an earlier version ("batch_<N>_<YYYYMMDD>_<HHMMSS>.mp4"),
// whose counting date is `day`, or a proof crop, "crops/batch_<N>/track_<id>.jpg".
// 0 for anything else: other names, a counting date that is not the folder's,
// batch 0 (a recording kept before any batch closed).
int32_t day_file_batch(const std::string& relative, const std::string& day);

// How recordings are encoded. `element` is the GStreamer H.264 encoder with
// any properties of its own (on the board, its hardware encoder). For x264enc
// the quality is a constant-rate factor (`crf`, 0 or less: kDefaultCrf) and
// the speed a preset (`preset`, empty: kDefaultPreset), both written into each
// file by x264; x264 is tuned kDefaultTune unless `element` sets its tune.
struct EncoderSettings {
    std::string element = "x264enc";
    int crf = -1;
    std::string preset;
};

// Whether `element` is the x264 software encoder, the one RECORD_CRF and
// RECORD_PRESET apply to.
bool is_x264_element(const std::string& element);

// What x264enc is given when RECORD_CRF is 0 or less and RECORD_PRESET empty.
// The fastest preset: at 1080p it takes about 20 ms of CPU a frame against
// medium's 150 (bench_record, two cores), half a core for a 25 fps camera,
// the only preset that leaves two cores room to decode and count besides.
inline constexpr int kDefaultCrf = 23;
inline constexpr const char* kDefaultPreset = "ultrafast";
// No lookahead, no B-frames: x264's memory is its reference frames, whatever
// the preset.
inline constexpr const char* kDefaultTune = "zerolatency";

// The GStreamer pipeline that writes frames handed to an OpenCV writer into
// an MP4 file at `path`: appsrc, colour conversion, the encoder, parsing, the
// MP4 muxer with the index at the file's start (its frames held meanwhile in
// "mdat_<file name>" beside `path`, removed when the file is complete) and
// the file.
std::string encoder_pipeline(const EncoderSettings& settings, const std::string& path);
