#pragma once
// Process-wide pieces of start-up: the command line, the shutdown flag set by
// SIGINT/SIGTERM, the source kind, the log time text and the scan for another
// live instance. Everything here runs on the main thread except the handler.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "log/log.hpp"

extern std::atomic<bool> shutdown_requested;
// Decided once after the command-line overrides; never re-evaluated.
extern bool is_live;

struct CommandLine {
    bool has_config = false;  // false: print the usage text
    std::string config_path;
    std::string cli_source;  // empty: the source is not overridden
    bool cli_pause = false;
    bool realtime = false;  // "--realtime": pace a file at its own frame rate
    bool missing_source_value = false;  // "--source"/"-s" was the last argument
    // "--as-camera": a file counted on a camera's configuration is stored as
    // the camera's own, not apart.
    bool as_camera = false;
};

CommandLine parse_command_line(int argc, const char* const* argv);

void signal_handler(int sig);
void install_signal_handlers();


std::string version_line();
std::vector<std::string> usage_lines();
// Banner, version line and the effective settings of `config`.
struct AppConfig;
std::vector<std::string> banner_lines(const AppConfig& config);

// Whether another process of this service works on a live source with the
// same state file, judged from the argument lists, working directories and
// environments under `proc_root` and the configuration files they name.
bool live_instance_running(const std::string& state_file, const std::string& proc_root = "/proc");
