/*
 * Works out the fixed UTC offset at which the clock reads the wanted time now, then formats it as
 * a zone with the date there.
 */
#include "local_zone.hpp"

#include <cstdio>
#include <ctime>

LocalZone zone_where_it_is(int hour, int minute) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // Asked for 01:00 at 23:00 UTC, this gives -1320, then 120: zone TGT-02:00, date already
    // tomorrow's.
    int offset = ((hour * 60 + minute) - (utc.tm_hour * 60 + utc.tm_min)) % (24 * 60);
    if (offset < 0) offset += 24 * 60;
    if (offset > 12 * 60) offset -= 24 * 60;
    // POSIX zones count west of Greenwich as positive.
    const int west = -offset;
    char tz[32];
    std::snprintf(tz, sizeof tz, "TGT%c%02d:%02d", west < 0 ? '-' : '+',
                  (west < 0 ? -west : west) / 60, (west < 0 ? -west : west) % 60);
    const std::time_t there = now + static_cast<std::time_t>(offset) * 60;
    std::tm local{};
    gmtime_r(&there, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    return {tz, date};
}
