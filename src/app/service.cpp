#include "app/service.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "app/config_check.hpp"
#include "app/startup.hpp"
#include "batch/batch_store.hpp"
#include "batch/batch_time.hpp"
#include "config/app_config.hpp"
#include "http/page_access.hpp"
#include "log/log.hpp"
#include "pipeline/operator_view.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/video_source.hpp"
#include "record/record_rules.hpp"

namespace {

bool path_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Creates `dir` with its missing parents; reports and returns false when it
// cannot, so the service stops before it relies on the directory.
bool ensure_directory(const std::string& dir) {
    if (dir.empty()) return true;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec && std::filesystem::is_directory(dir, ec)) return true;
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    tglog::fail("cannot create directory " + dir + ": " + ec.message());
    return false;
}

bool create_working_directories() {
    const std::string live_parent =
        std::filesystem::path(g_config.LIVE_STREAM_FRAME_PATH).parent_path().string();
    return ensure_directory(g_config.OUTPUT_DIR) && ensure_directory(g_config.SHM_DIR) &&
           ensure_directory(live_parent);
}

// Markers left by an earlier run; returns whether ".reset" was present.
bool handle_leftover_control_files() {
    bool reset_at_start = false;
    const std::string reset_marker = g_config.SHM_DIR + "/.reset";
    if (path_exists(reset_marker)) {
        tglog::info(".reset detected \xE2\x80\x94 clearing state", "RESET");
        reset_at_start = true;
        std::remove(g_config.LIVE_STREAM_FRAME_PATH.c_str());
        std::remove(reset_marker.c_str());
    }
    // A ".continue" from an earlier run must not release this run's pause.
    std::remove((g_config.SHM_DIR + "/.continue").c_str());
    return reset_at_start;
}

// A recording counted on a camera's configuration (`--source clip.mp4` on the
// line's own file) is a test or a rehearsal: its batches go under the camera's
// name with "-file" appended, into state and crossing files of their own, so
// they are never mixed with the line's and never touch its open batch.
// `--as-camera` stores them as the camera's own.
void keep_file_run_apart() {
    const auto beside = [](const std::string& path) {
        const std::filesystem::path p(path);
        return (p.parent_path() / (p.stem().string() + "-file" + p.extension().string())).string();
    };
    g_config.CAMERA_NAME += "-file";
    g_config.STATE_FILE = beside(g_config.STATE_FILE);
    g_config.CROSS_CSV = beside(g_config.CROSS_CSV);
    tglog::say("[INFO] A file on a camera's configuration: its batches are stored as camera " +
               g_config.CAMERA_NAME + " (state " + g_config.STATE_FILE + ", crossing log " +
               g_config.CROSS_CSV + "); --as-camera stores them as the camera's own");
}

// A file-source run starts without the open batch of an earlier file run,
// unless a live instance shares the state file. Returns false when another
// running store holds the state file: two stores on one file would corrupt
// each other's batches, and clearing it would take the other's open batch.
bool decide_state_file() {
    if (state_file_in_use(g_config.STATE_FILE)) {
        tglog::fail("STATE_FILE " + g_config.STATE_FILE +
                    " is in use by another running tallygate; give this run its own "
                    "OUTPUT_DIR or STATE_FILE");
        return false;
    }
    if (is_live) return true;
    // Tests point the scan at a process table of their own.
    if (live_instance_running(g_config.STATE_FILE, get_env("TALLYGATE_PROC_ROOT", "/proc"))) {
        tglog::say("[INFO] Live instance active \xE2\x80\x94 keeping STATE_FILE " +
                   g_config.STATE_FILE);
        return true;
    }
    // Batches an earlier run closed but could not store are not an open
    // batch: they stay, to be stored by this run. A camera's open batch holds
    // acknowledged counts: it is set aside whole, never deleted.
    std::string kept_as;
    size_t pending = 0;
    try {
        pending = clear_file_run_state(
            g_config.STATE_FILE, format_local_time(std::time(nullptr), "%Y%m%d-%H%M%S"), kept_as);
    } catch (const std::exception& e) {
        tglog::fail(e.what());
        return false;
    }
    if (!kept_as.empty())
        tglog::say("[INFO] File source \xE2\x80\x94 the open batch of a camera's run in " +
                   g_config.STATE_FILE + " is kept as " + kept_as +
                   " (a live start on that file resumes it once moved back)");
    std::string cleared =
        "[INFO] File source \xE2\x80\x94 cleared STATE_FILE " + g_config.STATE_FILE;
    if (pending > 0)
        cleared += " (kept " + std::to_string(pending) + " closed batches still to be stored)";
    tglog::say(cleared);
    return true;
}

