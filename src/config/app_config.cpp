#include "config/app_config.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

AppConfig g_config;

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    const auto first = s.find_first_not_of(ws);
    if (first == std::string::npos) return "";
    const auto last = s.find_last_not_of(ws);
    return s.substr(first, last - first + 1);
}

bool parse_env_line(const std::string& line, std::string& key, std::string& value) {
    const std::string trimmed = trim(line);
    if (trimmed.empty() || trimmed[0] == '#') return false;
    const auto eq = trimmed.find('=');
    if (eq == std::string::npos) return false;
    key = trim(trimmed.substr(0, eq));
    value = trim(trimmed.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return true;
}

std::string get_env(const char* key, const std::string& fallback) {
    const char* v = std::getenv(key);
    return v ? std::string(v) : fallback;
}

namespace {

[[noreturn]] void bad_number(const char* key, const std::string& value, const char* why) {
    throw ConfigError(std::string("Invalid value for ") + key + ": \"" + value + "\" (" + why +
                      ")");
}

// strtol semantics (leading blanks, sign, longest prefix, trailing text
// ignored), but a value with no number at all or outside 32 bits is refused
// rather than silently becoming 0 or a wrapped number.
void read_int(const char* key, int& member) {
    const std::string v = get_env(key, "");
    if (v.empty()) return;
    const char* begin = v.c_str();
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(begin, &end, 10);
    if (end == begin) bad_number(key, v, "not a number");
    if (errno == ERANGE || parsed < std::numeric_limits<int>::min() ||
        parsed > std::numeric_limits<int>::max())
        bad_number(key, v, "out of range");
    member = static_cast<int>(parsed);
}

void read_float(const char* key, float& member) {
    const std::string v = get_env(key, "");
    if (v.empty()) return;
    const char* begin = v.c_str();
    char* end = nullptr;
    errno = 0;
    const float parsed = std::strtof(begin, &end);
    if (end == begin) bad_number(key, v, "not a number");
    // Overflow only: a value too small to represent becomes 0 or a denormal,
    // which is still the number the operator meant for any of our settings.
    if (errno == ERANGE && std::isinf(parsed)) bad_number(key, v, "out of range");
    member = parsed;
}

void read_string(const char* key, std::string& member) {
    member = get_env(key, member);
}

void read_derived(const char* key, std::string& member, const std::string& output_dir,
                  const char* suffix) {
    member = get_env(key, output_dir + suffix);
}

void read_bool_always(const char* key, bool& member) {
    member = get_env(key, "") == "true";
}

void read_bool_if_set(const char* key, bool& member) {
    const std::string v = get_env(key, "");
    if (!v.empty()) member = v == "true";
}

void load_file_into_environment(const std::string& file_name) {
    std::ifstream in(file_name);
    if (!in) return;
    std::string line, key, value;
    while (std::getline(in, line))
        if (parse_env_line(line, key, value))
            setenv(key.c_str(), value.c_str(), 1);  // an empty or invalid key just fails
}

}  // namespace

void AppConfig::load_from_env(const char* path) {
    std::string file_name = ".env";
    if (path) file_name = path;
    file_name = get_env("ENV_FILE", file_name);
    load_file_into_environment(file_name);

    read_string("OUTPUT_DIR", OUTPUT_DIR);
    read_derived("DB_PATH", DB_PATH, OUTPUT_DIR, "/tallygate.db");
    read_derived("STATE_FILE", STATE_FILE, OUTPUT_DIR, "/current_batch.json");
    read_string("SOURCE", SOURCE);
    read_string("MODEL_PATH", MODEL_PATH);
    read_string("CAMERA_NAME", CAMERA_NAME);
    read_string("OBJECT_LABEL", OBJECT_LABEL);
    read_string("CLASS_AYAM", CLASS_AYAM);
    read_string("CLASS_TALENAN", CLASS_TALENAN);
    read_int("LINE_X", LINE_X);
    read_float("LINE_X_FRAC", LINE_X_FRAC);
    read_string("CROSS_DIRECTION", CROSS_DIRECTION);
    read_int("IMGSZ", IMGSZ);
    read_bool_always("HALF", HALF);
    read_float("CONF", CONF);
    read_int("DEVICE", DEVICE);
    read_int("CORE_MASK", CORE_MASK);
    read_int("NUM_CLASSES", NUM_CLASSES);
    read_bool_always("SCORE_SIGMOID", SCORE_SIGMOID);
    read_int("AYAM_CLASS_ID", AYAM_CLASS_ID);
    read_int("TALENAN_CLASS_ID", TALENAN_CLASS_ID);
    read_float("TRACK_HIGH_THRESH_0", TRACK_HIGH_THRESH_0);
    read_float("TRACK_LOW_THRESH_0", TRACK_LOW_THRESH_0);
    read_float("TRACK_MATCH_THRESH_0", TRACK_MATCH_THRESH_0);
    read_int("TRACK_BUFFER_0", TRACK_BUFFER_0);
    read_int("TRACK_MIN_HITS_0", TRACK_MIN_HITS_0);
    read_float("TRACK_HIGH_THRESH_1", TRACK_HIGH_THRESH_1);
    read_float("TRACK_LOW_THRESH_1", TRACK_LOW_THRESH_1);
    read_float("TRACK_MATCH_THRESH_1", TRACK_MATCH_THRESH_1);
    read_int("TRACK_BUFFER_1", TRACK_BUFFER_1);
    read_int("TRACK_MIN_HITS_1", TRACK_MIN_HITS_1);
    read_int("RATE_WINDOW_SEC", RATE_WINDOW_SEC);
    read_string("DAILY_CUTOFF_TIME", DAILY_CUTOFF_TIME);
    read_bool_if_set("RESET_COUNTERS_AT_CUTOFF", RESET_COUNTERS_AT_CUTOFF);
    read_float("BATCH_TIMEOUT_SECONDS", BATCH_TIMEOUT_SECONDS);
    read_float("IGNORE_BATCH_LABEL_TIMEOUT_SECONDS", IGNORE_BATCH_LABEL_TIMEOUT_SECONDS);
    read_int("MIN_OBJECT_PER_BATCH", MIN_OBJECT_PER_BATCH);
    read_int("MIN_DURATION_PER_BATCH", MIN_DURATION_PER_BATCH);
    read_bool_if_set("EXPORT_CSV", EXPORT_CSV);
    read_derived("CROSS_CSV", CROSS_CSV, OUTPUT_DIR, "/batch_crossings.csv");
    read_bool_always("MOTION_DETECTION_ENABLED", MOTION_DETECTION_ENABLED);
    read_float("MOTION_THRESHOLD", MOTION_THRESHOLD);
    read_bool_always("PAUSE_ON_FIRST_FRAME", PAUSE_ON_FIRST_FRAME);
    read_int("WARMUP_FRAMES", WARMUP_FRAMES);
    read_int("RECONNECT_DELAY_SEC", RECONNECT_DELAY_SEC);
    read_int("MAX_RECONNECT_ATTEMPTS", MAX_RECONNECT_ATTEMPTS);
    read_int("FLUSH_EVERY_N_FRAMES", FLUSH_EVERY_N_FRAMES);
    read_int("TRACKED_PRUNE_SEC", TRACKED_PRUNE_SEC);
    read_bool_always("RECORD_VIDEO", RECORD_VIDEO);
    read_int("VIDEO_SEGMENT_SEC", VIDEO_SEGMENT_SEC);
    read_int("OUTPUT_FPS", OUTPUT_FPS);
    read_float("RECORD_DELAY_SECONDS", RECORD_DELAY_SECONDS);
    read_float("RECORD_END_DELAY", RECORD_END_DELAY);
    read_int("RECORD_RETENTION_DAYS", RECORD_RETENTION_DAYS);
    read_int("RECORD_CRF", RECORD_CRF);
    read_string("RECORD_PRESET", RECORD_PRESET);
    read_string("RECORD_SHM_DIR", SHM_DIR);
    read_string("SHM_DIR", SHM_DIR);
    read_bool_always("LIVE_STREAM_ENABLED", LIVE_STREAM_ENABLED);
    read_string("LIVE_STREAM_FRAME_PATH", LIVE_STREAM_FRAME_PATH);
    read_int("LIVE_STREAM_QUALITY", LIVE_STREAM_QUALITY);
    read_int("LIVE_STREAM_EVERY_N", LIVE_STREAM_EVERY_N);
    read_string("OPENCV_FFMPEG_CAPTURE_OPTIONS", OPENCV_FFMPEG_CAPTURE_OPTIONS);
}
