/*
 * Turns an MQTT topic and its payload into a LineEvent and then judges whether that event may be
 * accepted. Parsing takes the kind from the topic's tail and checks that the fields exist and have
 * the right form; the later check compares names with the topic and values with the limits and the
 * collector's day. The order matters, because the day arithmetic reads digits at fixed places and
 * relies on dates that parsing has accepted. A refusal comes back as a result with its reason in
 * `why`, malformed JSON included.
 */
#include "collector/line_events.hpp"

#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

using nlohmann::json;

namespace {

// Highest schema number accepted; a message may also leave the field out. The refusal text in
// parse_line_event spells this number out and has to change with it.
constexpr int kNewestSchema = 1;

bool ends_with(const std::string& s, const std::string& tail) {
    // Strictly longer, so a bare "/count" with nothing before it does not match and a line prefix
    // is never empty.
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Does not check the length: callers make sure that from + n lies within the string.
bool digits(const std::string& s, size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// stoi throws on text that does not start as a number, so the digits must have been checked
// before.
int number_at(const std::string& s, size_t from, size_t n) {
    return std::stoi(s.substr(from, n));
}

bool is_date(const std::string& s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    if (!digits(s, 0, 4) || !digits(s, 5, 2) || !digits(s, 8, 2)) return false;
    const int y = number_at(s, 0, 4), m = number_at(s, 5, 2), d = number_at(s, 8, 2);
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it indexes the table. February has 29 days there, and the leap
    // rule below takes the last one away: 2023-02-29 and 1900-02-29 fail, 2000-02-29 passes.
    if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return !(m == 2 && d == 29 && !leap);
}

// Exactly 19 characters, with no zone and no fraction. The fixed width with leading zeros lets two
// stamps be compared in time order as plain strings.
bool is_stamp(const std::string& s) {
    if (s.size() != 19 || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
    if (!is_date(s.substr(0, 10))) return false;
    if (!digits(s, 11, 2) || !digits(s, 14, 2) || !digits(s, 17, 2)) return false;
    return number_at(s, 11, 2) < 24 && number_at(s, 14, 2) < 60 && number_at(s, 17, 2) < 60;
}

// Field readers: false, with `why`, when the field is missing or not of the type.
struct Reader {
    // Both are references, so the JSON value and the reason string must outlive the Reader.
    const json& j;
    std::string& why;

    bool text(const char* key, std::string& out) {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return fail(key, "a text");
        out = it->get<std::string>();
        return true;
    }
    bool whole(const char* key, int64_t low, int64_t high, int64_t& out) {
        const auto it = j.find(key);
        // A number written as 3.0 is a float to the JSON library and is refused.
        if (it == j.end() || !it->is_number_integer()) return fail(key, "a whole number");
        out = it->get<int64_t>();
        // `out` is already written when the range fails, so a refused event must not be used. An
        // unsigned value too big for int64_t turns negative in the conversion and fails here, as
        // no caller passes a `low` below zero.
        if (out < low || out > high) return fail(key, "in range");
        return true;
    }
    // Reads through the 64-bit overload and narrows afterwards; `high` must therefore fit an int,
    // as INT32_MAX does.
    bool whole(const char* key, int64_t low, int64_t high, int& out) {
        int64_t v = 0;
        if (!whole(key, low, high, v)) return false;
        out = static_cast<int>(v);
        return true;
    }
    bool real(const char* key, double& out) {
        const auto it = j.find(key);
        // Whole numbers pass too: 3 is read as 3.0.
        if (it == j.end() || !it->is_number() || it->get<double>() < 0)
            return fail(key, "a number >= 0");
        out = it->get<double>();
        return true;
    }
    bool date(const char* key, std::string& out) {
        return text(key, out) && (is_date(out) || fail(key, "a date YYYY-MM-DD"));
    }
    bool stamp(const char* key, std::string& out) {
        return text(key, out) && (is_stamp(out) || fail(key, "a time YYYY-MM-DDTHH:MM:SS"));
    }
    bool fail(const char* key, const char* what) {
        // `what` finishes the sentence, as in "count" is not in range.
        why = std::string("\"") + key + "\" is not " + what;
        return false;
    }
};

bool known_status(const std::string& s) {
    return s == "online" || s == "offline" || s == "reconnecting";
}

bool parse_status(const std::string& payload, LineEvent& out, std::string& why) {
    // The bare word comes first because online without quotes is not valid JSON and would be
    // refused by the parser.
    if (known_status(payload)) {
        out.status = payload;
        return true;
    }
    // The last argument turns exceptions off. Malformed text then yields a discarded value, which
    // is not an object, so the one test below covers both cases.
    const json j = json::parse(payload, nullptr, false);
    if (!j.is_object()) {
        why = "status is neither online, offline, reconnecting nor a JSON object";
        return false;
    }
    Reader r{j, why};
    int64_t schema = 0;
    if (j.contains("schema") && !r.whole("schema", 1, kNewestSchema, schema)) return false;
    if (!r.text("state", out.status)) return false;
    if (!known_status(out.status)) {
        why = "status state \"" + out.status + "\" is not online, offline or reconnecting";
        return false;
    }
    // Without a time status_time stays empty, and the later bounds check passes over it.
    if (j.contains("time") && !r.stamp("time", out.status_time)) return false;
    return true;
}

}  // namespace

EventKind kind_of_topic(const std::string& topic, std::string* line) {
    static const struct {
        const char* tail;
        EventKind kind;
    } kTails[] = {{"/status", EventKind::Status},
                  {"/count", EventKind::Count},
                  {"/batch/opened", EventKind::BatchOpened},
                  {"/batch/closed", EventKind::BatchClosed}};
    for (const auto& t : kTails) {
        if (ends_with(topic, t.tail)) {
            // "tallygate/l1/batch/closed" gives "tallygate/l1". The prefix may still have several
            // levels; check_line_event takes it apart. No tail ends in another, so the table's
            // order does not matter.
            if (line) *line = topic.substr(0, topic.size() - std::string(t.tail).size());
            return t.kind;
        }
    }
    return EventKind::Other;
}

bool is_counting_date(const std::string& text) {
    return is_date(text);
}

// The other two outcomes that parsing accepts, discarded and kept, give false.
bool outcome_counts(const std::string& outcome) {
    return outcome == "stored" || outcome == "pending";
}

bool parse_line_event(const std::string& topic, const std::string& payload, LineEvent& out,
                      std::string& why) {
    // Clears what a reused event held before. Fields a kind does not carry stay at their defaults,
    // and the later check skips an empty start or end.
    out = LineEvent{};
    out.kind = kind_of_topic(topic, &out.line);
    if (out.kind == EventKind::Other) {
        why = "not a topic of a line";
        return false;
    }
    if (out.kind == EventKind::Status) return parse_status(payload, out, why);

    const json j = json::parse(payload, nullptr, false);
    if (!j.is_object()) {
        why = "payload is not a JSON object";
        return false;
    }
    Reader r{j, why};
    int64_t schema = 0;
    if (j.contains("schema") && !r.whole("schema", 1, kNewestSchema, schema)) {
        why += " (a schema this collector knows: 1)";
        return false;
    }
    // Evaluation stops at the first failure, so `why` names the first bad field in this order.
    if (!r.text("camera", out.camera) || !r.date("counting_date", out.counting_date) ||
        !r.whole("batch", 1, INT32_MAX, out.batch))
        return false;
    if (out.camera.empty()) return r.fail("camera", "a name");
    switch (out.kind) {
        case EventKind::Count:
            return r.whole("count", 0, INT32_MAX, out.count);
        case EventKind::BatchOpened:
            return r.stamp("start", out.start);
        case EventKind::BatchClosed: {
            if (!r.whole("count", 0, INT32_MAX, out.count) || !r.stamp("start", out.start) ||
                !r.stamp("end", out.end) || !r.text("outcome", out.outcome) ||
                !r.text("reason", out.reason))
                return false;
            if (out.outcome != "stored" && out.outcome != "pending" && out.outcome != "discarded" &&
                out.outcome != "kept")
                return r.fail("outcome", "stored, pending, discarded or kept");
            // Health may be absent, but once present it must be complete: one missing or bad
            // figure refuses the whole event. has_health is set last, after all four were read.
            const auto h = j.find("health");
            if (h != j.end()) {
                if (!h->is_object()) return r.fail("health", "an object");
                Reader hr{*h, why};
                if (!hr.whole("frames_skipped", 0, INT64_MAX, out.frames_skipped) ||
                    !hr.whole("stream_drops", 0, INT32_MAX, out.stream_drops) ||
                    !hr.real("seconds_without_video", out.seconds_without_video) ||
                    !hr.real("seconds_behind", out.seconds_behind))
                    return false;
                out.has_health = true;
            }
            return true;
        }
        // Status and Other have returned above, so no parsed kind ends up here.
        default:
            return false;
    }
}

namespace {

// Days since 1970-01-01 of a date is_date() accepted.
int64_t day_number(const std::string& date) {
    // timegm reads the fields as UTC, so no change to summer time shifts the result. Noon falls
    // well inside the day: 1970-01-02 is 129600 seconds, and 129600 / 86400 gives 1.
    std::tm tm{};
    tm.tm_year = number_at(date, 0, 4) - 1900;
    tm.tm_mon = number_at(date, 5, 2) - 1;
    tm.tm_mday = number_at(date, 8, 2);
    tm.tm_hour = 12;
    return static_cast<int64_t>(timegm(&tm)) / 86400;
}

// "" when `s` is well-formed UTF-8 of at most `max` bytes without control
// characters (C0, DEL, C1); what is wrong otherwise.
std::string text_problem(const std::string& s, size_t max) {
    if (s.size() > max) return "longer than " + std::to_string(max) + " bytes";
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == 0) return "holds a NUL character";
        if (c < 0x20 || c == 0x7f) return "holds a control character";
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The first byte tells the length. 0x80 to 0xbf are continuation bytes, and 0xc0 and 0xc1
        // could only start overlong forms, so these give 0. The size test keeps the loop below
        // from reading past the end.
        const size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        if (n == 0 || c > 0xf4 || i + n > s.size()) return "is not UTF-8";
        // The mask keeps the first byte's payload: 0x1f for two bytes, 0x0f for three, 0x07 for
        // four. The bytes c3 a9 give 3, then 3 * 64 + 41 = 233, which is U+00E9.
        uint32_t cp = c & (0x7f >> n);
        for (size_t k = 1; k < n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return "is not UTF-8";
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Refuses overlong forms, values above U+10FFFF and surrogates. Two-byte forms need no
        // minimum here, as a first byte from 0xc2 on already gives at least 0x80.
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return "is not UTF-8";
        // These characters take two bytes in UTF-8, so the single-byte tests above cannot see
        // them; the decoded value can.
        if (cp >= 0x80 && cp <= 0x9f) return "holds a control character";
        i += n;
    }
    return "";
}

// Gives one more level than there are slashes, empty ones included: "a//b" has three, and an empty
// topic has one empty level.
std::vector<std::string> levels_of(const std::string& topic) {
    std::vector<std::string> out(1);
    for (char c : topic) {
        if (c == '/')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

bool invalid(std::string& why, const std::string& what) {
    why = what;
    return false;
}

// A local time's date within [date - before, date + after] days.
bool near_day(const std::string& stamp, const std::string& date, int before, int after) {
    // Only the first ten characters count, so a plain date works as well as a full stamp. Both
    // ends of the window are included.
    const int64_t d = day_number(stamp.substr(0, 10)) - day_number(date);
    return d >= -before && d <= after;
}

bool values_in_bounds(const LineEvent& e, const EventLimits& limits, const std::string& today,
                      std::string& why) {
    // The window reaches one day further ahead than the one for counting dates: with days_ahead 1,
    // a status time may lie two days after `today`.
    if (e.kind == EventKind::Status) {
        // A status time far ahead would keep a dead line "running" for good.
        if (!e.status_time.empty() &&
            !near_day(e.status_time, today, limits.days_old, limits.days_ahead + 1))
            return invalid(why, "status time " + e.status_time + " is far from the collector's day " +
                                    today);
        return true;
    }
    // With days_old 62, days_ahead 1 and a `today` of 2024-03-10, dates from 2024-01-08 to
    // 2024-03-11 pass.
    if (!near_day(e.counting_date, today, limits.days_old, limits.days_ahead))
        return invalid(why, "counting_date " + e.counting_date + " is outside " +
                                std::to_string(limits.days_old) + " days before and " +
                                std::to_string(limits.days_ahead) +
                                " after the collector's counting day " + today);
    if (e.batch > kMaxBatchNumber)
        return invalid(why, "batch " + std::to_string(e.batch) + " is above " +
                                std::to_string(kMaxBatchNumber));
    if (e.count > kMaxBatchCount)
        return invalid(why, "count " + std::to_string(e.count) + " is above " +
                                std::to_string(kMaxBatchCount));
    // A counting day spans a cutoff to the next: its times lie on its date
    // or the one before; a day's slack on each side for a late closing.
    for (const std::string* t : {&e.start, &e.end}) {
        // A count event has neither time and an opened batch has no end, so empty ones are
        // skipped. For counting day 2024-03-10 the dates 2024-03-08 to 2024-03-11 pass.
        if (!t->empty() && !near_day(*t, e.counting_date, 2, 1))
            return invalid(why, "time " + *t + " is not near its counting day " + e.counting_date);
    }
    if (e.kind == EventKind::BatchClosed) {
        // A plain string comparison, right because both stamps have the same fixed form. Equal
        // times pass.
        if (e.end < e.start) return invalid(why, "end " + e.end + " is before start " + e.start);
        const std::string p = text_problem(e.reason, kMaxReasonBytes);
        if (!p.empty()) return invalid(why, "reason " + p);
        // The two seconds are tested as "not within" rather than "above", which also refuses NaN,
        // since every comparison with NaN is false.
        if (e.frames_skipped > kMaxFramesSkipped || e.stream_drops > kMaxBatchCount ||
            !(e.seconds_without_video <= kMaxHealthSeconds) ||
            !(e.seconds_behind <= kMaxHealthSeconds))
            return invalid(why, "a health figure is out of bounds");
    }
    return true;
}

}  // namespace

// Index, from zero, of the first wildcard level: "tallygate/+/#" gives 1. A filter without a
// wildcard gives its last level.
int line_level_of_filter(const std::string& filter) {
    const auto levels = levels_of(filter);
    for (size_t i = 0; i < levels.size(); ++i)
        if (levels[i] == "+" || levels[i] == "#") return static_cast<int>(i);
    return static_cast<int>(levels.size()) - 1;
}

// Expects an event that parse_line_event accepted and a valid date in `today`. WrongLine means
// that the topic or camera does not fit one line; Invalid means that the content is out of bounds.
// `why` matters only for these two.
Verdict check_line_event(const LineEvent& e, const EventLimits& limits, const std::string& today,
                         std::string& why) {
    // The line is the topic's level at the filter's wildcard, and the prefix
    // ends there: "tallygate/l1/x/l2/count" is not l2's, nor l1's.
    const auto levels = levels_of(e.line);
    // The sign is tested first, since the cast would turn a negative level into a huge number.
    // With line_level 1, "tallygate/l1" has the two levels required.
    if (limits.line_level < 0 || levels.size() != static_cast<size_t>(limits.line_level) + 1) {
        why = "topic prefix " + e.line + " is not one line's";
        return Verdict::WrongLine;
    }
    const std::string& line = levels.back();
    const std::string p = text_problem(line, kMaxNameBytes);
    if (line.empty() || !p.empty()) {
        why = line.empty() ? "the topic's line level is empty" : "the topic's line level " + p;
        return Verdict::WrongLine;
    }
    if (e.kind != EventKind::Status) {
        // Checked before the comparison because the mismatch message below quotes the camera name,
        // which must not bring control characters into it.
        const std::string cp = text_problem(e.camera, kMaxNameBytes);
        if (!cp.empty()) {
            why = "camera " + cp;
            return Verdict::Invalid;
        }
        if (e.camera != line) {
            why = "camera \"" + e.camera + "\" is not the topic's line \"" + line + "\"";
            return Verdict::WrongLine;
        }
    }
    return values_in_bounds(e, limits, today, why) ? Verdict::Accepted : Verdict::Invalid;
}
