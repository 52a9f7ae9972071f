#pragma once
// Every setting of the service in one record. `g_config` is built with the
// compiled-in defaults before main runs, filled once at start-up by
// load_from_env on the main thread, and only read afterwards (no lock).
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// Raised by load_from_env when numeric settings cannot be read; start-up must
// stop, since nothing downstream copes with a half-loaded record. One line per
// bad key; what() joins them.
class ConfigError : public std::runtime_error {
  public:
    explicit ConfigError(const std::vector<std::string>& lines);
    explicit ConfigError(const std::string& line) : ConfigError(std::vector<std::string>{line}) {}
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    std::vector<std::string> lines_;
};

// The configuration file a run reads: ENV_FILE when set, else `path`, else ".env".
std::string effective_config_file(const char* path);

// Keys of the file that the service does not read (a typo runs the plant on
// the default), one line each, naming the nearest known key when one is
// close: "unknown key BATCH_TIMEOUT_SECOND in line.env (did you mean
// BATCH_TIMEOUT_SECONDS?)". A file that cannot be read gives none.
std::vector<std::string> unknown_keys_in_file(const std::string& path);

// True when `source` is a URL of a network scheme (rtsp, rtsps, http, https,
// rtmp, udp, srt, ...; letter case does not matter).
bool is_live_source(const std::string& source);

// A source as it may be printed, logged or shown: the password of a camera
// URL (scheme://user:password@host/...) replaced by "***". The password may
// itself hold '@' or ':'; a path or a URL without one is returned as it is.
std::string source_for_display(const std::string& source);

struct AppConfig {
    std::string OUTPUT_DIR = "/opt/tallygate";
    std::string DB_PATH;     // derived from OUTPUT_DIR by the loader
    std::string STATE_FILE;  // derived from OUTPUT_DIR by the loader
    std::string SOURCE = "rtsp://192.168.1.64:554/Streaming/Channels/101";
    // Where the package installs its model.
    std::string MODEL_PATH = "/usr/share/tallygate/tallygate_yolo320.onnx";
    std::string CAMERA_NAME = "CC1";
    std::string OBJECT_LABEL = "ayam-potong";
    std::string CLASS_AYAM = "ayam";
    std::string CLASS_TALENAN = "talenan";
    int LINE_X = -1;
    float LINE_X_FRAC = 0.5f;
    std::string CROSS_DIRECTION = "rtl";
    int IMGSZ = 320;
    bool HALF = false;
    float CONF = 0.3f;
    int DEVICE = 0;
    int CORE_MASK = 1;
    int NUM_CLASSES = 2;
    bool SCORE_SIGMOID = false;
    std::string NPU_OUTPUTS = "float32";  // as the CPU back end hands them out
    std::string NPU_CALIBRATION;          // frames whose outputs give the int8 ranges
    int AYAM_CLASS_ID = 0;
    int TALENAN_CLASS_ID = 1;
    std::string AYAM_CLASS_NAME;     // chooses the class by the model's name for it instead
    std::string TALENAN_CLASS_NAME;  // chooses the class by the model's name for it instead
    float TRACK_HIGH_THRESH_0 = 0.5f;
    float TRACK_LOW_THRESH_0 = 0.1f;
    float TRACK_MATCH_THRESH_0 = 0.5f;
    int TRACK_BUFFER_0 = 30;
    int TRACK_MIN_HITS_0 = 3;
    int TRACK_CONFIRM_WINDOW_0 = 4;
    float TRACK_MATCH_DIST_0 = 0.6f;
    float TRACK_HIGH_THRESH_1 = 0.5f;
    float TRACK_LOW_THRESH_1 = 0.1f;
    float TRACK_MATCH_THRESH_1 = 0.6f;
    int TRACK_BUFFER_1 = 30;
    int TRACK_MIN_HITS_1 = 3;
    int TRACK_CONFIRM_WINDOW_1 = 4;
    float TRACK_MATCH_DIST_1 = 0.6f;
    int RATE_WINDOW_SEC = 60;
    std::string DAILY_CUTOFF_TIME = "20:00";
    bool RESET_COUNTERS_AT_CUTOFF = true;
    float BATCH_TIMEOUT_SECONDS = 300.0f;
    float IGNORE_BATCH_LABEL_TIMEOUT_SECONDS = 30.0f;
    int MIN_OBJECT_PER_BATCH = 60;
    int MIN_DURATION_PER_BATCH = 60;
    int DETECT_FAILURE_LIMIT = 250;
    bool EXPORT_CSV = true;
    std::string CROSS_CSV;  // derived from OUTPUT_DIR by the loader
    int CROSS_CSV_KEEP_DAYS = 90;
    bool MOTION_DETECTION_ENABLED = false;
    float MOTION_THRESHOLD = 5.0f;
    bool PAUSE_ON_FIRST_FRAME = false;
    int WARMUP_FRAMES = 30;
    int RECONNECT_DELAY_SEC = 3;
    int MAX_RECONNECT_ATTEMPTS = 0;
    float MAX_CAMERA_LAG_SEC = 5.0f;
    int FLUSH_EVERY_N_FRAMES = 100;
    int TRACKED_PRUNE_SEC = 300;
    // Whether the model fits the line (see ModelFitMonitor).
    int MODEL_FIT_BATCH_CHICKENS = 500;
    float MODEL_FIT_TRACKS_PER_CHICKEN = 0.0f;  // zero: learned from the line's batches first
    float MODEL_FIT_SCORE_BASELINE = 0.0f;  // zero takes the file beside the model
    bool RECORD_VIDEO = false;
    int VIDEO_SEGMENT_SEC = 3600;
    int OUTPUT_FPS = 15;
    float RECORD_DELAY_SECONDS = 10.0f;
    float RECORD_END_DELAY = 1.0f;
    int RECORD_RETENTION_DAYS = 3;
    int RECORD_CRF = -1;
    std::string RECORD_PRESET = "";
    std::string RECORD_ENCODER = "x264enc";
    bool PROOF_CROPS = true;
    std::string SHM_DIR = "/dev/shm/tallygate";  // keys RECORD_SHM_DIR, then SHM_DIR
    bool LIVE_STREAM_ENABLED = false;
    std::string LIVE_STREAM_FRAME_PATH =
        "/dev/shm/tallygate/live_frame.jpg";  // derived from SHM_DIR
    int LIVE_STREAM_QUALITY = 75;
    int LIVE_STREAM_EVERY_N = 2;
    std::string METRICS_FILE = "";  // empty: no metrics file
    int HTTP_PORT = 0;  // the web view stays off until a port is set
    std::string HTTP_BIND = "127.0.0.1";
    std::string HTTP_USERS_FILE = "";  // empty: no login
    std::string HTTP_TLS_CERT = "";    // empty: plain HTTP
    std::string HTTP_TLS_KEY = "";
    bool HTTP_OPEN_TO_NETWORK = false;
    std::string MQTT_HOST = "";  // empty: no MQTT events
    int MQTT_PORT = 1883;
    std::string MQTT_TOPIC_PREFIX = "";  // empty: "tallygate/<CAMERA_NAME>"
    std::string MQTT_USERNAME = "";
    std::string MQTT_PASSWORD = "";  // never printed
    std::string MQTT_CA_FILE = "";   // set: TLS, the broker checked against this CA
    std::string OPENCV_FFMPEG_CAPTURE_OPTIONS =
        "rtsp_transport;tcp|fflags;nobuffer|flags;low_delay|analyzeduration;1000000|probesize;"
        "32768";