// A value that cannot be read leaves its key at the default; the keys read
// are judged too, so one typo does not hide the next mistake.
void report_every_bad_key(const ConfigError& e) {
    for (const auto& line : e.lines()) tglog::fail(line);
    ConfigReport report = validate_config(g_config);
    for (const auto& line : operator_view_problems(g_config, report.errors))
        report.errors.push_back(line);
    for (const auto& line : report.errors) tglog::fail(line);
}

// Loads and judges the configuration the way a run does, then the files and
// folders it names (check_config_paths), without creating anything. A file
// that is not read is an error here, though a run goes on without it:
// checking a file nobody reads would pass every time.
int check_config(const char* path, bool strict) {
    bool failed = false;
    try {
        for (const auto& w : g_config.load_from_env(path)) {
            tglog::fail(w);
            failed = true;
        }
    } catch (const ConfigError& e) {
        report_every_bad_key(e);
        return 1;
    }
    ConfigReport report = validate_config(g_config);
    for (const auto& line : operator_view_problems(g_config, report.errors))
        report.errors.push_back(line);
    // --strict (the service unit's check): a typo in a key name is an error.
    for (const auto& line : unknown_keys_in_file(effective_config_file(path)))
        (strict ? report.errors : report.warnings).push_back(line);
    for (const auto& line : operator_view_cautions(g_config)) report.warnings.push_back(line);
    for (const auto& line : report.errors) tglog::fail(line);
    for (const auto& line : report.warnings) tglog::caution(line);
    if (g_config.PAUSE_ON_FIRST_FRAME && is_live_source(g_config.SOURCE))
        tglog::caution("PAUSE_ON_FIRST_FRAME ignored (source is live, not a file)");
    if (failed || !report.errors.empty()) return 1;
    // Only a record whose values pass: the model is loaded with them.
    const PathCheckReport paths = check_config_paths(g_config);
    for (const auto& line : paths.errors) tglog::fail(line);
    for (const auto& line : paths.warnings) tglog::caution(line);
    if (!paths.errors.empty()) return 1;

    const std::string file = effective_config_file(path);
    std::cout << "# Effective settings of " << file << std::endl;
    // Where they came from, as comments: the output stays a file a run can read.
    for (const auto& line : config_origin_lines(g_config, file))
        std::cout << "# " << line << std::endl;
    // RECORD_SHM_DIR and SHM_DIR fill one setting: it is shown once, under
    // the key read last, which is the one that wins.
    const auto& keys = config_keys();
    for (auto k = keys.begin(); k != keys.end(); ++k) {
        const bool read_again =
            k->text_member && std::any_of(k + 1, keys.end(), [&](const ConfigKey& later) {
                return later.text_member == k->text_member;
            });
        if (read_again) continue;
        std::string value = config_value_text(g_config, *k);
        // The check is run by people and pasted into tickets: a secret is
        // only said to be there.
        if (std::string(k->key) == "MQTT_PASSWORD" && !value.empty()) value = "(set, hidden)";
        if (std::string(k->key) == "SOURCE") value = source_for_display(value);
        // What the encoder will be given, not the "use the default" marker.
        if (is_x264_element(g_config.RECORD_ENCODER)) {
            if (std::string(k->key) == "RECORD_CRF" && g_config.RECORD_CRF <= 0)
                value = std::to_string(kDefaultCrf);
            if (std::string(k->key) == "RECORD_PRESET" && value.empty()) value = kDefaultPreset;
        }
        std::cout << k->key << "=" << value << std::endl;
    }
    // As comments after the settings: the output stays a file a run can read.
    for (const auto& line : paths.checked) std::cout << "# checked: " << line << std::endl;
    return 0;
}

// Test hooks, for the tests of paths no natural input brings about on demand.
TestHooks test_hooks_from_environment() {
    TestHooks hooks;
    if (const char* at = std::getenv("TALLYGATE_FAULT_AT_FRAME")) hooks.fault_at_frame = std::atol(at);
    if (const char* ms = std::getenv("TALLYGATE_TEST_FRAME_DELAY_MS"))
        hooks.frame_delay = std::chrono::milliseconds(std::atol(ms));
    return hooks;
}

}  // namespace

