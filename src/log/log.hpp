#pragma once
// The service's one way to write a log line. Lines keep the formats log
// readers and the journal's users already know:
//   info    -> standard output, "[<time>] <tags> <text>"
//   warning -> standard error,  "[<time>] WARNING: <text>"
//   error   -> standard error,  "[<time>] ERROR: <text>"
// and the untimed forms kept from the start-up output: `say()` (standard
// output, as is), `say_error()` (standard error, as is), `caution()` ("Warning: <text>" on standard error) and
// `fail()` ("Error: <text>" on standard error), which ends a start that
// cannot go on.
//
// Owns the time source of the lines. The time is the local wall clock, or,
// once set_log_clock() named one, that clock's (a file run logs on the video
// time its batches are stored with). Every function is safe from any thread;
// one call writes one whole line.
#include <memory>
#include <string>

class RunClock;

namespace tglog {

// Tags as written in brackets after the time, in this order: "[INFO] [RESET]".
inline constexpr const char* kInfo = "INFO";

// "[<time>] [INFO] <text>" on standard output; `tag`, when given, follows as "[TAG]".
void info(const std::string& text, const char* tag = nullptr);
// "[<time>] WARNING: <text>" on standard error.
void warning(const std::string& text);
// "[<time>] ERROR: <text>" on standard error.
void error(const std::string& text);
// "Error: <text>" on standard error, untimed: a start-up refusal.
void fail(const std::string& text);
// "Warning: <text>" on standard error, untimed: a start-up warning.
void caution(const std::string& text);
// `text` on standard output as it is, untimed: start-up and summary output.
void say(const std::string& text);
// `text` on standard error as it is, untimed: what a component found wrong
// while it was being set up (a model it could not load), before the line
// that ends or refuses the start.
void say_error(const std::string& text);

}  // namespace tglog

// "[<time>] <text>" on standard output: a line whose tags are its own (a count line).
void log_line(const std::string& text);
// "[<time>] <text>" on standard error.
void log_error_line(const std::string& text);

// The time of log lines as "%Y-%m-%d %H:%M:%S".
std::string now_str();
void set_log_clock(std::shared_ptr<const RunClock> clock);
