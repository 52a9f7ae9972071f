#pragma once
// Local-time texts and the counting-day rule of the batch store. Pure functions
// of their arguments (and the process time zone); safe to call from any thread.
#include <ctime>
#include <string>

// Current local time as "%Y-%m-%dT%H:%M:%S".
std::string now_iso();

// `t` as local time in the strftime format `fmt`.
std::string format_local_time(std::time_t t, const char* fmt);

// Reads "%Y-%m-%dT%H:%M:%S" as local time; fields that do not parse stay zero,
// so an empty text reads as the zero calendar record.
std::time_t parse_local_timestamp(const std::string& text);

// A real calendar date written YYYY-MM-DD, and its fields.
bool parse_calendar_date(const std::string& text, int& y, int& m, int& d);
bool is_calendar_date(const std::string& text);
// A real local time written YYYY-MM-DDTHH:MM:SS, as the store writes its times.
bool is_local_timestamp(const std::string& text);

// Reads an "H:M" cutoff; false unless it gives an hour 0-23 and a minute 0-59.
bool parse_cutoff_time(const std::string& text, int& hour, int& minute);

// The counting day of `t`: the local date of `t` before the cutoff minute,
// the following calendar date from the cutoff minute on.
std::string counting_date_at(std::time_t t, int cutoff_hour, int cutoff_minute);
