#pragma once
// How a recount of a batch's recording is set against the crossings the
// batch store kept: pure functions, no files, any thread.
//
// Stored crossings carry wall-clock times of the run; a recount sees times
// as positions in the recording. The recording's start on the run's clock is
// known only roughly: its file name says when it was kept, cut to the second,
// and its length in frames says how long before that it began. The offset
// between the two clocks is the one within [estimate - search_before,
// estimate + search_after] under which most crossings pair up within
// `tolerance`, taken in order on both sides; ties go to the offset with the
// smaller total gap. The window leans late because the name's second was cut
// down.
#include <cstddef>
#include <string>
#include <vector>

// One crossing: its time in seconds (stored: since the epoch, local clock;
// recount: position in the recording) and its track.
struct TimedCrossing {
    double seconds = 0.0;
    int track_id = 0;
};

struct MatchSettings {
    double tolerance = 0.5;      // seconds two times of one crossing may differ
    double search_before = 1.0;  // seconds the offset may lie before the estimate
    double search_after = 2.0;   // and after it
    bool anchored = true;        // false: no estimate; every pairing is a candidate
    double estimate = 0.0;       // recording start on the stored clock
    // The batch's time on the stored clock: recount crossings outside it
    // belong to the batches before and after (a recording runs on a little
    // after its batch closed).
    double window_start = 0.0;
    double window_end = 0.0;
    // Positions where the recount saw a cutting board cross; the first one
    // near the window's end ends the batch there exactly.
    std::vector<double> boards;
};

enum class MatchKind { Matched, StoredOnly, RecountOnly, OutsideBatch };

struct MatchRow {
    MatchKind kind = MatchKind::Matched;
    int stored_index = -1;   // into the stored list; -1 when there is none
    int recount_index = -1;  // into the recount list; -1 when there is none
};

struct MatchResult {
    double offset = 0.0;         // recording start on the stored clock
    double window_end = 0.0;     // after a board near the end moved it
    std::vector<MatchRow> rows;  // in time order
    size_t matched = 0;
    size_t stored_only = 0;
    size_t recount_only = 0;
    bool equal() const { return stored_only == 0 && recount_only == 0; }
};

// Both lists in time order.
MatchResult match_crossings(const std::vector<TimedCrossing>& stored,
                            const std::vector<TimedCrossing>& recount, const MatchSettings& s);

const char* match_kind_name(MatchKind kind);

// When a kept recording was named, in seconds since the epoch on the local
// clock, from its name "batch_<N>_<YYYYMMDD>_<YYYYMMDD>T<HHMMSS>.mp4" (the
// counting date, then the calendar date and time); -1 for another name.
// Names of earlier versions, "batch_<N>_<YYYYMMDD>_<HHMMSS>.mp4", carry the
// counting date alone, which after an evening cutoff is the next calendar
// day: of that date and the day before, the one that puts the time nearer
// `near` (the batch's close, shortly before the recording was kept) is
// taken. `batch` receives N.
double recording_name_time(const std::string& file_name, double near, int* batch = nullptr);
