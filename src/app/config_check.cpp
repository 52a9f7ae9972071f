#include "app/config_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "pipeline/video_source.hpp"
#include "config/app_config.hpp"
#include "config/gst_pipeline_text.hpp"
#include "detect/class_names.hpp"
#include "detect/rknn_yolo.hpp"
#include "events/mqtt_probe.hpp"
#include "pipeline/operator_view.hpp"

namespace {

std::string errno_text(int e) {
    return std::strerror(e);
}

// Sends std::cout and std::cerr into strings for the life of the object. The
// detector says what it loaded on standard output, which must stay an env
// file, and its failures on standard error, which the check words itself.
class ConsoleCatch {
  public:
    ConsoleCatch() : out_(std::cout.rdbuf(said_.rdbuf())), err_(std::cerr.rdbuf(errors_.rdbuf())) {}
    ~ConsoleCatch() {
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(err_);
    }
    ConsoleCatch(const ConsoleCatch&) = delete;
    ConsoleCatch& operator=(const ConsoleCatch&) = delete;

    // The last line written to standard error, "" when none.
    std::string last_error_line() const {
        std::istringstream in(errors_.str());
        std::string line, last;
        while (std::getline(in, line))
            if (!line.empty()) last = line;
        return last;
    }

  private:
    std::ostringstream said_;
    std::ostringstream errors_;
    std::streambuf* out_;
    std::streambuf* err_;
};

// Why a file the service reads cannot be read; "" when it can.
std::string file_to_read_problem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno_text(errno);
    if (S_ISDIR(st.st_mode)) return "is a directory, not a file";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (::access(path.c_str(), R_OK) != 0) return "not readable: " + errno_text(errno);
    return "";
}

void check_model(const AppConfig& c, PathCheckReport& r) {
    const std::string label = "MODEL_PATH " + c.MODEL_PATH;
    const std::string why = file_to_read_problem(c.MODEL_PATH);
    if (!why.empty()) {
        r.errors.push_back(label + ": " + why);
        return;
    }
    bool loaded = false;
    std::string refused;  // the detector's own words, naming the setting
    std::string failure;
    int predictions = 0;
    int classes = 0;
    std::vector<std::string> names;
    {
        ConsoleCatch console;
        RKNNYOLO detector(c.MODEL_PATH, c.CORE_MASK, c.IMGSZ, c.CONF, c.NUM_CLASSES,
                          c.SCORE_SIGMOID, npu_output_emulation(c.NPU_OUTPUTS, c.NPU_CALIBRATION));
        loaded = detector.is_loaded();
        refused = detector.load_error();
        predictions = detector.prediction_count();
        classes = detector.class_count();
        names = detector.class_names();
        failure = console.last_error_line();
    }
    if (loaded) {
        // The start refuses classes the model does not have; so does the check.
        const ClassIds ids = resolve_class_ids(
            names, classes,
            class_settings_from_environment(c.AYAM_CLASS_ID, c.AYAM_CLASS_NAME, c.TALENAN_CLASS_ID,
                                            c.TALENAN_CLASS_NAME));
        for (const std::string& line : ids.errors) r.errors.push_back(line);
        const std::string size = std::to_string(c.IMGSZ);
        std::string what = label + ": readable, loads, input " + size + "x" + size + ", " +
                           std::to_string(classes) + " classes";
        if (!names.empty()) what += " (" + describe_classes(names) + ")";
        if (ids.ok()) {
            what += ", ayam " + std::to_string(ids.ayam) + ", talenan " +
                    std::to_string(ids.talenan);
        }
        r.checked.push_back(what + ", " + std::to_string(predictions) + " predictions per frame");
    } else if (!refused.empty()) {
        r.errors.push_back(refused);
    } else {
        r.errors.push_back(label + ": readable, but does not load as a model" +
                           (failure.empty() ? std::string() : " (" + failure + ")"));
    }
}

