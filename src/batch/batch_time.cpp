#include "batch/batch_time.hpp"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

std::string now_iso() {
    return format_local_time(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()),
                             "%Y-%m-%dT%H:%M:%S");
}

std::time_t parse_local_timestamp(const std::string& text) {
    std::tm tm{};
    // strptime stops at the first field that does not match and leaves the
    // rest zero, which is exactly the reading we want for damaged texts.
    strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    // Let the C library decide whether daylight saving applied at that moment:
    // forcing "not in effect" would shift durations by an hour in summer.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::string counting_date_at(std::time_t t, int cutoff_hour, int cutoff_minute) {
    std::tm tm{};
    localtime_r(&t, &tm);
    if (tm.tm_hour < cutoff_hour || (tm.tm_hour == cutoff_hour && tm.tm_min < cutoff_minute)) {
        return format_local_time(t, "%Y-%m-%d");
    }
    // The next calendar date, taken at noon so that a 23- or 25-hour day at a
    // daylight-saving change cannot land on the wrong date.
    std::tm next{};
    next.tm_year = tm.tm_year;
    next.tm_mon = tm.tm_mon;
    next.tm_mday = tm.tm_mday + 1;
    next.tm_hour = 12;
    next.tm_isdst = -1;
    return format_local_time(std::mktime(&next), "%Y-%m-%d");
}

bool parse_calendar_date(const std::string& text, int& y, int& m, int& d) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9') return false;
    y = std::stoi(text.substr(0, 4));
    m = std::stoi(text.substr(5, 2));
    d = std::stoi(text.substr(8, 2));
    if (m < 1 || m > 12 || d < 1) return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

bool is_calendar_date(const std::string& text) {
    int y, m, d;
    return parse_calendar_date(text, y, m, d);
}

bool is_local_timestamp(const std::string& text) {
    if (text.size() != 19 || text[10] != 'T' || text[13] != ':' || text[16] != ':') return false;
    for (size_t i : {11, 12, 14, 15, 17, 18})
        if (text[i] < '0' || text[i] > '9') return false;
    const int h = std::stoi(text.substr(11, 2));
    const int mi = std::stoi(text.substr(14, 2));
    const int s = std::stoi(text.substr(17, 2));
    return is_calendar_date(text.substr(0, 10)) && h <= 23 && mi <= 59 && s <= 60;
}

namespace {

// `days` after the date (before, when negative), counted at noon so that a
// 23- or 25-hour day cannot land on the wrong date.
std::string shift_calendar_date(const std::string& date, int days) {
    int y, m, d;
    if (!parse_calendar_date(date, y, m, d)) return "";
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d + days;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return format_local_time(std::mktime(&tm), "%Y-%m-%d");
}

// What follows ".../zoneinfo/" in a path, or the text as it is.
std::string zone_from_path(const std::string& path) {
    const std::string marker = "zoneinfo/";
    const size_t at = path.find(marker);
    return at == std::string::npos ? path : path.substr(at + marker.size());
}

}  // namespace

std::string next_calendar_date(const std::string& date) {
    return shift_calendar_date(date, 1);
}

std::string previous_calendar_date(const std::string& date) {
    return shift_calendar_date(date, -1);
}

std::string utc_offset_at(std::time_t t) {
    return format_local_time(t, "%z");
}

std::string local_zone_name(std::time_t t, const char* timezone_file, const char* localtime_link) {
    if (const char* tz = std::getenv("TZ")) {
        std::string name = tz;
        if (!name.empty() && name[0] == ':') name.erase(0, 1);
        // The C library reads an empty TZ as UTC.
        return name.empty() ? "UTC" : zone_from_path(name);
    }
    {
        std::ifstream in(timezone_file);
        std::string line;
        if (in && std::getline(in, line)) {
            const size_t first = line.find_first_not_of(" \t\r");
            const size_t last = line.find_last_not_of(" \t\r");
            if (first != std::string::npos) return line.substr(first, last - first + 1);
        }
    }
    char target[4096];
    const ssize_t n = ::readlink(localtime_link, target, sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        const std::string path = target;
        if (path.find("zoneinfo/") != std::string::npos) return zone_from_path(path);
    }
    return "UTC offset " + utc_offset_at(t);
}

std::string CountingDay::at(std::time_t t, bool* held) {
    const std::string day = counting_date_at(t, cutoff_hour_, cutoff_minute_);
    std::lock_guard<std::mutex> lock(mutex_);
    const bool behind = !latest_.empty() && day < latest_ &&
                        day == previous_calendar_date(latest_);
    if (held) *held = behind;
    if (behind) return latest_;
    latest_ = day;
    return day;
}

bool CountingDay::adopt(const std::string& day, std::time_t t) {
    const std::string now = counting_date_at(t, cutoff_hour_, cutoff_minute_);
    if (day != next_calendar_date(now)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (latest_ < day) latest_ = day;
    return true;
}
