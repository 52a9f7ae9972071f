#pragma once
// Local-time texts and the counting-day rule of the batch store. The free
// functions are pure functions of their arguments and the process time zone
// (local_zone_name also reads the files that name the zone); safe to call
// from any thread. CountingDay holds the one piece of state.
#include <ctime>
#include <mutex>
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

// The calendar dates after and before a "YYYY-MM-DD" date; "" when it is not one.
std::string next_calendar_date(const std::string& date);
std::string previous_calendar_date(const std::string& date);

// The UTC offset of local time at `t`, as "+hhmm" or "-hhmm".
std::string utc_offset_at(std::time_t t);

// The name of the process's time zone: TZ (without a leading ':' or the
// zoneinfo directory), else the first line of `timezone_file`, else the zone
// the `localtime_link` symbolic link points into, else "UTC offset +hhmm" for
// the offset at `t`. The files are parameters so the fallbacks can be tried.
std::string local_zone_name(std::time_t t, const char* timezone_file = "/etc/timezone",
                            const char* localtime_link = "/etc/localtime");

// The counting day of a run. It follows the wall clock, with one exception:
// once a counting day has begun, the day before it is never given again.
// After the clock is set back over the cutoff (an NTP step, a hand
// correction, the repeated hour of a cutoff inside the autumn change) counting
// stays on the later day until the clock reaches it again, so no day is
// reopened and no cutoff passes twice. A clock set back further than that was
// wrong before the correction, and the day follows it.
//
// Owns only the latest day begun. Any thread; every call takes its mutex.
class CountingDay {
  public:
    CountingDay(int cutoff_hour, int cutoff_minute)
        : cutoff_hour_(cutoff_hour), cutoff_minute_(cutoff_minute) {}
    CountingDay(const CountingDay&) = delete;
    CountingDay& operator=(const CountingDay&) = delete;

    // The counting day at wall time `t`; `held` (when given) tells whether the
    // clock is behind it, i.e. the day was kept from going back.
    std::string at(std::time_t t, bool* held = nullptr);
    // Takes `day` as begun when it is the day after the clock's at `t`: a day
    // an earlier run counted on before the clock went back. Returns whether it
    // did.
    bool adopt(const std::string& day, std::time_t t);

  private:
    const int cutoff_hour_;
    const int cutoff_minute_;
    std::mutex mutex_;
    std::string latest_;
};
