#include "log/log.hpp"

#include <atomic>
#include <chrono>
#include <ctime>
#include <iostream>
#include <mutex>

#include "clock/local_time.hpp"
#include "clock/run_clock.hpp"

namespace {

// One line per call, also when the batch store's or the recorder's threads
// log at once.
std::mutex log_mutex;

// The run's clock for log lines, when it is not the wall clock: set before
// the run's threads start.
std::shared_ptr<const RunClock> g_log_clock;

void write(std::ostream& out, const std::string& line) {
    std::lock_guard<std::mutex> lock(log_mutex);
    out << line << std::endl;
}

std::string stamped(const std::string& text) {
    return "[" + now_str() + "] " + text;
}

}  // namespace

void set_log_clock(std::shared_ptr<const RunClock> clock) {
    std::atomic_store(&g_log_clock, std::move(clock));
}

std::string now_str() {
    const std::shared_ptr<const RunClock> clock = std::atomic_load(&g_log_clock);
    const std::time_t t =
        clock ? std::chrono::system_clock::to_time_t(clock->wall_now()) : std::time(nullptr);
    return format_local_time(t, "%Y-%m-%d %H:%M:%S");
}

void log_line(const std::string& text) {
    write(std::cout, stamped(text));
}

void log_error_line(const std::string& text) {
    write(std::cerr, stamped(text));
}

namespace tglog {

void info(const std::string& text, const char* tag) {
    std::string line = std::string("[") + kInfo + "] ";
    if (tag) line += std::string("[") + tag + "] ";
    write(std::cout, stamped(line + text));
}

void warning(const std::string& text) {
    write(std::cerr, stamped("WARNING: " + text));
}

void error(const std::string& text) {
    write(std::cerr, stamped("ERROR: " + text));
}

void fail(const std::string& text) {
    write(std::cerr, "Error: " + text);
}

void caution(const std::string& text) {
    write(std::cerr, "Warning: " + text);
}

void say(const std::string& text) {
    write(std::cout, text);
}

void say_error(const std::string& text) {
    write(std::cerr, text);
}

}  // namespace tglog