int run_service(int argc, const char* const* argv) {
    // Signals and command line.
    const std::string first = argc >= 2 ? argv[1] : "";
    if (first == "--version") {
        std::cout << version_line() << std::endl;
        return 0;
    }
    if (first == "--help" || first == "-h") {
        for (const auto& line : usage_lines()) std::cout << line << std::endl;
        return 0;
    }
    if (first == "--hash-password") return hash_password_command(std::cin, std::cout, std::cerr);
    if (first == "--print-example-config") {
        for (const auto& line : example_config_lines()) std::cout << line << std::endl;
        return 0;
    }
    if (first == "--check-config") {
        bool strict = false;
        const char* file = nullptr;
        for (int i = 2; i < argc; ++i) {
            if (std::string(argv[i]) == "--strict") {
                strict = true;
            } else if (!file) {
                file = argv[i];
            }
        }
        if (!file) {
            tglog::fail("--check-config requires a configuration file");
            return 1;
        }
        return check_config(file, strict);
    }

    install_signal_handlers();
    const CommandLine cl = parse_command_line(argc, argv);
    if (cl.missing_source_value) {
        tglog::fail("--source requires a value");
        return 1;
    }
    if (!cl.has_config) {
        for (const auto& line : usage_lines()) std::cout << line << std::endl;
        return 1;
    }

    // Configuration, overrides, source kind.
    try {
        for (const auto& w : g_config.load_from_env(cl.config_path.c_str()))
            tglog::caution(w);
    } catch (const ConfigError& e) {
        report_every_bad_key(e);
        return 1;
    }
    for (const auto& line : unknown_keys_in_file(effective_config_file(cl.config_path.c_str())))
        tglog::caution(line);
    if (cl.cli_pause) {
        g_config.PAUSE_ON_FIRST_FRAME = true;
        std::cout << "Pause-on-first-frame enabled by CLI" << std::endl;
    }
    const bool camera_configured = is_live_source(g_config.SOURCE);
    if (!cl.cli_source.empty()) {
        g_config.SOURCE = cl.cli_source;
        std::cout << "Source overridden by CLI: " << source_for_display(g_config.SOURCE)
                  << std::endl;
    }
    is_live = is_live_source(g_config.SOURCE);
    if (camera_configured && !is_live && !cl.as_camera) keep_file_run_apart();
    if (g_config.PAUSE_ON_FIRST_FRAME && is_live) {
        tglog::caution("--pause-on-first-frame ignored (source is live, not a file)");
        g_config.PAUSE_ON_FIRST_FRAME = false;
    }
    if (cl.realtime && is_live) {
        tglog::caution("--realtime ignored (source is live, not a file)");
    }
    // Every setting is judged before anything is created: a counter that
    // runs on a setting that cannot work counts nothing and looks healthy.
    ConfigReport report = validate_config(g_config);
    for (const auto& line : operator_view_problems(g_config, report.errors))
        report.errors.push_back(line);
    for (const auto& line : report.errors) tglog::fail(line);
    if (!report.errors.empty()) return 1;
    for (const auto& line : operator_view_cautions(g_config)) report.warnings.push_back(line);
    for (const auto& line : report.warnings) tglog::caution(line);

    // A file that cannot be counted stops the run before anything is
    // created, cleared or loaded.
    if (!is_live) {
        const std::string why = file_source_unusable(g_config.SOURCE);
        if (!why.empty()) {
            tglog::fail("cannot open video file " + g_config.SOURCE + ": " + why);
            return 1;
        }
    }

    // Banner, directories, leftovers of an earlier run.
    for (const auto& line : banner_lines(g_config)) std::cout << line << std::endl;
    for (const auto& line :
         config_origin_lines(g_config, effective_config_file(cl.config_path.c_str()), false))
        tglog::say(line);
    if (!create_working_directories()) return 1;
    const bool reset_at_start = handle_leftover_control_files();
    if (!decide_state_file()) return 1;

    // Components, connection, frame loop and exit sequence.
    PipelineSettings settings = pipeline_settings_from(g_config, is_live, cl.realtime);
    settings.hooks = test_hooks_from_environment();
    if (const char* ms = std::getenv("TALLYGATE_TEST_CAPTURE_DELAY_MS"))
        settings.source.capture_delay = std::chrono::milliseconds(std::atol(ms));
    if (const char* sec = std::getenv("TALLYGATE_TEST_CAPTURE_DELAY_SEC"))
        settings.source.capture_delay_until =
            std::chrono::steady_clock::now() + std::chrono::seconds(std::atol(sec));
    Pipeline pipeline(std::move(settings), shutdown_requested);
    return pipeline.run(reset_at_start);
}
