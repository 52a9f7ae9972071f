/*
 * Reads the command line, turns SIGINT and SIGTERM into a flag that loops poll, builds the usage
 * and banner texts, and looks for another process that works live on the same state file. That
 * search walks the numbered directories under a proc root, keeps those whose program name matches,
 * and rebuilds each one's source and state path from its arguments, environment, configuration
 * file and defaults. Paths are compared as normalised absolute text, so both sides must pass
 * through the same helper. The shutdown flag and the live flag defined here are shared with the
 * capture code, which reads both.
 */
#include "app/startup.hpp"

#include <atomic>
#include <memory>

#include "clock/run_clock.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "config/app_config.hpp"

// Atomic because the handler can set it at any moment while a loop reads it. Nothing in this file
// clears it, so a request stays in force once made.
std::atomic<bool> shutdown_requested{false};
bool is_live = false;

// The first argument is taken as the configuration path whatever it looks like, so options are
// recognised from index 2 on. An argument that matches no option is passed over, and a repeated
// source option leaves the last value in place.
CommandLine parse_command_line(int argc, const char* const* argv) {
    CommandLine cl;
    if (argc >= 2) {
        cl.has_config = true;
        cl.config_path = argv[1];
    }
    static const std::string kSourceEq = "--source=";
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--source" || arg == "-s") {
            // With "tallygate a.env -s", argc is 3 and i is 2, so i + 1 reaches argc and there is
            // no value to read. Parsing stops here and the caller learns of it through the flag.
            if (i + 1 >= argc) {
                cl.missing_source_value = true;
                return cl;
            }
            // Moving i forward keeps the value from being examined as an option on the next pass.
            cl.cli_source = argv[++i];
        } else if (arg.compare(0, kSourceEq.size(), kSourceEq) == 0) {
            // The prefix is nine characters long, so "--source=/a.mp4" yields "/a.mp4". A bare
            // "--source=" yields an empty string, which means no override.
            cl.cli_source = arg.substr(kSourceEq.size());
        } else if (arg == "--pause-on-first-frame") {
            cl.cli_pause = true;
        } else if (arg == "--realtime") {
            cl.realtime = true;
        } else if (arg == "--as-camera") {
            cl.as_camera = true;
        }
    }
    return cl;
}

void signal_handler(int) {
    shutdown_requested.store(true);
    // A fixed array lets sizeof give the length at compile time; the 1 taken off below leaves out
    // the terminating NUL.
    static const char msg[] = "\nShutdown requested \xE2\x80\x94 finishing current frame...\n";
    // One write(2): the only output that is safe inside a handler.
    ssize_t ignored = write(STDOUT_FILENO, msg, sizeof(msg) - 1);
    (void)ignored;
}

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    // Interrupted system calls that can be restarted carry on instead of failing with EINTR. A
    // shutdown is therefore noticed by polling the flag, not by a read that breaks off.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

std::vector<std::string> usage_lines() {
    return {
        "Tallygate",
        version_line(),
        "Usage: tallygate <config.env> [--source <rtsp://|http://|/path/to/file.mp4>] "
        "[--pause-on-first-frame] [--realtime] [--as-camera]",
        "  config.env  path to environment configuration file (required)",
        "  --source, -s  override video source (rtsp://, http://, or local file)",
        "  --pause-on-first-frame  for file input: show first frame, pause until .continue in "
        "SHM_DIR",
        "  --realtime  for file input: read at the file's own frame rate, as a camera delivers "
        "it",
        "  --as-camera  a file given with --source on a camera's configuration is stored as "
        "that camera's (default: apart, as <CAMERA_NAME>-file)",
        "Also: tallygate --check-config [--strict] <config.env>  load and check the "
        "configuration, print the effective settings, start nothing (--strict: unknown keys "
        "are errors)",
        "      tallygate --print-example-config  every key with its default and help",
        "      tallygate --hash-password  a password read from standard input as a hash for "
        "HTTP_USERS_FILE",
        "      tallygate --version  the version line: commit, build time, NPU back end",
    };
}

namespace {
template <typename... Parts>
std::string concat(const Parts&... parts) {
    // The fold writes the parts from left to right in the stream's default format, so a
    // floating-point value shows at most six significant digits.
    std::ostringstream os;
    (os << ... << parts);
    return os.str();
}
}  // namespace

std::vector<std::string> banner_lines(const AppConfig& c) {
    return {
        "Starting Tallygate",
        version_line(),
        "Camera: " + c.CAMERA_NAME,
        "Source: " + source_for_display(c.SOURCE),
        concat("Model: ", c.MODEL_PATH, " | imgsz=", c.IMGSZ, " | core_mask=", c.CORE_MASK),
        "DB: " + c.DB_PATH,
        "State: " + c.STATE_FILE,
        concat("ByteTrack Index 0: high_thresh=", c.TRACK_HIGH_THRESH_0,
               " low_thresh=", c.TRACK_LOW_THRESH_0, " match_thresh=", c.TRACK_MATCH_THRESH_0,
               " buffer=", c.TRACK_BUFFER_0, " min_hits=", c.TRACK_MIN_HITS_0),
        concat("ByteTrack Index 1: high_thresh=", c.TRACK_HIGH_THRESH_1,
               " low_thresh=", c.TRACK_LOW_THRESH_1, " match_thresh=", c.TRACK_MATCH_THRESH_1,
               " buffer=", c.TRACK_BUFFER_1, " min_hits=", c.TRACK_MIN_HITS_1),
        "SHM_DIR: " + c.SHM_DIR,
    };
}

