#pragma once
// Counting-line geometry and the per-class crossing pass over one frame's tracker result.
// Pure functions of their inputs (the caller supplies frame times); frame-loop thread only.
// Nothing here fails: unusable inputs (NaN positions, rows without a centre) never count.
#include <chrono>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "track/byte_tracker.hpp"

using FrameClock = std::chrono::steady_clock;

struct TrackedInfo {
    float last_cx = 0.0f;
    FrameClock::time_point last_seen;
    // Once matched in enough frames in a row, a track stays confirmed.
    bool confirmed = false;
    // Where the track was before a crossing seen while it was too young to
    // count; NaN when there is none.
    float crossed_from = std::numeric_limits<float>::quiet_NaN();
};

using TrackedMap = std::unordered_map<int, TrackedInfo>;
using CountedSet = std::unordered_set<int>;

// The class a crossing pass runs for; only ayam seeds unseen lost tracks.
enum class CountClass { Ayam, Talenan };

struct CrossingEvent {
    CountClass cls;
    int track_id;
    int row;   // row in the class's detection list after suppression
    float cx;  // centre x of that detection
};

// Counting-line x: line_x_setting when >= 0, else a fraction of width (width / 2 for 0.5).
int resolve_line_x(int width, int line_x_setting, float line_x_frac);

// True when the move from prev_cx to cur_cx crosses line_x in direction "rtl", "ltr" or "both";
// any other text means "rtl".
bool crossed_line(float prev_cx, float cur_cx, int line_x, const std::string& direction);

// Remembers every associated row's centre, reports each track's first crossing in row order and
// adds it to `counted`. centre_x holds one centre per detection row of the class.
//
// A track counts only once it has been matched with a high score `confirm_streak` times within
// the tracker's confirmation window (a row without evidence counts as confirmed); from then on it
// stays confirmed. A box the detector emits for a frame or two (two touching birds seen as one, a
// flicker of the other class) starts or feeds a track that must not count. A crossing seen while
// the track is young is counted when those matches make it confirmed, provided it is then still
// beyond the line, so a fast object that crosses within its first frames is not lost; a young
// track left with no more than one high match in its window forgets the crossing. A confirmed track
// counts only while it has been found in at least half of the frames it lived through. With
// confirm_streak of 1 or less every crossing of a track found that often counts at once.
std::vector<CrossingEvent> crossing_pass(CountClass cls, const TrackResult& result,
                                         const std::vector<float>& centre_x, TrackedMap& tracked,
                                         CountedSet& counted, int line_x,
                                         const std::string& direction,
                                         FrameClock::time_point frame_time, int confirm_streak = 1);

// Removes entries whose age at `now`, in whole seconds, exceeds max_age_seconds.
void prune_stale_tracks(TrackedMap& tracked, double max_age_seconds, FrameClock::time_point now);