void check_source(const AppConfig& c, PathCheckReport& r) {
    if (is_live_source(c.SOURCE)) {
        r.checked.push_back("SOURCE " + source_for_display(c.SOURCE) +
                            ": a live stream, not opened by the check");
        return;
    }
    const std::string label = "SOURCE " + source_for_display(c.SOURCE);
    std::string why;
    {
        // The decoder's back end reports through the same streams.
        ConsoleCatch console;
        why = file_source_unusable(c.SOURCE);
    }
    if (!why.empty()) {
        r.errors.push_back(label + ": cannot open video file: " + why);
        return;
    }
    if (is_gst_source(c.SOURCE)) {
        r.checked.push_back(label + ": the GStreamer pipeline starts and gives frames");
        return;
    }
    struct stat st {};
    const bool regular = ::stat(c.SOURCE.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    r.checked.push_back(label + (regular ? ": readable, the decoder opens it"
                                         : ": readable (not a regular file: not opened twice)"));
}

// MQTT over TLS reads its CA certificate at every connection.
void check_ca_file(const AppConfig& c, PathCheckReport& r) {
    if (c.MQTT_HOST.empty() || c.MQTT_CA_FILE.empty()) return;
    const std::string label = "MQTT_CA_FILE " + c.MQTT_CA_FILE;
    const std::string why = file_to_read_problem(c.MQTT_CA_FILE);
    if (why.empty())
        r.checked.push_back(label + ": readable");
    else
        r.errors.push_back(label + ": " + why);
}

// One connection to the broker, as the service would make it. Not reaching
// it, or being refused, is a warning: the service counts without a broker
// and keeps its batch events in the outbox until one takes them, so a broker
// that is down must not keep a line from counting.
void check_broker(const AppConfig& c, PathCheckReport& r) {
    if (c.MQTT_HOST.empty()) return;
    // A CA file that cannot be read is already an error of its own.
    if (!c.MQTT_CA_FILE.empty() && !file_to_read_problem(c.MQTT_CA_FILE).empty()) return;
    const MqttProbe probe = probe_mqtt_broker(mqtt_settings_from(c), std::chrono::seconds(5));
    if (probe.accepted)
        r.checked.push_back("MQTT_HOST " + probe.text);
    else
        r.warnings.push_back("MQTT_HOST " + probe.text +
                             ": the service starts, and keeps its batch events until the "
                             "broker takes them");
}

// A folder the service writes into, with the keys that lead to it.
struct FolderUse {
    std::string folder;
    std::vector<std::string> keys;
    // Made at start when missing; the others are written only if they exist.
    bool created_at_start = true;
};

// "a/b/" and "a/b" are one folder; a file without a folder lies in ".".
std::string folder_text(const std::string& path) {
    std::string f = path;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    return f.empty() ? "." : f;
}

std::string folder_of(const std::string& file) {
    return folder_text(std::filesystem::path(file).parent_path().string());
}

void add_use(std::vector<FolderUse>& uses, const std::string& folder, const std::string& key,
             bool created_at_start = true) {
    const std::string f = folder_text(folder);
    for (FolderUse& u : uses) {
        if (u.folder != f) continue;
        u.keys.push_back(key);
        u.created_at_start = u.created_at_start || created_at_start;
        return;
    }
    uses.push_back({f, {key}, created_at_start});
}

std::vector<FolderUse> folders_written(const AppConfig& c) {
    std::vector<FolderUse> uses;
    add_use(uses, c.OUTPUT_DIR, "OUTPUT_DIR");
    add_use(uses, folder_of(c.DB_PATH), "DB_PATH");
    add_use(uses, folder_of(c.STATE_FILE), "STATE_FILE");
    if (c.EXPORT_CSV) add_use(uses, folder_of(c.CROSS_CSV), "CROSS_CSV");
    add_use(uses, c.SHM_DIR, "SHM_DIR");
    // Made at every start, whether the frame is exported or not: a folder
    // that cannot be made stops the start either way.
    add_use(uses, folder_of(c.LIVE_STREAM_FRAME_PATH), "LIVE_STREAM_FRAME_PATH");
    if (c.RECORD_VIDEO) {
        add_use(uses, c.SHM_DIR, "recordings (pending)");
        add_use(uses, c.OUTPUT_DIR, "recordings (day folders)");
    }
    // The metrics writer makes no folder: it skips a write it cannot do.
    if (!c.METRICS_FILE.empty()) add_use(uses, folder_of(c.METRICS_FILE), "METRICS_FILE", false);
    // A folder that lies on the way to one made at start is made with it.
    for (FolderUse& u : uses) {
        if (u.created_at_start) continue;
        const std::string below = u.folder == "/" ? "/" : u.folder + "/";
        for (const FolderUse& other : uses)
            if (other.created_at_start && other.folder.compare(0, below.size(), below) == 0)
                u.created_at_start = true;
    }
    return uses;
}

std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : ", ") + w;
    return s;
}

