/*
 * Builds the service's configuration from a table in which an entry ties a key to its AppConfig
 * member, its limits and its help text. Loading, checking, reporting the origin of values,
 * suggesting names for mistyped keys and printing the example file all walk this table. A load
 * copies the file's assignments into the process environment, leaving out keys already set there,
 * and then reads the settings from the environment. That environment and the record of what was
 * copied into it are shared by all loads in the process. Loading refuses what it cannot parse;
 * ranges and combinations are judged by validate_config(), which is a separate call to make
 * afterwards.
 */
#include "config/app_config.hpp"

#include "clock/local_time.hpp"
#include "config/gst_pipeline_text.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

// The functions below work on the object they are given, not on this one.
AppConfig g_config;

// The carriage return is in the set so that a file with Windows line ends reads the same. A string
// of nothing but blanks gives "".
std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    const auto first = s.find_first_not_of(ws);
    if (first == std::string::npos) return "";
    const auto last = s.find_last_not_of(ws);
    return s.substr(first, last - first + 1);
}

// False for blank lines, comments and lines without '=', with key and value left as they were. The
// split is at the first '=', so "A=b=c" gives the value "b=c". A '#' further along belongs to the
// value: "CONF=0.5 # low" yields "0.5 # low", which the number reader then refuses.
bool parse_env_line(const std::string& line, std::string& key, std::string& value) {
    const std::string trimmed = trim(line);
    if (trimmed.empty() || trimmed[0] == '#') return false;
    const auto eq = trimmed.find('=');
    if (eq == std::string::npos) return false;
    key = trim(trimmed.substr(0, eq));
    value = trim(trimmed.substr(eq + 1));
    // Quotes come off after the trimming, so they protect blanks the value is meant to keep. The
    // length test stops a lone quote from being taken for both ends of a pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return true;
}

// A variable that is set but empty gives "", not the fallback. Text settings can be blanked that
// way, while the number and bool readers take "" as not set.
std::string get_env(const char* key, const std::string& fallback) {
    const char* v = std::getenv(key);
    return v ? std::string(v) : fallback;
}

