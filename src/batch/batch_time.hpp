#pragma once
// Local-time texts and the counting-day rule of the batch store. Pure functions
// of their arguments (and the process time zone); safe to call from any thread.
#include <ctime>
#include <string>

#include "clock/local_time.hpp"

// Current local time as "%Y-%m-%dT%H:%M:%S".
std::string now_iso();

// Reads "%Y-%m-%dT%H:%M:%S" as local time; fields that do not parse stay zero,
// so an empty text reads as the zero calendar record.
std::time_t parse_local_timestamp(const std::string& text);

// A real calendar date written YYYY-MM-DD, and its fields.
bool parse_calendar_date(const std::string& text, int& y, int& m, int& d);
bool is_calendar_date(const std::string& text);
// A real local time written YYYY-MM-DDTHH:MM:SS, as the store writes its times.
bool is_local_timestamp(const std::string& text);

// The counting day of `t`: the local date of `t` before the cutoff minute,
// the following calendar date from the cutoff minute on.
std::string counting_date_at(std::time_t t, int cutoff_hour, int cutoff_minute);