    // Frame counts of the visual effects; no key sets them.
    int count_flash_frames = 12;
    int popup_frames = 20;
    int line_flash_frames = 12;
    int hero_pulse_frames = 15;
    int banner_frames = 20;

    // Where each key of config_keys() was read from by load_from_env: the
    // environment the process started with, the file, or neither (the
    // default, or the path derived from OUTPUT_DIR or SHM_DIR).
    enum class Origin { Default, File, Environment };
    std::map<std::string, Origin> origins;
    // Keys the environment set that the file sets too: the file's value is
    // not used.
    std::vector<std::string> file_values_overridden;

    // Reads the file (".env", else `path`, else $ENV_FILE wins) into the
    // process environment, then every key from the environment. A key the
    // environment already holds keeps the environment's value (systemd's
    // Environment=, a container's settings, a shell's VAR=value), for the
    // service's keys and the others alike, so the video back end that reads
    // its options from the environment sees the value the service does.
    // Throws ConfigError naming each key and value whose number does not
    // parse. Returns warnings about the file itself (not found, not readable,
    // no KEY=value line in it): the service then runs on the environment and
    // the defaults, which is allowed but must never happen unnoticed.
    std::vector<std::string> load_from_env(const char* path);
};

// Where the loader reads a key and how the validation judges it.
enum class KeyKind { Int, Float, Text, Name, Path, Choice, BoolAlways, BoolIfSet, Derived };

struct ConfigKey {
    const char* key;
    KeyKind kind;
    int AppConfig::*int_member = nullptr;
    float AppConfig::*float_member = nullptr;
    std::string AppConfig::*text_member = nullptr;
    bool AppConfig::*bool_member = nullptr;
    double lowest = 0;   // numbers: inclusive limits where has_lowest/has_highest
    double highest = 0;
    bool has_lowest = false;
    bool has_highest = false;
    const char* choices = "";  // Choice: allowed words, separated by "|"; Derived: the suffix
    const char* base = "";     // Derived: the key whose value the suffix follows
    const char* allowed = "";  // what the error line says is allowed
    const char* help = "";     // one line on what the key does
    const char* group = "";    // subsystem heading of the example configuration
};

// Every key the service reads, in loading order: the one table of keys,
// defaults (AppConfig{}), limits and meanings.
const std::vector<ConfigKey>& config_keys();

struct ConfigReport {
    std::vector<std::string> errors;    // one line per key that cannot be used
    std::vector<std::string> warnings;  // defined values that are almost surely mistakes
};

// Lines saying where the settings of a loaded record came from: the keys
// the environment set (with their values, secrets hidden, and which of the
// file's they replaced), then the keys the file set and the defaults, named
// one by one with `every_name`, else only counted.
std::vector<std::string> config_origin_lines(const AppConfig& config, const std::string& file,
                                             bool every_name = true);

// Judges a loaded record against the table and the rules between keys.
ConfigReport validate_config(const AppConfig& config);

// The value of `key` in `config` as a configuration file would write it:
// numbers as the loader reads them back, booleans as "true"/"false".
std::string config_value_text(const AppConfig& config, const ConfigKey& key);

// The shipped example configuration: every key of config_keys() with its
// default and its help, grouped by subsystem. The derived paths and the
// alias of SHM_DIR are commented out, so that setting OUTPUT_DIR or SHM_DIR
// alone still moves everything that follows them.
std::vector<std::string> example_config_lines();

extern AppConfig g_config;

// Copy of `s` without leading and trailing " \t\r\n".
std::string trim(const std::string& s);
// One configuration-file line as the loader reads it: false for blank lines,
// whole-line comments and lines without "="; otherwise the trimmed key and
// the trimmed value with one pair of surrounding double quotes removed.
bool parse_env_line(const std::string& line, std::string& key, std::string& value);
// Value of the environment variable `key` if it exists (even empty), else `fallback`.
std::string get_env(const char* key, const std::string& fallback);
