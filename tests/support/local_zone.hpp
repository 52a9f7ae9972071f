#pragma once
// A time zone in which the local clock reads a chosen time of day now: a
// program started with TZ set to it runs as if at that hour, so date paths
// are tested on either side of a daily cutoff whatever the hour the suite
// runs. Pure apart from reading the clock.
#include <string>

struct LocalZone {
    std::string tz;    // a POSIX TZ value with a fixed offset, e.g. "TGT-05:30"
    std::string date;  // the local calendar date there now, YYYY-MM-DD
};

// The zone where it is about hour:minute now (to the minute the call runs);
// good for an hour at least on either side.
LocalZone zone_where_it_is(int hour, int minute);
