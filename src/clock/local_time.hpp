#pragma once
// Local-time text: the one place the process turns a time into the local
// calendar and clock (the zone from TZ or the system's setting). Pure and
// thread-safe (localtime_r).
#include <ctime>
#include <string>

// `t` as local time in the strftime format `fmt` (at most 63 characters of output).
std::string format_local_time(std::time_t t, const char* fmt);

// The moment a local date and time name (the zone's daylight saving decided
// by the date); -1 when the fields name no time mktime can give.
std::time_t local_time_of(int year, int month, int day, int hour, int minute, int second);

// Reads a daily cutoff "H:M" or "HH:MM" (00:00 to 23:59, nothing after it);
// false, with `hour` and `minute` untouched, for anything else.
bool parse_cutoff_time(const std::string& text, int& hour, int& minute);