void check_folder(const FolderUse& use, PathCheckReport& r) {
    const std::string label = joined(use.keys) + " folder " + use.folder;
    struct stat st {};
    if (::stat(use.folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            r.errors.push_back(label + ": is not a directory");
        else if (::access(use.folder.c_str(), W_OK | X_OK) != 0)
            r.errors.push_back(label + ": not writable: " + errno_text(errno));
        else
            r.checked.push_back(label + ": writable");
        return;
    }
    if (errno != ENOENT && errno != ENOTDIR) {
        r.errors.push_back(label + ": cannot be reached: " + errno_text(errno));
        return;
    }
    // Missing: whether it can be made depends on the nearest folder that is
    // there (a path under a regular file, e.g. /etc/hostname/x, never can).
    std::filesystem::path ancestor(use.folder);
    for (;;) {
        std::filesystem::path up = ancestor.parent_path();
        if (up.empty()) up = ".";
        if (up == ancestor) break;
        ancestor = up;
        if (::stat(ancestor.c_str(), &st) == 0) break;
        if (errno != ENOENT && errno != ENOTDIR) {
            r.errors.push_back(label + ": cannot be reached: " + ancestor.string() + ": " +
                               errno_text(errno));
            return;
        }
    }
    std::string problem;
    if (::stat(ancestor.c_str(), &st) != 0)
        problem = ancestor.string() + ": " + errno_text(errno);
    else if (!S_ISDIR(st.st_mode))
        problem = ancestor.string() + " is not a directory";
    else if (::access(ancestor.c_str(), W_OK | X_OK) != 0)
        problem = ancestor.string() + " is not writable: " + errno_text(errno);
    if (!use.created_at_start) {
        r.warnings.push_back(label +
                             ": does not exist, and the service does not create it: "
                             "nothing is written there until it does");
        return;
    }
    if (!problem.empty())
        r.errors.push_back(label + ": does not exist and cannot be created: " + problem);
    else
        r.checked.push_back(label + ": will be created (in " + ancestor.string() + ")");
}

// The database is opened for writing at start: it must be a file SQLite can
// use. Only its header is read, so that the check leaves no journal behind.
void check_database(const std::string& path, PathCheckReport& r) {
    const std::string label = "DB_PATH " + path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) r.checked.push_back(label + ": not there yet, created at start");
        return;  // an unreachable path is said with its folder
    }
    if (S_ISDIR(st.st_mode)) {
        r.errors.push_back(label + ": is a directory, not a database");
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        r.errors.push_back(label + ": is not a regular file");
        return;
    }
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
        r.errors.push_back(label + ": not writable: " + errno_text(errno));
        return;
    }
    if (st.st_size == 0) {
        // SQLite sets up an empty file as a new database.
        r.checked.push_back(label + ": empty, set up at start");
        return;
    }
    static const char kHeader[16] = "SQLite format 3";  // with its NUL: 16 bytes
    char head[16] = {};
    ssize_t got = -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        got = ::read(fd, head, sizeof head);
        ::close(fd);
    }
    if (got < 0) {
        r.errors.push_back(label + ": cannot be read: " + errno_text(errno));
    } else if (got != static_cast<ssize_t>(sizeof head) ||
               std::memcmp(head, kHeader, sizeof head) != 0) {
        r.errors.push_back(label + ": is not an SQLite database (its first bytes are not \"" +
                           std::string(kHeader) + "\")");
    } else {
        r.checked.push_back(label + ": an SQLite database, writable");
    }
}

// A file the service reads and rewrites, or appends to, when it is there.
void check_existing_file(const char* key, const std::string& path, const char* use,
                         PathCheckReport& r) {
    const std::string label = std::string(key) + " " + path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;  // made at start in its checked folder
    if (S_ISDIR(st.st_mode))
        r.errors.push_back(label + ": is a directory, not a file");
    else if (!S_ISREG(st.st_mode))
        r.errors.push_back(label + ": is not a regular file");
    else if (::access(path.c_str(), R_OK | W_OK) != 0)
        r.errors.push_back(label + ": not writable: " + errno_text(errno));
    else
        r.checked.push_back(label + ": exists, " + use);
}

// A file replaced whole at every write (written beside it, renamed over it):
// only a directory in its place stops that.
void check_replaced_file(const char* key, const std::string& path, PathCheckReport& r) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        r.errors.push_back(std::string(key) + " " + path +
                           ": is a directory; the file cannot be written there");
}

}  // namespace

PathCheckReport check_config_paths(const AppConfig& c) {
    PathCheckReport r;
    check_model(c, r);
    check_source(c, r);
    check_ca_file(c, r);
    check_broker(c, r);
    for (const FolderUse& use : folders_written(c)) check_folder(use, r);
    check_database(c.DB_PATH, r);
    check_existing_file("STATE_FILE", c.STATE_FILE, "readable and writable (an open batch)", r);
    if (c.EXPORT_CSV) check_existing_file("CROSS_CSV", c.CROSS_CSV, "appended to", r);
    if (c.LIVE_STREAM_ENABLED)
        check_replaced_file("LIVE_STREAM_FRAME_PATH", c.LIVE_STREAM_FRAME_PATH, r);
    if (!c.METRICS_FILE.empty()) check_replaced_file("METRICS_FILE", c.METRICS_FILE, r);
    return r;
}