ConfigError::ConfigError(const std::vector<std::string>& lines)
    : std::runtime_error([&] {
          // The base class needs the finished message before any member exists, hence a function
          // called in place. "a" and "b" give "a\nb"; lines_ keeps them apart for callers that
          // print one at a time.
          std::string joined;
          for (const auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
          return joined;
      }()),
      lines_(lines) {}

namespace {

// Stands for "no limit" in the table; number_key() turns it into a cleared has_lowest or
// has_highest.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The overload is picked by the type of the member, so a key's kind and the pointer that is filled
// cannot disagree.
void set_member(ConfigKey& k, int AppConfig::*member) {
    k.kind = KeyKind::Int;
    k.int_member = member;
}

void set_member(ConfigKey& k, float AppConfig::*member) {
    k.kind = KeyKind::Float;
    k.float_member = member;
}

// A numeric key with inclusive limits; an infinite limit is no limit.
template <class Member>
ConfigKey number_key(const char* key, Member member, double lo, double hi, const char* allowed,
                     const char* help) {
    // The kind given here is provisional; set_member() on the next line puts in the one that fits
    // the member.
    ConfigKey k{key, KeyKind::Int};
    set_member(k, member);
    k.lowest = lo;
    k.highest = hi;
    k.has_lowest = lo != -kInf;
    k.has_highest = hi != kInf;
    k.allowed = allowed;
    k.help = help;
    return k;
}

// `choices` matters to Choice keys alone: the accepted words, separated by '|'.
ConfigKey text_key(const char* key, KeyKind kind, std::string AppConfig::*member,
                   const char* allowed, const char* help, const char* choices = "") {
    ConfigKey k{key, kind};
    k.text_member = member;
    k.allowed = allowed;
    k.help = help;
    k.choices = choices;
    return k;
}

// The kind decides what an absent key means: BoolAlways resets the member to false at each load,
// BoolIfSet leaves it at the value it had.
ConfigKey bool_key(const char* key, KeyKind kind, bool AppConfig::*member, const char* help) {
    ConfigKey k{key, kind};
    k.bool_member = member;
    k.allowed = "true or false (also yes/no, on/off, 1/0, in any letter case)";
    k.help = help;
    return k;
}

// Derived paths: the value of `base` (OUTPUT_DIR unless named) + the suffix
// in `choices` when the key is absent.
ConfigKey derived_key(const char* key, std::string AppConfig::*member, const char* suffix,
                      const char* help, const char* base = "OUTPUT_DIR") {
    ConfigKey k{key, KeyKind::Derived};
    k.text_member = member;
    // For a derived key this field holds the suffix, not a list of words; load_from_env() appends
    // it to the member of `base`.
    k.choices = suffix;
    k.base = base;
    k.allowed = "a path";
    k.help = help;
    return k;
}

// No timer of a plant runs longer than a day; a larger value (or "inf") is a
// typo that would, say, merge every batch of a belt into one.
constexpr double kDay = 86400;

// The order of the entries is the order of loading, and a derived key has to stand after its base:
// DB_PATH is put together from OUTPUT_DIR at the moment it is read, so placed earlier it would use
// the directory from before the load. LIVE_STREAM_FRAME_PATH needs SHM_DIR in the same way. Order
// also decides the headings of the example file and the sequence of error lines.
std::vector<ConfigKey> make_table() {
    using A = AppConfig;
    const KeyKind Name = KeyKind::Name, Path = KeyKind::Path, Text = KeyKind::Text,
                  Choice = KeyKind::Choice, BoolA = KeyKind::BoolAlways,
                  BoolS = KeyKind::BoolIfSet;
    // RECORD_SHM_DIR and SHM_DIR fill the same member, and the later entry wins when both are set.
    // With RECORD_SHM_DIR alone, SHM_DIR finds nothing in the environment and keeps the value just
    // stored. Swapping the two would reverse which one has the last word.
    return {
        text_key("OUTPUT_DIR", Path, &A::OUTPUT_DIR, "a directory path",
                 "folder of the database, the state file and the crossing log"),
        derived_key("DB_PATH", &A::DB_PATH, "/tallygate.db", "SQLite database of the batches"),
        derived_key("STATE_FILE", &A::STATE_FILE, "/current_batch.json",
                    "open batch, kept across restarts"),
        text_key("SOURCE", Path, &A::SOURCE,
                 "a stream URL, a video file, or gst: and a GStreamer pipeline ending in an appsink",
                 "rtsp://, http:// ... stream, video file or GStreamer pipeline to count"),
        text_key("MODEL_PATH", Path, &A::MODEL_PATH, "a model file", "YOLO model file"),
        text_key("CAMERA_NAME", Name, &A::CAMERA_NAME, "a name without control characters",
                 "camera name stored with every batch"),
        text_key("OBJECT_LABEL", Name, &A::OBJECT_LABEL, "a name without control characters",
                 "label of the counted objects stored with every batch"),
        text_key("CLASS_AYAM", Name, &A::CLASS_AYAM, "a name without control characters",
                 "display name of the counted class"),
        text_key("CLASS_TALENAN", Name, &A::CLASS_TALENAN, "a name without control characters",
                 "display name of the batch-closing class"),
        // No camera delivers frames 8K pixels wide: a larger line is a typo.
        number_key("LINE_X", &A::LINE_X, -kInf, 7679,
                   "a whole number below 7680 (negative: use LINE_X_FRAC; inside the frame "
                   "width)",
                   "counting line x in pixels; negative uses LINE_X_FRAC"),
        number_key("LINE_X_FRAC", &A::LINE_X_FRAC, 0.0001, 0.9999, "more than 0 and less than 1",
                   "counting line as a fraction of the frame width"),
        text_key("CROSS_DIRECTION", Choice, &A::CROSS_DIRECTION, "rtl, ltr or both",
                 "counted direction: right to left, left to right or both", "rtl|ltr|both"),
        number_key("IMGSZ", &A::IMGSZ, 32, 4096, "32 to 4096", "model input size in pixels"),
        bool_key("HALF", BoolA, &A::HALF, "half precision (unused by this runtime)"),
        number_key("CONF", &A::CONF, 0, 1, "0 to 1", "detector score threshold"),
        number_key("DETECT_FAILURE_LIMIT", &A::DETECT_FAILURE_LIMIT, -kInf, kInf,
                   "a whole number",
                   "frames in a row the detector may fail before the service stops (0 or less: "
                   "never)"),
        number_key("DEVICE", &A::DEVICE, 0, kInf, "0 or more", "device index (unused)"),
        number_key("CORE_MASK", &A::CORE_MASK, 0, 7, "0 to 7", "NPU cores to run on"),
        number_key("NUM_CLASSES", &A::NUM_CLASSES, 1, 4096, "1 to 4096",
                   "classes the model detects (a model that names its classes in its "
                   "metadata is taken at its names)"),
        bool_key("SCORE_SIGMOID", BoolA, &A::SCORE_SIGMOID, "apply a sigmoid to raw scores"),
        text_key("NPU_OUTPUTS", Choice, &A::NPU_OUTPUTS, "float32, float16 or int8",
                 "the model's outputs as the CPU back end hands them out: as computed "
                 "(float32), or as a converted model's come out of the board's NPU (float16; "
                 "int8 with ranges from NPU_CALIBRATION); the board's runtime ignores it",
                 "float32|float16|int8"),
        text_key("NPU_CALIBRATION", Path, &A::NPU_CALIBRATION, "empty or a file path",
                 "list of frames, one image path per line (tallygate-harvest's dataset.txt), "
                 "whose outputs' minimum and maximum give the int8 scales"),
        number_key("AYAM_CLASS_ID", &A::AYAM_CLASS_ID, 0, kInf,
                   "a class of the model, other than TALENAN_CLASS_ID", "class id of chickens"),
        number_key("TALENAN_CLASS_ID", &A::TALENAN_CLASS_ID, 0, kInf,
                   "a class of the model, other than AYAM_CLASS_ID",
                   "class id of cutting boards"),
        text_key("AYAM_CLASS_NAME", Name, &A::AYAM_CLASS_NAME,
                 "empty or a class name of the model, other than TALENAN_CLASS_NAME",
                 "chickens' class by the name the model gives it, letter case ignored (empty: "
                 "by AYAM_CLASS_ID; with both set they must agree)"),
        text_key("TALENAN_CLASS_NAME", Name, &A::TALENAN_CLASS_NAME,
                 "empty or a class name of the model, other than AYAM_CLASS_NAME",
                 "cutting boards' class by the name the model gives it, letter case ignored "
                 "(empty: by TALENAN_CLASS_ID; with both set they must agree)"),
        number_key("TRACK_HIGH_THRESH_0", &A::TRACK_HIGH_THRESH_0, 0, 1, "0 to 1",
                   "chicken tracker: score of a confident detection"),
        number_key("TRACK_LOW_THRESH_0", &A::TRACK_LOW_THRESH_0, 0, 1, "0 to 1",
                   "chicken tracker: lowest score used at all"),
        number_key("TRACK_MATCH_THRESH_0", &A::TRACK_MATCH_THRESH_0, 0, 1, "0 to 1",
                   "chicken tracker: overlap needed to match"),
        number_key("TRACK_BUFFER_0", &A::TRACK_BUFFER_0, 0, kInf, "0 or more",
                   "chicken tracker: frames a lost track is kept"),
        number_key("TRACK_MIN_HITS_0", &A::TRACK_MIN_HITS_0, 0, kInf, "0 or more",
                   "chicken tracker: hits before a lost track is reported"),
        number_key("TRACK_CONFIRM_WINDOW_0", &A::TRACK_CONFIRM_WINDOW_0, 1, 32, "1 to 32",
                   "chicken tracker: frames within which TRACK_MIN_HITS_0 confident matches "
                   "confirm a track (TRACK_MIN_HITS_0 or less: in a row)"),
        number_key("TRACK_MATCH_DIST_0", &A::TRACK_MATCH_DIST_0, 0, 2, "0 to 2",
                   "chicken tracker: farthest a detection may lie from a track's predicted "
                   "centre, in box widths, to match when boxes overlap too little (0: off)"),
        number_key("TRACK_HIGH_THRESH_1", &A::TRACK_HIGH_THRESH_1, 0, 1, "0 to 1",
                   "board tracker: score of a confident detection"),
        number_key("TRACK_LOW_THRESH_1", &A::TRACK_LOW_THRESH_1, 0, 1, "0 to 1",
                   "board tracker: lowest score used at all"),
        number_key("TRACK_MATCH_THRESH_1", &A::TRACK_MATCH_THRESH_1, 0, 1, "0 to 1",
                   "board tracker: overlap needed to match"),
        number_key("TRACK_BUFFER_1", &A::TRACK_BUFFER_1, 0, kInf, "0 or more",
                   "board tracker: frames a lost track is kept"),
        number_key("TRACK_MIN_HITS_1", &A::TRACK_MIN_HITS_1, 0, kInf, "0 or more",
                   "board tracker: hits before a lost track is reported"),
        number_key("TRACK_CONFIRM_WINDOW_1", &A::TRACK_CONFIRM_WINDOW_1, 1, 32, "1 to 32",
                   "board tracker: frames within which TRACK_MIN_HITS_1 confident matches "
                   "confirm a track (TRACK_MIN_HITS_1 or less: in a row)"),
        number_key("TRACK_MATCH_DIST_1", &A::TRACK_MATCH_DIST_1, 0, 2, "0 to 2",
                   "board tracker: farthest a detection may lie from a track's predicted "
                   "centre, in box widths, to match when boxes overlap too little (0: off)"),
        number_key("RATE_WINDOW_SEC", &A::RATE_WINDOW_SEC, -kInf, kDay, "a whole number up to 86400 (a day)",
                   "seconds of the count-rate window (0 or less: no rate)"),
        text_key("DAILY_CUTOFF_TIME", Text, &A::DAILY_CUTOFF_TIME, "HH:MM, 00:00 to 23:59",
                 "time of day the counting day changes"),
        bool_key("RESET_COUNTERS_AT_CUTOFF", BoolS, &A::RESET_COUNTERS_AT_CUTOFF,
                 "restart frame and track counters at the cutoff"),
        number_key("BATCH_TIMEOUT_SECONDS", &A::BATCH_TIMEOUT_SECONDS, -kInf, kDay, "a number up to 86400 (a day)",
                   "seconds without chickens that close a batch"),
        number_key("IGNORE_BATCH_LABEL_TIMEOUT_SECONDS", &A::IGNORE_BATCH_LABEL_TIMEOUT_SECONDS,
                   -kInf, kDay, "a number up to 86400 (a day)", "seconds a second board is ignored after one"),
        number_key("MIN_OBJECT_PER_BATCH", &A::MIN_OBJECT_PER_BATCH, -kInf, kInf,
                   "a whole number", "fewest chickens a stored batch has"),
        number_key("MIN_DURATION_PER_BATCH", &A::MIN_DURATION_PER_BATCH, -kInf, kDay,
                   "a whole number up to 86400 (a day)", "shortest stored batch in seconds"),
        bool_key("EXPORT_CSV", BoolS, &A::EXPORT_CSV, "write a row per counted chicken"),
        derived_key("CROSS_CSV", &A::CROSS_CSV, "/batch_crossings.csv", "crossing log file"),
        number_key("CROSS_CSV_KEEP_DAYS", &A::CROSS_CSV_KEEP_DAYS, 0, kInf, "0 or more",
                   "days the crossing logs of past counting days are kept, each as "
                   "<name>.<counting date>.csv beside CROSS_CSV (0: all)"),
        bool_key("MOTION_DETECTION_ENABLED", BoolA, &A::MOTION_DETECTION_ENABLED,
                 "skip the detector on still frames"),
        number_key("MOTION_THRESHOLD", &A::MOTION_THRESHOLD, -kInf, 255,
                   "255 or less (the mean grey difference of two frames)",
                   "mean grey difference under which a frame is still"),
        bool_key("PAUSE_ON_FIRST_FRAME", BoolA, &A::PAUSE_ON_FIRST_FRAME,
                 "files: wait for .continue after the first frame"),
        number_key("WARMUP_FRAMES", &A::WARMUP_FRAMES, -kInf, kInf, "a whole number",
                   "frames read and dropped after connecting to a stream"),
        number_key("RECONNECT_DELAY_SEC", &A::RECONNECT_DELAY_SEC, 0, kDay, "0 to 86400 (a day)",
                   "seconds between connection attempts"),
        number_key("MAX_RECONNECT_ATTEMPTS", &A::MAX_RECONNECT_ATTEMPTS, -kInf, kInf,
                   "a whole number", "connection attempts before giving up (0 or less: forever)"),
        number_key("MAX_CAMERA_LAG_SEC", &A::MAX_CAMERA_LAG_SEC, 0, 3600, "0 to 3600 (an hour)",
                   "seconds a live stream may fall behind its camera before it is reopened at "
                   "the present (0: never)"),
        number_key("FLUSH_EVERY_N_FRAMES", &A::FLUSH_EVERY_N_FRAMES, -kInf, kInf,
                   "a whole number", "unused"),
        number_key("TRACKED_PRUNE_SEC", &A::TRACKED_PRUNE_SEC, 0, kDay, "0 to 86400 (a day)",
                   "seconds a track's crossing state is kept unseen"),
        number_key("MODEL_FIT_BATCH_CHICKENS", &A::MODEL_FIT_BATCH_CHICKENS, 1, kInf, "1 or more",
                   "chickens in a usual batch of a line with fewer than 3 stored batches (then "
                   "its own); three times as many with no board raise a model-fit warning"),
        number_key("MODEL_FIT_TRACKS_PER_CHICKEN", &A::MODEL_FIT_TRACKS_PER_CHICKEN, 0, 100,
                   "0 to 100",
                   "chicken tracks per counted chicken of a line with fewer than 3 stored "
                   "batches (then its own; 0: not judged until then); twice as many raise a "
                   "model-fit warning"),
        number_key("MODEL_FIT_SCORE_BASELINE", &A::MODEL_FIT_SCORE_BASELINE, 0, 1, "0 to 1",
                   "the model's median score of whole chickens (0: from MODEL_PATH.baseline, "
                   "written by tallygate-eval; none there: not judged); counted chickens "
                   "scoring 0.15 below it raise a model-fit warning"),
        bool_key("RECORD_VIDEO", BoolA, &A::RECORD_VIDEO, "record one video per batch"),
        number_key("VIDEO_SEGMENT_SEC", &A::VIDEO_SEGMENT_SEC, -kInf, kInf, "a whole number",
                   "unused"),
        number_key("OUTPUT_FPS", &A::OUTPUT_FPS, 1, 1000, "1 to 1000",
                   "frame rate assumed when the source reports none"),
        number_key("RECORD_DELAY_SECONDS", &A::RECORD_DELAY_SECONDS, 0, kDay, "0 to 86400 (a day)",
                   "live: seconds a recording without a chicken runs before it is deleted"),
        number_key("RECORD_END_DELAY", &A::RECORD_END_DELAY, 0, kDay, "0 to 86400 (a day)",
                   "seconds recorded after a batch closed"),
        number_key("RECORD_RETENTION_DAYS", &A::RECORD_RETENTION_DAYS, 0, kInf, "0 or more",
                   "days recordings are kept"),
        number_key("RECORD_CRF", &A::RECORD_CRF, -kInf, 50,
                   "50 or less (0 or less: 23); x264enc only",
                   "recording quality, x264's constant-rate factor (lower: better, larger)"),
        text_key("RECORD_PRESET", Choice, &A::RECORD_PRESET,
                 "empty or an x264 preset (ultrafast ... veryslow); x264enc only",
                 "recording speed preset (empty: ultrafast)",
                 "|ultrafast|superfast|veryfast|faster|fast|medium|slow|slower|veryslow|placebo"),
        text_key("RECORD_ENCODER", Text, &A::RECORD_ENCODER,
                 "a GStreamer H.264 encoder element with its properties",
                 "encoder of recordings: x264enc (software), or the board's hardware encoder"),
        bool_key("PROOF_CROPS", BoolS, &A::PROOF_CROPS,
                 "a JPEG of each counted chicken, OUTPUT_DIR/<date>/crops/batch_<N>/"
                 "track_<id>.jpg, named by its crossing in the database and removed with the "
                 "day's recordings; at 1080p about 8 KB and under 2 ms of a background thread per "
                 "count: 0.8 GB a day at 6,000 chickens an hour for 16 hours"),
        text_key("RECORD_SHM_DIR", Path, &A::SHM_DIR, "a directory path",
                 "shared-memory folder (SHM_DIR wins)"),
        text_key("SHM_DIR", Path, &A::SHM_DIR, "a directory path",
                 "shared-memory folder for control files, live frame and pending recordings"),
        bool_key("LIVE_STREAM_ENABLED", BoolA, &A::LIVE_STREAM_ENABLED,
                 "export the annotated live frame"),
        derived_key("LIVE_STREAM_FRAME_PATH", &A::LIVE_STREAM_FRAME_PATH, "/live_frame.jpg",
                    "live frame JPEG", "SHM_DIR"),
        number_key("LIVE_STREAM_QUALITY", &A::LIVE_STREAM_QUALITY, 0, 100, "0 to 100",
                   "JPEG quality of the live frame"),
        number_key("LIVE_STREAM_EVERY_N", &A::LIVE_STREAM_EVERY_N, -kInf, kInf,
                   "a whole number", "export every N-th frame"),
        text_key("METRICS_FILE", Path, &A::METRICS_FILE, "empty or a file path",
                 "Prometheus text file rewritten every 5 s for node exporter's textfile "
                 "collector, e.g. /dev/shm/tallygate/line1.prom (empty: none)"),
        text_key("OPENCV_FFMPEG_CAPTURE_OPTIONS", Text, &A::OPENCV_FFMPEG_CAPTURE_OPTIONS,
                 "FFmpeg options", "capture options for live streams"),
        number_key("HTTP_PORT", &A::HTTP_PORT, 0, 65535, "0 to 65535",
                   "port of the live web page and its JSON endpoints (0: off)"),
        text_key("HTTP_BIND", Name, &A::HTTP_BIND, "an address of this machine",
                 "address the web page listens on (0.0.0.0: every network)"),
        text_key("HTTP_USERS_FILE", Name, &A::HTTP_USERS_FILE,
                 "empty or a file of NAME:HASH lines",
                 "accounts that may see the page, one NAME:HASH a line (HASH from tallygate "
                 "--hash-password; NAME:HASH:metrics reaches /metrics only); set, every request "
                 "needs a login (empty: none, allowed on a loopback HTTP_BIND only)"),
        text_key("HTTP_TLS_CERT", Name, &A::HTTP_TLS_CERT, "empty or a PEM certificate file",
                 "the page's TLS certificate chain: set with HTTP_TLS_KEY, the page is served "
                 "over HTTPS (needed with a login off a loopback HTTP_BIND)"),
        text_key("HTTP_TLS_KEY", Name, &A::HTTP_TLS_KEY,
                 "empty or a PEM key file without a passphrase",
                 "the key of HTTP_TLS_CERT; never printed (keep it chmod 600)"),
        bool_key("HTTP_OPEN_TO_NETWORK", BoolA, &A::HTTP_OPEN_TO_NETWORK,
                 "serve the page on a HTTP_BIND other than loopback without a login or TLS "
                 "anyway, said as a warning at every start (anyone on the network sees the "
                 "page, recordings, crops and metrics)"),
        text_key("MQTT_HOST", Name, &A::MQTT_HOST, "empty or a host name or address",
                 "MQTT broker for count and batch events (empty: off)"),
        number_key("MQTT_PORT", &A::MQTT_PORT, 1, 65535, "1 to 65535", "MQTT broker port"),
        text_key("MQTT_TOPIC_PREFIX", Name, &A::MQTT_TOPIC_PREFIX,
                 "empty or topic levels without + or #",
                 "topics start with this (empty: tallygate/<CAMERA_NAME>)"),
        text_key("MQTT_USERNAME", Name, &A::MQTT_USERNAME, "a user name", "MQTT user name"),
        text_key("MQTT_PASSWORD", Name, &A::MQTT_PASSWORD, "a password",
                 "MQTT password; never printed (keep this file chmod 600)"),
        text_key("MQTT_CA_FILE", Name, &A::MQTT_CA_FILE, "empty or a CA certificate file",
                 "CA certificate of the broker: set, the connection uses TLS"),
    };
}

// Headings of the example configuration: a key belongs to the heading of the
// nearest key at or before it in loading order. Keys added later join the
// group of their neighbour; one heading may come back further down.
void assign_groups(std::vector<ConfigKey>& table) {
    // Matched by the exact key. Renaming or removing a key named here without changing this list
    // lets its settings slide into the group before it.
    static const std::pair<const char*, const char*> kHeadings[] = {
        {"OUTPUT_DIR", "Storage"},
        {"SOURCE", "Camera, model and labels"},
        {"LINE_X", "Counting line"},
        {"IMGSZ", "Detector"},
        {"TRACK_HIGH_THRESH_0", "Tracking"},
        {"RATE_WINDOW_SEC", "Batches and the counting day"},
        {"EXPORT_CSV", "Crossing log"},
        {"MOTION_DETECTION_ENABLED", "Motion gate"},
        {"PAUSE_ON_FIRST_FRAME", "Video source"},
        {"TRACKED_PRUNE_SEC", "Tracking"},
        {"RECORD_VIDEO", "Recording"},
        {"RECORD_SHM_DIR", "Shared memory, live view and metrics"},
        {"OPENCV_FFMPEG_CAPTURE_OPTIONS", "Video source"},
        {"HTTP_PORT", "Operator's view: web page and MQTT events"},
    };
    // Holds for keys ahead of the first heading; with OUTPUT_DIR at the top of the table there are
    // none.
    const char* group = "Other";
    for (ConfigKey& k : table) {
        // LINE_X starts "Counting line"; LINE_X_FRAC matches nothing and stays in it, until IMGSZ
        // starts "Detector".
        for (const auto& [first, heading] : kHeadings)
            if (std::string(k.key) == first) group = heading;
        k.group = group;
    }
}

// A number is the whole value (surrounding blanks aside): "12abc" or "1e30"
// read as 12 or 1 would count with a setting nobody wrote.
bool only_blanks_after(const char* end) {
    // An empty rest counts as blank. The cast is needed because isspace is undefined for negative
    // values, which a plain char above 0x7f may have.
    for (const char* p = end; *p; ++p)
        if (!std::isspace(static_cast<unsigned char>(*p))) return false;
    return true;
}

std::string bad_line(const ConfigKey& k, const std::string& value, const std::string& why) {
    return std::string("Invalid value for ") + k.key + ": \"" + value + "\" (" + why +
           "; allowed: " + k.allowed + ")";
}

// An unset or empty key keeps the member's value. Problems are added to `errors` rather than
// thrown, so one start can report all of them; the member is left alone then too.
void read_int(const ConfigKey& k, AppConfig& c, std::vector<std::string>& errors) {
    const std::string v = get_env(k.key, "");
    if (v.empty()) return;
    const char* begin = v.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise be read as this value's.
    errno = 0;
    const long parsed = std::strtol(begin, &end, 10);
    // `end` equal to `begin` means no digits at all. "2.5" stops at ".5" and is refused instead of
    // being cut to 2; "25 " passes.
    if (end == begin || !only_blanks_after(end)) {
        errors.push_back(bad_line(k, v, "not a number"));
        return;
    }
    // ERANGE covers what does not fit a long, the comparisons what does not fit an int. Where long
    // has 64 bits, 3000000000 parses without an error and is caught by the second test.
    if (errno == ERANGE || parsed < std::numeric_limits<int>::min() ||
        parsed > std::numeric_limits<int>::max()) {
        errors.push_back(bad_line(k, v, "out of range"));
        return;
    }
    c.*k.int_member = static_cast<int>(parsed);
}

// Declared ahead because read_bool() needs it before its definition below.
std::string printable(const std::string& s);

// The usual spellings in any letter case; anything else is refused rather
// than read as false, or RECORD_VIDEO=yes would record nothing without a word.
void read_bool(const ConfigKey& k, AppConfig& c, std::vector<std::string>& errors) {
    // Values from the file arrive trimmed, those of the environment do not.
    const std::string v = trim(get_env(k.key, ""));
    if (v.empty()) return;
    std::string lower;
    for (unsigned char ch : v) lower += static_cast<char>(std::tolower(ch));
    if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") {
        c.*k.bool_member = true;
    } else if (lower == "false" || lower == "no" || lower == "off" || lower == "0") {
        c.*k.bool_member = false;
    } else {
        errors.push_back(std::string("Invalid value for ") + k.key + ": \"" + printable(v) +
                         "\" (allowed: " + k.allowed + ")");
    }
}

// Works like read_int(), with two differences: NaN is refused by name, since no comparison with it
// holds, and the word "inf" is let through. An infinity that was typed sets no ERANGE and is left
// to the key's limits in validate_config().
void read_float(const ConfigKey& k, AppConfig& c, std::vector<std::string>& errors) {
    const std::string v = get_env(k.key, "");
    if (v.empty()) return;
    const char* begin = v.c_str();
    char* end = nullptr;
    errno = 0;
    const float parsed = std::strtof(begin, &end);
    if (end == begin || !only_blanks_after(end) || std::isnan(parsed)) {
        errors.push_back(bad_line(k, v, "not a number"));
        return;
    }
    // Overflow only: a value too small to represent becomes 0 or a denormal,
    // which is still the number the operator meant for any of our settings.
    if (errno == ERANGE && std::isinf(parsed)) {
        errors.push_back(bad_line(k, v, "out of range"));
        return;
    }
    c.*k.float_member = parsed;
}

// Keys this process put into its environment from a configuration file, with
// the values put there: a second load (a test, a tool that loads twice) must
// not take them for the environment's own.
std::map<std::string, std::string>& values_set_from_file() {
    // A function-local static is built on first use, so it exists whenever a load runs, even one
    // made while other globals are being set up.
    static std::map<std::string, std::string> set;
    return set;
}

// Whether `key` is in the environment on its own account, not as a value an
// earlier load copied there from a file.
bool set_by_environment(const std::string& key) {
    // After a first load copied CONF=0.4 from the file, a second one finds 0.4 here and 0.4 in the
    // record, so the value is the file's. Had something set CONF to 0.6 in between, the two would
    // differ and the environment would own the key. An equal value set from outside cannot be told
    // apart and counts as the file's.
    const char* v = std::getenv(key.c_str());
    if (!v) return false;
    const auto ours = values_set_from_file().find(key);
    return ours == values_set_from_file().end() || ours->second != v;
}

// Copies the file's assignments into the environment, except for keys the
// environment set itself: those keep its value, and are listed in `kept`.
// `assigned` receives every key the file assigns.
std::vector<std::string> load_file_into_environment(const std::string& file_name,
                                                    std::vector<std::string>& assigned,
                                                    std::vector<std::string>& kept) {
    // Returns at most one warning, on a file that gave nothing. A missing file is no error here,
    // because a service may be configured by its environment alone. The error_code form keeps
    // is_directory from throwing.
    std::error_code ec;
    // Asked first because a directory can be opened as a stream on Linux and would then look like
    // a file without assignments.
    if (std::filesystem::is_directory(file_name, ec)) {
        return {"configuration " + file_name +
                " is a directory, not read; running on the environment and the defaults"};
    }
    std::ifstream in(file_name);
    if (!in) {
        return {"configuration file " + file_name + " not read (" + std::strerror(errno) +
                "); running on the environment and the defaults"};
    }
    std::string line, key, value;
    int assignments = 0;
    // The file is read to its end before anything is copied, so that the ownership of all keys can
    // be settled on an untouched environment.
    std::vector<std::pair<std::string, std::string>> lines;
    while (std::getline(in, line)) {
        if (!parse_env_line(line, key, value)) continue;
        lines.emplace_back(key, value);
        ++assignments;
    }
    // Decided before the first copy: a key the file assigns twice is the
    // file's both times.
    std::vector<std::string> from_environment;
    for (const auto& [k, v] : lines)
        if (set_by_environment(k)) from_environment.push_back(k);
    // Assignments are applied in file order with overwriting, so for a key given twice, CONF=0.3
    // and later CONF=0.5, the last one stays. If the environment owns the key, both are skipped
    // and `kept` names it once.
    for (const auto& [k, v] : lines) {
        if (std::find(from_environment.begin(), from_environment.end(), k) !=
            from_environment.end()) {
            if (std::find(kept.begin(), kept.end(), k) == kept.end()) kept.push_back(k);
            continue;
        }
        // An empty or invalid key just fails.
        if (setenv(k.c_str(), v.c_str(), 1) == 0) values_set_from_file()[k] = v;
        if (std::find(assigned.begin(), assigned.end(), k) == assigned.end()) assigned.push_back(k);
    }
    if (assignments == 0) {
        return {"configuration file " + file_name +
                " holds no KEY=value line; running on the environment and the defaults"};
    }
    return {};
}

// Bytes from 0x80 up pass, so names in UTF-8 are accepted.
bool has_control_character(const std::string& s) {
    for (unsigned char ch : s)
        if (ch < 0x20 || ch == 0x7f) return true;
    return false;
}

// The value as it may appear in one log line: control characters escaped, so
// the message about a forged name cannot forge lines itself.
std::string printable(const std::string& s) {
    // A newline becomes the two characters \n and an escape character, 0x1b, becomes \x1b; bytes
    // from 0x80 up stay, so UTF-8 remains readable. A backslash is not doubled, which makes the
    // result fit for reading but not for turning back.
    std::string out;
    for (unsigned char ch : s) {
        if (ch == '\n') {
            out += "\\n";
        } else if (ch < 0x20 || ch == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

// The stream's six significant digits hide the widening from float: 0.1f is 0.10000000149 as a
// double and shows as 0.1, the way it was typed.
std::string shown(double v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

}  // namespace

const std::vector<ConfigKey>& config_keys() {
    // Built once, on the first call, and unchanged afterwards, so references to its entries stay
    // valid for the rest of the run.
    static const std::vector<ConfigKey> table = [] {
        std::vector<ConfigKey> t = make_table();
        assign_groups(t);
        return t;
    }();
    return table;
}

namespace {

// The member a derived key's default follows.
std::string AppConfig::*base_member(const ConfigKey& derived) {
    // Whole names are compared, so a base of "SHM_DIR" does not stop at RECORD_SHM_DIR, which
    // stands before it.
    for (const ConfigKey& k : config_keys())
        if (std::string(k.key) == derived.base) return k.text_member;
    return &AppConfig::OUTPUT_DIR;
}

}  // namespace

// ENV_FILE beats the path handed in, and ".env" is taken when there is neither. An ENV_FILE that
// is set but empty gives "", which load_from_env() takes as the wish for no file.
std::string effective_config_file(const char* path) {
    return get_env("ENV_FILE", path ? std::string(path) : std::string(".env"));
}

namespace {

// Counts the insertions, deletions and replacements that turn one word into the other, with a
// single row of the usual table: after pass i, row[j] is the distance between the first i letters
// of `a` and the first j of `b`. For "AB" and "B" the row goes from 0 1 to 1 1 and then 2 1, so
// the answer is 1. Two swapped letters cost 2.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old value is saved before it is overwritten, because the next column needs it as
            // its diagonal.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

// Reads the file by itself, with the loader's line parser, and touches neither the environment nor
// a configuration. A file that cannot be opened yields no lines; load_from_env() is what warns
// about it.
std::vector<std::string> unknown_keys_in_file(const std::string& path) {
    std::vector<std::string> lines;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return lines;
    std::ifstream in(path);
    std::string line, key, value;
    while (std::getline(in, line)) {
        if (!parse_env_line(line, key, value)) continue;
        const auto& keys = config_keys();
        // ENV_FILE is no table entry, since it is consulted before the table is, but it is a name
        // the service knows.
        if (key == "ENV_FILE" || std::any_of(keys.begin(), keys.end(), [&](const ConfigKey& k) {
                return key == k.key;
            }))
            continue;
        std::string nearest;
        // The nearest key is offered only within max(2, length / 4) edits, and the + 1 goes with
        // the strict comparison below. IMGSIZE has 7 letters, so up to 2 edits are allowed, and
        // IMGSZ is exactly 2 away. A key of 16 letters may be 4 off. On a tie the earlier entry of
        // the table stays.
        size_t best = std::max<size_t>(2, key.size() / 4) + 1;
        for (const ConfigKey& k : keys) {
            const size_t d = edit_distance(key, k.key);
            if (d < best) {
                best = d;
                nearest = k.key;
            }
        }
        lines.push_back("unknown key " + printable(key) + " in " + path +
                        (nearest.empty() ? std::string(" (not a setting of this service)")
                                         : " (did you mean " + nearest + "?)"));
    }
    return lines;
}

// Runs in a fixed order: note what the environment holds, copy the file into it, mark what came
// from the file, then read the keys in table order. Text members fall back on their present value,
// so loading into a used object keeps earlier settings where a key is absent. Returns warnings
// that do not stop the service.
std::vector<std::string> AppConfig::load_from_env(const char* path) {
    std::string file_name = effective_config_file(path);
    std::vector<std::string> warnings;
    origins.clear();
    file_values_overridden.clear();
    // Gives each known key an entry, so the lookups further down can use `origins` as the list of
    // the service's own keys.
    for (const ConfigKey& k : config_keys())
        origins[k.key] = set_by_environment(k.key) ? Origin::Environment : Origin::Default;
    std::vector<std::string> assigned;
    if (file_name.empty()) {
        warnings.push_back(
            "ENV_FILE is empty: no configuration file read; running on the environment and the "
            "defaults");
    } else {
        warnings = load_file_into_environment(file_name, assigned, file_values_overridden);
    }
    // `assigned` leaves out the keys the environment kept, so this cannot turn an Environment
    // origin into File. A name the table does not know finds no entry and is passed over.
    for (const std::string& key : assigned) {
        const auto o = origins.find(key);
        if (o != origins.end()) o->second = Origin::File;
    }
    // Only the service's own keys are reported as overridden.
    file_values_overridden.erase(
        std::remove_if(file_values_overridden.begin(), file_values_overridden.end(),
                       [&](const std::string& key) { return !origins.count(key); }),
        file_values_overridden.end());

    // Gathered over the whole table and thrown together at the end, so the operator can mend all
    // unreadable values in one go.
    std::vector<std::string> errors;
    for (const ConfigKey& k : config_keys()) {
        switch (k.kind) {
            case KeyKind::Int:
                read_int(k, *this, errors);
                break;
            case KeyKind::Float:
                read_float(k, *this, errors);
                break;
            case KeyKind::Text:
            case KeyKind::Name:
            case KeyKind::Path:
            case KeyKind::Choice:
                // The member's present value is the fallback. A key set to nothing does replace it
                // with "", and whether that is acceptable is for validate_config() to say.
                this->*k.text_member = get_env(k.key, this->*k.text_member);
                break;
            case KeyKind::Derived:
                // Uses the base as just loaded: with OUTPUT_DIR=/data and no DB_PATH, the database
                // is /data/tallygate.db. A path set explicitly is taken whole, without the base.
                this->*k.text_member = get_env(k.key, this->*base_member(k) + k.choices);
                break;
            case KeyKind::BoolAlways:
                // Unset or empty is false for these: they switch something on.
                this->*k.bool_member = false;
                read_bool(k, *this, errors);
                break;
            case KeyKind::BoolIfSet:
                // An absent key leaves the member alone, so these switches can be on by default.
                read_bool(k, *this, errors);
                break;
        }
    }
    // By now the members that could be read have been changed, so an object whose load threw is a
    // mixture and not the configuration from before.
    if (!errors.empty()) throw ConfigError(errors);
    return warnings;
}

// Sorts the keys by origin and words the result for the log. Keys from the environment are listed
// with their values in both modes; those of the file and the defaults are just counted unless
// every_name is set.
std::vector<std::string> config_origin_lines(const AppConfig& c, const std::string& file,
                                             bool every_name) {
    std::string environment, from_file, defaults;
    int in_file = 0, by_default = 0;
    const auto add = [](std::string& list, const std::string& item) {
        list += (list.empty() ? "" : ", ") + item;
    };
    for (const ConfigKey& k : config_keys()) {
        const auto o = c.origins.find(k.key);
        // A configuration that was never loaded has no origins, and all its keys are reported as
        // defaults.
        const AppConfig::Origin origin =
            o == c.origins.end() ? AppConfig::Origin::Default : o->second;
        if (origin == AppConfig::Origin::Environment) {
            // Matched on part of the name, so a later key with PASSWORD in it is hidden without a
            // change here. Each other value goes through source_for_display(), as an address with
            // a login may stand in any text setting.
            const std::string key = k.key;
            // Secrets are only said to be set; a URL's password is starred.
            const std::string value = key.find("PASSWORD") != std::string::npos
                                          ? std::string("(hidden)")
                                          : printable(source_for_display(get_env(k.key, "")));
            add(environment, key + "=" + value);
        } else if (origin == AppConfig::Origin::File) {
            add(from_file, k.key);
            ++in_file;
        } else {
            add(defaults, k.key);
            ++by_default;
        }
    }
    std::vector<std::string> lines;
    if (!environment.empty()) {
        std::string over;
        // Names alone: the file's values that lost are not repeated.
        for (const std::string& key : c.file_values_overridden) add(over, key);
        lines.push_back("Settings from the environment: " + environment +
                        (over.empty() ? "" : " (over the file's " + over + ")"));
    }
    if (!every_name) {
        lines.push_back("Settings from " + file + ": " + std::to_string(in_file) +
                        "; defaults: " + std::to_string(by_default));
        return lines;
    }
    // A group with no keys gets no line, so the long form may be shorter than the short one.
    if (in_file > 0)
        lines.push_back("Settings from " + file + " (" + std::to_string(in_file) +
                        "): " + from_file);
    if (by_default > 0)
        lines.push_back("Defaults (" + std::to_string(by_default) + "): " + defaults);
    return lines;
}

// Judges the members as they stand, wherever they came from, and goes on after a fault so that the
// report is complete. Errors are values the service cannot work with; warnings are settings that
// are legal but have a surprising effect. The first loop applies each key's own rule, and the
// checks after it look at settings that depend on one another.
ConfigReport validate_config(const AppConfig& c) {
    ConfigReport r;
    // The wording is shared by all table rules. Control characters are escaped, so a value with a
    // newline stays on one line of the report.
    const auto refuse = [&](const ConfigKey& k, const std::string& value) {
        // A secret is not repeated, not even in an error line.
        const bool secret = std::string(k.key) == "MQTT_PASSWORD";
        r.errors.push_back(std::string("Invalid value for ") + k.key + ": \"" +
                           (secret ? std::string("(hidden)") : printable(value)) +
                           "\" (allowed: " + k.allowed + ")");
    };
    for (const ConfigKey& k : config_keys()) {
        if (k.kind == KeyKind::Int || k.kind == KeyKind::Float) {
            // Both kinds are compared as double, which holds any int exactly.
            const double v = k.kind == KeyKind::Int ? static_cast<double>(c.*k.int_member)
                                                    : static_cast<double>(c.*k.float_member);
            // Written as "not at least" instead of "less than", because a NaN fails every
            // comparison and would slip through the plain form.
            const bool below = k.has_lowest && !(v >= k.lowest);
            const bool above = k.has_highest && !(v <= k.highest);
            if (below || above) refuse(k, shown(v));
        } else if (k.kind == KeyKind::Name) {
            const std::string& v = c.*k.text_member;
            // CAMERA_NAME alone among the names may not be empty; for several others empty is how
            // a feature is switched off.
            if (has_control_character(v) || (std::string(k.key) == "CAMERA_NAME" && v.empty()))
                refuse(k, v);
        } else if (k.kind == KeyKind::Path || k.kind == KeyKind::Derived) {
            const std::string& v = c.*k.text_member;
            // RECORD_SHM_DIR shares its member with SHM_DIR, so an empty folder is reported once,
            // under SHM_DIR, instead of twice.
            const bool may_be_empty = std::string(k.key) == "CROSS_CSV" ||
                                      std::string(k.key) == "RECORD_SHM_DIR" ||
                                      std::string(k.key) == "METRICS_FILE" ||
                                      std::string(k.key) == "NPU_CALIBRATION";
            if (has_control_character(v) || (v.empty() && !may_be_empty)) refuse(k, v);
        } else if (k.kind == KeyKind::Choice) {
            const std::string v = c.*k.text_member;
            // With bars on both sides a search finds whole words only: "|rtl|" is in
            // "|rtl|ltr|both|", "|rt|" is not. RECORD_PRESET's list begins with a bar, so its
            // words start with "||", and that is what an empty value looks for. Letter case
            // counts.
            const std::string words = std::string("|") + k.choices + "|";
            // A value with a bar in it is refused first, since "rtl|ltr" would otherwise be found
            // as a piece of the list.
            if (v.find('|') != std::string::npos || words.find("|" + v + "|") == std::string::npos)
                refuse(k, v);
        }
    }
    // gst_pipeline_problem() answers with an empty string when it has no objection; otherwise its
    // text becomes the reason in the error line.
    if (is_gst_source(c.SOURCE)) {
        const std::string why = gst_pipeline_problem(gst_pipeline_of(c.SOURCE));
        if (!why.empty())
            r.errors.push_back("Invalid value for SOURCE: \"" + printable(source_for_display(c.SOURCE)) +
                               "\": " + why);
    }
    // The web page: an address the server could not listen on.
    const auto no_blanks = [](const std::string& v) {
        return v.find_first_of(" \t") == std::string::npos;
    };
    // The address matters only while the page is on, so a bad one is let pass with HTTP_PORT=0.
    if (c.HTTP_PORT > 0 && (c.HTTP_BIND.empty() || !no_blanks(c.HTTP_BIND)))
        r.errors.push_back("Invalid value for HTTP_BIND: \"" + printable(c.HTTP_BIND) +
                           "\" (allowed: an address of this machine, e.g. 127.0.0.1 or 0.0.0.0)");
    // The MQTT settings are judged by the events library, which knows what
    // its client takes (the service's start-up and --check-config ask it).
    // The cutoff is read as "H:M"; anything else would move the day change.
    {
        int h = -1, m = -1;
        if (!parse_cutoff_time(c.DAILY_CUTOFF_TIME, h, m)) {
            r.errors.push_back("Invalid value for DAILY_CUTOFF_TIME: \"" + c.DAILY_CUTOFF_TIME +
                               "\" (allowed: HH:MM, 00:00 to 23:59)");
        }
    }
    // Class ids must name two different classes of the model. A class chosen by name is
    // checked against the model's names once the model has loaded.
    struct ClassKey {
        const char* key;
        int id;
        // Set when a class name was given; the number is then not held against NUM_CLASSES.
        bool by_name;
    };
    for (const auto& [key, id, by_name] :
         {ClassKey{"AYAM_CLASS_ID", c.AYAM_CLASS_ID, !c.AYAM_CLASS_NAME.empty()},
          ClassKey{"TALENAN_CLASS_ID", c.TALENAN_CLASS_ID, !c.TALENAN_CLASS_NAME.empty()}}) {
        // With NUM_CLASSES=2 the ids 0 and 1 pass and 2 is refused. The last condition keeps quiet
        // when NUM_CLASSES itself is below 1: that has been reported by its own limits, and the
        // text here would read "0 to -1".
        if (!by_name && id >= c.NUM_CLASSES && c.NUM_CLASSES >= 1) {
            r.errors.push_back(std::string("Invalid value for ") + key + ": \"" +
                               std::to_string(id) + "\" (allowed: 0 to " +
                               std::to_string(c.NUM_CLASSES - 1) + ", the classes of NUM_CLASSES=" +
                               std::to_string(c.NUM_CLASSES) + ")");
        }
    }
    // Equal ids are an error only if neither class is named, because a name may move its class to
    // another id once the model is loaded.
    if (c.AYAM_CLASS_ID == c.TALENAN_CLASS_ID && c.AYAM_CLASS_NAME.empty() &&
        c.TALENAN_CLASS_NAME.empty()) {
        r.errors.push_back("Invalid value for TALENAN_CLASS_ID: \"" +
                           std::to_string(c.TALENAN_CLASS_ID) +
                           "\" (allowed: a class other than AYAM_CLASS_ID; with both equal every "
                           "detection is a board and nothing is counted)");
    }
    if (c.NPU_OUTPUTS == "int8" && c.NPU_CALIBRATION.empty())
        r.errors.push_back("Invalid value for NPU_CALIBRATION: \"\" (allowed: a list of frames, "
                           "needed with NPU_OUTPUTS=int8)");
    // CRF and preset are x264's: with another encoder they would do nothing.
    const std::string encoder_element =
        c.RECORD_ENCODER.substr(0, c.RECORD_ENCODER.find_first_of(" \t"));
    // The element is the first word of the setting: "x264enc bitrate=2000" gives "x264enc", and a
    // setting without blanks is taken whole. An empty setting is left to the check further down,
    // so it does not raise complaints about CRF and preset as well.
    if (!c.RECORD_ENCODER.empty() && encoder_element != "x264enc") {
        if (c.RECORD_CRF > 0)
            r.errors.push_back("Invalid value for RECORD_CRF: \"" + std::to_string(c.RECORD_CRF) +
                               "\" (allowed: 0 or less with RECORD_ENCODER=" + c.RECORD_ENCODER +
                               "; set that encoder's own quality property in RECORD_ENCODER)");
        if (!c.RECORD_PRESET.empty())
            r.errors.push_back("Invalid value for RECORD_PRESET: \"" + c.RECORD_PRESET +
                               "\" (allowed: empty with RECORD_ENCODER=" + c.RECORD_ENCODER +
                               "; set that encoder's own speed property in RECORD_ENCODER)");
    }
    if (c.RECORD_ENCODER.empty() || has_control_character(c.RECORD_ENCODER)) {
        r.errors.push_back("Invalid value for RECORD_ENCODER: \"" + printable(c.RECORD_ENCODER) +
                           "\" (allowed: a GStreamer H.264 encoder element with its properties)");
    }
    // Zero and negative limits are within the table's range, so they reach this point and are
    // pointed out, not refused.
    if (c.BATCH_TIMEOUT_SECONDS <= 0.0f) {
        r.warnings.push_back("BATCH_TIMEOUT_SECONDS=" + shown(c.BATCH_TIMEOUT_SECONDS) +
                             " closes a batch at every chicken; the default is 300");
    }
    if (c.MOTION_DETECTION_ENABLED && c.MOTION_THRESHOLD <= 0.0f) {
        r.warnings.push_back("MOTION_THRESHOLD=" + shown(c.MOTION_THRESHOLD) +
                             " never finds a frame still; the gate does nothing");
    }
    // A box's centre never reaches the frame's very edge: such a line counts
    // nothing, and looks healthy doing it.
    if (c.LINE_X == 0)
        r.warnings.push_back("LINE_X=0 lies on the frame's left edge: no chicken's centre crosses "
                             "it, so nothing is counted");
    else if (c.LINE_X < 0 && ((c.LINE_X_FRAC >= 0.0001f && c.LINE_X_FRAC < 0.02f) ||
                              (c.LINE_X_FRAC > 0.98f && c.LINE_X_FRAC <= 0.9999f)))
        r.warnings.push_back("LINE_X_FRAC=" + shown(c.LINE_X_FRAC) +
                             " puts the line at the frame's edge: few chickens' centres cross it");
    // Either tracker is enough to raise the warning, and it appears once even if both are
    // affected.
    if (c.TRACK_LOW_THRESH_0 > c.TRACK_HIGH_THRESH_0 ||
        c.TRACK_LOW_THRESH_1 > c.TRACK_HIGH_THRESH_1) {
        r.warnings.push_back(
            "a TRACK_LOW_THRESH above its TRACK_HIGH_THRESH turns off the second association");
    }
    return r;
}

// Replaces the password in a source with ***, leaving scheme, user name, host and path readable.
// Text without "://" comes back unchanged, so it can be applied to settings that are no address at
// all. A pipeline may carry passwords in its properties and goes through hide_passwords_in_text()
// instead.
std::string source_for_display(const std::string& source) {
    if (is_gst_source(source))
        return kGstSourcePrefix + hide_passwords_in_text(source.substr(4));
    const auto scheme = source.find("://");
    if (scheme == std::string::npos) return source;
    const auto host_start = scheme + 3;
    // The credentials end at the last '@' before the path.
    const auto path = source.find('/', host_start);
    // Without a path the authority runs to the end of the text.
    const auto authority_end = path == std::string::npos ? source.size() : path;
    // Searching backwards finds the last '@', so one inside the password is covered too:
    // user:p@ss@host becomes user:***@host and not user:***@ss@host.
    const auto at = source.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at == std::string::npos || at < host_start) return source;
    const auto colon = source.find(':', host_start);
    // A first colon beyond the '@' belongs to the port: user@host:554 holds no password and stays
    // as it is.
    if (colon == std::string::npos || colon > at) return source;
    return source.substr(0, colon) + ":***" + source.substr(at);
}

// Gives a member as text in the form the loader reads. Text comes back as it is, passwords
// included, so code that shows a loaded configuration has to do its own hiding. Floats have six
// significant digits, enough for 0.35 to appear as 0.35.
std::string config_value_text(const AppConfig& c, const ConfigKey& k) {
    switch (k.kind) {
        case KeyKind::Int:
            return std::to_string(c.*k.int_member);
        case KeyKind::Float: {
            std::ostringstream os;
            os << c.*k.float_member;
            return os.str();
        }
        case KeyKind::BoolAlways:
        case KeyKind::BoolIfSet:
            return c.*k.bool_member ? "true" : "false";
        default:
            return c.*k.text_member;
    }
}

namespace {

// A value the loader would change on reading it back (surrounding blanks are
// trimmed, one pair of surrounding double quotes removed) goes in quotes.
std::string file_value(const std::string& v) {
    // The loader takes one pair of quotes off, so a value that has a pair of its own needs a
    // second one: "a" with its quotes is written ""a"" and comes back as "a". The length test
    // keeps a single quote character from counting as a pair.
    const bool quoted = v.size() >= 2 && v.front() == '"' && v.back() == '"';
    return (trim(v) != v || quoted) ? "\"" + v + "\"" : v;
}

}  // namespace

std::vector<std::string> example_config_lines() {
    // Freshly constructed and never loaded, so the printed values do not depend on the environment
    // or on a file. Derived paths are normally filled by a load and are therefore put together
    // here by the same rule.
    AppConfig defaults;
    for (const ConfigKey& k : config_keys())
        if (k.kind == KeyKind::Derived)
            defaults.*k.text_member = defaults.*base_member(k) + k.choices;

    std::vector<std::string> lines = {
        "# Tallygate configuration: one KEY=value per line; a line starting with # is a comment.",
        "# Every key the service reads, with its default. Keys may also come from the",
        "# environment, whose value wins over this file's (systemd's Environment=, a container).",
        "# Check a file with: tallygate --check-config FILE",
        "# Generated by: tallygate --print-example-config",
    };
    // Groups are listed by first appearance, each once. "Tracking" occurs at two places in the
    // table, and its keys come together under one heading here.
    std::vector<std::string> groups;
    for (const ConfigKey& k : config_keys())
        if (std::find(groups.begin(), groups.end(), k.group) == groups.end())
            groups.push_back(k.group);
    for (const std::string& group : groups) {
        lines.push_back("");
        lines.push_back("# --- " + group + " ---");
        // The table is walked again for each group, which keeps the keys of a group in loading
        // order.
        for (const ConfigKey& k : config_keys()) {
            if (k.group != group) continue;
            const std::string key = k.key;
            std::string help = std::string("# ") + k.help + ". Allowed: " + k.allowed + ".";
            std::string prefix;
            // Derived keys are written as comments so that they go on following their base. As an
            // active line, DB_PATH would stay in the old folder after the operator changed
            // OUTPUT_DIR.
            if (k.kind == KeyKind::Derived) {
                help += " Default: " + std::string(k.base) + k.choices + ".";
                prefix = "#";
            } else if (key == "RECORD_SHM_DIR") {
                // It fills the same member as SHM_DIR, whose own line stands active in the file
                // and would win over it.
                help += " Default: SHM_DIR.";
                prefix = "#";
            }
            lines.push_back(help);
            lines.push_back(prefix + key + "=" + file_value(config_value_text(defaults, k)));
        }
    }
    return lines;
}

// Tells a stream from a file by the scheme in front of "://". A plain path has none and counts as
// a file, and so does any scheme missing from the list, "file" for example. For a pipeline the
// answer is left to gst_pipeline_is_live().
bool is_live_source(const std::string& source) {
    if (is_gst_source(source)) return gst_pipeline_is_live(gst_pipeline_of(source));
    // Network schemes FFmpeg opens, in any letter case: all of them deliver
    // a stream that can drop and must be reconnected, never a file that ends.
    static const char* const kSchemes[] = {"rtsp", "rtsps", "rtmp", "rtmps", "rtmpe", "rtmpt",
                                           "http", "https", "udp",  "tcp",   "rtp",   "srt",
                                           "mms",  "mmsh",  "mmst", "tls",   "ftp",   "sftp"};
    const auto sep = source.find("://");
    // Position 0 means there is nothing in front of "://", so no scheme to look up.
    if (sep == std::string::npos || sep == 0) return false;
    std::string scheme = source.substr(0, sep);
    // Lowered before the comparison, so "RTSP" matches "rtsp". The cast to unsigned char is needed
    // because tolower is undefined for negative values.
    for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* s : kSchemes)
        if (scheme == s) return true;
    return false;
}
