/*
 * Converts between epoch seconds and local calendar fields through the C library, and checks
 * cutoff text before handing its numbers out.
 */
#include "clock/local_time.hpp"

#include <time.h>

#include <cstdio>

std::string format_local_time(std::time_t t, const char* fmt) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    // strftime returns 0 when the output does not fit, so an over-long result becomes an empty
    // string.
    return std::string(buf, n);
}

std::time_t local_time_of(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

bool parse_cutoff_time(const std::string& text, int& hour, int& minute) {
    int h = -1, m = -1;
    char tail = 0;
    // "20:00x" converts three items and "20" one; both are refused.
    if (std::sscanf(text.c_str(), "%d:%d%c", &h, &m, &tail) != 2) return false;
    if (h < 0 || h > 23 || m < 0 || m > 59) return false;
    hour = h;
    minute = m;
    return true;
}
