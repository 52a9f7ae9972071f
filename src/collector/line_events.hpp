#pragma once
// What the collector makes of one MQTT message from a line: the topic tells
// the line (its topic prefix) and the kind, the payload the rest. Pure
// functions, callable from any thread; nothing here throws.
//
// Payloads of schema 1 and those without "schema" (boards from before the
// field, same layout) are read; a newer schema is refused rather than stored
// under a meaning it may no longer have.
#include <cstdint>
#include <string>

enum class EventKind { Status, Count, BatchOpened, BatchClosed, Other };

struct LineEvent {
    EventKind kind = EventKind::Other;
    std::string line;  // the topic prefix, e.g. "tallygate/line1"

    // Count, BatchOpened, BatchClosed
    std::string camera;
    std::string counting_date;  // YYYY-MM-DD
    int batch = 0;
    int count = 0;      // Count: the batch's count so far; BatchClosed: its final count
    std::string start;  // YYYY-MM-DDTHH:MM:SS
    std::string end;    // BatchClosed
    std::string outcome;
    std::string reason;
    bool has_health = false;
    int64_t frames_skipped = 0;
    int stream_drops = 0;
    double seconds_without_video = 0.0;
    double seconds_behind = 0.0;

    // Status: "online", "offline" or "reconnecting" (plain text, or "state"
    // of a JSON object); `status_time`, when the object carries "time", is
    // when the line said it.
    std::string status;
    std::string status_time;
};

// Kind and line of `topic`; Other for topics the collector does not read.
EventKind kind_of_topic(const std::string& topic, std::string* line = nullptr);

// False, with `why` set, when the payload cannot be read as its kind says:
// not JSON, a field missing or of the wrong type, a date or time not written
// as the boards write them, a batch number below 1, an unknown outcome, a
// schema the collector does not know.
bool parse_line_event(const std::string& topic, const std::string& payload, LineEvent& out,
                      std::string& why);

// "YYYY-MM-DD" naming a real calendar day.
bool is_counting_date(const std::string& text);

// What the collector believes of an event beyond its shape. Nothing in a
// payload says where it came from: the topic does, and the broker's access
// list lets a board publish only under its own line's level (see README).
struct EventLimits {
    // The topic level that names the line: the subscription filter's first
    // wildcard level (1 for "tallygate/+/#"); line_level_of_filter().
    int line_level = 1;
    // Counting dates further than this from the collector's own counting day
    // are refused: an outbox may bring back weeks-old batches, never years.
    int days_old = 62;
    int days_ahead = 1;
};

// Upper bounds no real line reaches; above them a value is a forgery or a
// fault, and one such batch would outweigh a plant's year.
constexpr int kMaxBatchCount = 1000000;
constexpr int kMaxBatchNumber = 100000;
constexpr size_t kMaxNameBytes = 64;    // camera, line level
constexpr size_t kMaxReasonBytes = 64;  // a closing's reason
constexpr double kMaxHealthSeconds = 7 * 86400.0;
constexpr int64_t kMaxFramesSkipped = 1000000000000LL;

int line_level_of_filter(const std::string& filter);

enum class Verdict { Accepted, WrongLine, Invalid };

// Whether `event` (as parse_line_event read it) may be stored: WrongLine
// when its topic is not a line's under `limits.line_level`, or its payload
// names a camera other than that line; Invalid, with `why`, when a value is
// out of bounds: counts and batch numbers, an end before its start, dates
// outside the window around `today` (the collector's counting day,
// YYYY-MM-DD), times far from their counting day, texts that are too long,
// not UTF-8 or hold control characters (NUL among them: refused, never cut).
// Pure: the clock comes in as `today`.
Verdict check_line_event(const LineEvent& event, const EventLimits& limits,
                         const std::string& today, std::string& why);

// Outcomes that put the batch's count into the day's total: stored, and
// pending (closed, the board stores it as soon as its database lets it).
bool outcome_counts(const std::string& outcome);