namespace {

bool is_stream_url(const std::string& s) {
    return is_live_source(s);
}

// The kernel separates arguments with NUL bytes. Empty ones are dropped, so an index into the
// result counts non-empty arguments only. A process that has gone or cannot be read gives an empty
// list, which the scan skips.
std::vector<std::string> read_cmdline(const std::string& pid_dir) {
    std::ifstream in(pid_dir + "/cmdline", std::ios::binary);
    std::vector<std::string> pieces;
    if (!in) return pieces;
    std::string piece;
    while (std::getline(in, piece, '\0'))
        if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

// KEY=value pairs of a configuration file, read the way our own loader reads
// them (trimmed line and key, one pair of double quotes removed, the last
// assignment of a key wins).
std::map<std::string, std::string> read_config_values(std::ifstream& in) {
    std::map<std::string, std::string> values;
    std::string line, key, value;
    while (std::getline(in, line))
        if (parse_env_line(line, key, value)) values[key] = value;
    return values;
}

std::map<std::string, std::string> read_environ(const std::string& pid_dir) {
    std::map<std::string, std::string> values;
    std::ifstream in(pid_dir + "/environ", std::ios::binary);
    std::string entry;
    while (std::getline(in, entry, '\0')) {
        // Splitting at the first equals sign keeps later ones in the value: "A=b=c" becomes key
        // "A" with value "b=c".
        const auto eq = entry.find('=');
        if (eq != std::string::npos) values[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return values;
}

std::filesystem::path normal_path(const std::filesystem::path& base, const std::string& path) {
    const std::filesystem::path p(path);
    // Works on the text alone: base "/srv/a" with "../b/s.json" gives "/srv/b/s.json". The file
    // need not exist, and symbolic links are not resolved.
    return (p.is_absolute() ? p : base / p).lexically_normal();
}

// What another process of this service works on: whether its source is live
// and which state file it uses, from its arguments, its configuration file
// (relative to its own working directory), its environment and the defaults,
// in the order its loader applies them.
struct InstanceView {
    bool live = false;
    std::filesystem::path state_file;
};

InstanceView inspect_instance(const std::string& pid_dir, const std::vector<std::string>& args) {
    InstanceView view;
    std::error_code ec;
    // The error_code form keeps a vanished process or a refused link from throwing; cwd is then
    // empty and a relative state path stays relative.
    const std::filesystem::path cwd = std::filesystem::read_symlink(pid_dir + "/cwd", ec);

    std::map<std::string, std::string> file_values;
    const std::string config = args.size() > 1 ? args[1] : "";
    // The first argument counts as a configuration file only if it is neither an option nor a live
    // source.
    if (!config.empty() && config[0] != '-' && !is_live_source(config)) {
        std::ifstream in;
        // A relative name is opened through the other process's own cwd link, since it means
        // nothing in our directory. The plain name is tried only if that fails or the path is
        // absolute.
        if (config[0] != '/') in.open(pid_dir + "/cwd/" + config);
        if (!in.is_open()) in.open(config);
        if (in.is_open()) file_values = read_config_values(in);
    }
    const auto environ_values = read_environ(pid_dir);
    // The environment it started with wins over its file, as in its loader.
    const auto value = [&](const std::string& key) -> std::string {
        // A variable that is present but empty still ends the lookup, so the file's value is not
        // consulted.
        auto e = environ_values.find(key);
        if (e != environ_values.end()) return e->second;
        auto f = file_values.find(key);
        return f != file_values.end() ? f->second : "";
    };

    for (const auto& a : args)
        if (is_stream_url(a)) view.live = true;
    if (is_stream_url(value("SOURCE"))) view.live = true;

    std::string state = value("STATE_FILE");
    // Without a state file the path follows from the output directory: "/data" gives
    // "/data/current_batch.json". The built-in default directory is used when that is empty too.
    if (state.empty()) {
        std::string out = value("OUTPUT_DIR");
        if (out.empty()) out = AppConfig{}.OUTPUT_DIR;
        state = out + "/current_batch.json";
    }
    view.state_file = normal_path(cwd, state);
    return view;
}

}  // namespace

// Stops at the first match. A proc root that cannot be opened yields false, the same answer as
// finding no other instance.
bool live_instance_running(const std::string& state_file, const std::string& proc_root) {
    std::error_code ec;
    const std::filesystem::path ours = normal_path(std::filesystem::current_path(ec), state_file);
    DIR* dir = opendir(proc_root.c_str());
    if (!dir) return false;
    const long self = static_cast<long>(getpid());
    bool found = false;
    while (!found) {
        const dirent* entry = readdir(dir);
        if (!entry) break;
        const std::string name = entry->d_name;
        // Process directories are named by their number, so other entries are passed over. The
        // cast matters because isdigit is undefined for negative char values.
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        // Without this, a live process would find itself and report a second instance.
        if (std::strtol(name.c_str(), nullptr, 10) == self) continue;
        const std::string pid_dir = proc_root + "/" + name;
        const auto args = read_cmdline(pid_dir);
        if (args.empty()) continue;
        // Only the last path component is compared, so "/opt/bin/tallygate" and a plain
        // "tallygate" both match.
        const auto slash = args[0].find_last_of("/\\");
        const std::string exe = slash == std::string::npos ? args[0] : args[0].substr(slash + 1);
        if (exe != "tallygate") continue;
        const InstanceView view = inspect_instance(pid_dir, args);
        // Both conditions must hold: a process that plays a file does not count, even with the
        // same state path.
        found = view.live && view.state_file == ours;
    }
    closedir(dir);
    return found;
}
