#pragma once
// Every setting of the service in one record. `g_config` is built with the
// compiled-in defaults before main runs, filled once at start-up by
// load_from_env on the main thread, and only read afterwards (no lock).
#include <stdexcept>
#include <string>

// Raised by load_from_env when a numeric setting cannot be used; start-up
// must stop, since nothing downstream copes with a half-loaded record.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct AppConfig {
    std::string OUTPUT_DIR = "/opt/tallygate";
    std::string DB_PATH;     // derived from OUTPUT_DIR by the loader
    std::string STATE_FILE;  // derived from OUTPUT_DIR by the loader
    std::string SOURCE = "rtsp://192.168.1.64:554/Streaming/Channels/101";
    std::string MODEL_PATH = "/opt/models/yolo.rknn";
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
    int AYAM_CLASS_ID = 0;
    int TALENAN_CLASS_ID = 1;
    float TRACK_HIGH_THRESH_0 = 0.5f;
    float TRACK_LOW_THRESH_0 = 0.1f;
    float TRACK_MATCH_THRESH_0 = 0.8f;
    int TRACK_BUFFER_0 = 30;
    int TRACK_MIN_HITS_0 = 3;
    float TRACK_HIGH_THRESH_1 = 0.5f;
    float TRACK_LOW_THRESH_1 = 0.1f;
    float TRACK_MATCH_THRESH_1 = 0.6f;
    int TRACK_BUFFER_1 = 30;
    int TRACK_MIN_HITS_1 = 3;
    int RATE_WINDOW_SEC = 60;
    std::string DAILY_CUTOFF_TIME = "20:00";
    bool RESET_COUNTERS_AT_CUTOFF = true;
    float BATCH_TIMEOUT_SECONDS = 300.0f;
    float IGNORE_BATCH_LABEL_TIMEOUT_SECONDS = 30.0f;
    int MIN_OBJECT_PER_BATCH = 60;
    int MIN_DURATION_PER_BATCH = 60;
    bool EXPORT_CSV = true;
    std::string CROSS_CSV;  // derived from OUTPUT_DIR by the loader
    bool MOTION_DETECTION_ENABLED = false;
    float MOTION_THRESHOLD = 5.0f;
    bool PAUSE_ON_FIRST_FRAME = false;
    int WARMUP_FRAMES = 30;
    int RECONNECT_DELAY_SEC = 3;
    int MAX_RECONNECT_ATTEMPTS = 0;
    int FLUSH_EVERY_N_FRAMES = 100;
    int TRACKED_PRUNE_SEC = 300;
    bool RECORD_VIDEO = false;
    int VIDEO_SEGMENT_SEC = 3600;
    int OUTPUT_FPS = 15;
    float RECORD_DELAY_SECONDS = 10.0f;
    float RECORD_END_DELAY = 1.0f;
    int RECORD_RETENTION_DAYS = 3;
    int RECORD_CRF = -1;
    std::string RECORD_PRESET = "";
    std::string SHM_DIR = "/dev/shm/tallygate";  // keys RECORD_SHM_DIR, then SHM_DIR
    bool LIVE_STREAM_ENABLED = false;
    std::string LIVE_STREAM_FRAME_PATH = "/dev/shm/tallygate/live_frame.jpg";
    int LIVE_STREAM_QUALITY = 75;
    int LIVE_STREAM_EVERY_N = 2;
    std::string OPENCV_FFMPEG_CAPTURE_OPTIONS =
        "rtsp_transport;tcp|fflags;nobuffer|flags;low_delay|analyzeduration;1000000|probesize;"
        "32768";

    // Frame counts of the visual effects; no key sets them.
    int count_flash_frames = 12;
    int popup_frames = 20;
    int line_flash_frames = 12;
    int hero_pulse_frames = 15;
    int banner_frames = 20;

    // Reads the file (".env", else `path`, else $ENV_FILE wins) into the
    // process environment, then every key from the environment. Throws
    // ConfigError naming the key and value when a number does not parse.
    void load_from_env(const char* path);
};

extern AppConfig g_config;

// Copy of `s` without leading and trailing " \t\r\n".
std::string trim(const std::string& s);
// One configuration-file line as the loader reads it: false for blank lines,
// whole-line comments and lines without "="; otherwise the trimmed key and
// the trimmed value with one pair of surrounding double quotes removed.
bool parse_env_line(const std::string& line, std::string& key, std::string& value);
// Value of the environment variable `key` if it exists (even empty), else `fallback`.
std::string get_env(const char* key, const std::string& fallback);
