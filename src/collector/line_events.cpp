#include "collector/line_events.hpp"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

constexpr int kNewestSchema = 1;

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool digits(const std::string& s, size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

int number_at(const std::string& s, size_t from, size_t n) {
    return std::stoi(s.substr(from, n));
}

bool is_date(const std::string& s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    if (!digits(s, 0, 4) || !digits(s, 5, 2) || !digits(s, 8, 2)) return false;
    const int y = number_at(s, 0, 4), m = number_at(s, 5, 2), d = number_at(s, 8, 2);
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return !(m == 2 && d == 29 && !leap);
}

bool is_stamp(const std::string& s) {
    if (s.size() != 19 || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
    if (!is_date(s.substr(0, 10))) return false;
    if (!digits(s, 11, 2) || !digits(s, 14, 2) || !digits(s, 17, 2)) return false;
    return number_at(s, 11, 2) < 24 && number_at(s, 14, 2) < 60 && number_at(s, 17, 2) < 60;
}

// Field readers: false, with `why`, when the field is missing or not of the type.
struct Reader {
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
        if (it == j.end() || !it->is_number_integer()) return fail(key, "a whole number");
        out = it->get<int64_t>();
        if (out < low || out > high) return fail(key, "in range");
        return true;
    }
    bool whole(const char* key, int64_t low, int64_t high, int& out) {
        int64_t v = 0;
        if (!whole(key, low, high, v)) return false;
        out = static_cast<int>(v);
        return true;
    }
    bool real(const char* key, double& out) {
        const auto it = j.find(key);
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
        why = std::string("\"") + key + "\" is not " + what;
        return false;
    }
};

bool known_status(const std::string& s) {
    return s == "online" || s == "offline" || s == "reconnecting";
}

bool parse_status(const std::string& payload, LineEvent& out, std::string& why) {
    if (known_status(payload)) {
        out.status = payload;
        return true;
    }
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
            if (line) *line = topic.substr(0, topic.size() - std::string(t.tail).size());
            return t.kind;
        }
    }
    return EventKind::Other;
}

bool is_counting_date(const std::string& text) {
    return is_date(text);
}

bool outcome_counts(const std::string& outcome) {
    return outcome == "stored" || outcome == "pending";
}

bool parse_line_event(const std::string& topic, const std::string& payload, LineEvent& out,
                      std::string& why) {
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
        default:
            return false;
    }
}
