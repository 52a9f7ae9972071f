// Setting a recount against the stored crossings: the recording's start fitted within its
// estimate, crossings paired in order within the tolerance, and the neighbouring batches'
// birds that a recording holds kept out of the comparison, and the time a
// recording's name gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clock/local_time.hpp"
#include "recount_match.hpp"

namespace {

// The rows' kinds in time order: M matched, S only stored, R only in the recount, O outside.
std::string kinds(const MatchResult& r) {
    std::string text;
    for (const MatchRow& row : r.rows) text += "MSRO"[static_cast<int>(row.kind)];
    return text;
}

std::vector<TimedCrossing> at(const std::vector<double>& seconds) {
    std::vector<TimedCrossing> list;
    for (double s : seconds) list.push_back(TimedCrossing{s, static_cast<int>(list.size()) + 1});
    return list;
}

TEST(RecountMatch, PairsCrossingsInOrderUnderTheFittedStart) {
    // The batch ran 1001 to 1005 on the stored clock; its recording really started at 999.5,
    // but its name (cut to the second) puts the start at 999.0.
    const std::vector<double> stored = {1002.0, 1003.0, 1004.5};
    struct Case {
        const char* name;
        std::vector<double> stored;
        std::vector<double> recount;  // positions in the recording
        std::vector<double> boards;
        bool anchored;
        const char* kinds;
    };
    const std::vector<Case> cases = {
        {"equal, a frame apart", stored, {2.5, 3.54, 5.0}, {}, true, "MMM"},
        {"equal without a time in the name", stored, {2.5, 3.54, 5.0}, {}, false, "MMM"},
        {"a stored crossing lost", {1002.0, 1004.5}, {2.5, 3.5, 5.0}, {}, true, "MRM"},
        {"a crossing the recount missed", stored, {2.5, 5.0}, {}, true, "MSM"},
        {"one lost on each side", {1002.0, 1004.5, 1005.5}, {2.5, 3.5, 5.0}, {}, true, "MRMS"},
        {"the batch before ends in the recording", stored, {0.2, 2.5, 3.5, 5.0}, {}, true, "OMMM"},
        {"the next batch's first bird after the board",
         stored,
         {2.5, 3.5, 5.0, 6.2},
         {5.9},
         true,
         "MMMO"},
        {"a bird in the board's own frame is the next batch's",
         stored,
         {2.5, 3.5, 5.0, 5.9},
         {5.9},
         true,
         "MMMO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MatchSettings s;
        s.anchored = c.anchored;
        s.estimate = 999.0;
        s.window_start = 1001.0;
        s.window_end = 1006.0;
        s.boards = c.boards;
        const MatchResult r = match_crossings(at(c.stored), at(c.recount), s);
        EXPECT_EQ(kinds(r), c.kinds);
        EXPECT_NEAR(r.offset, 999.5, 0.05);
        EXPECT_EQ(r.equal(), std::string(c.kinds).find_first_of("SR") == std::string::npos);
    }
}

// The offset is looked for only near the estimate: a recording of other birds does not pair
// up with the batch by sliding it seconds away.
TEST(RecountMatch, RecordingOfOtherBirdsIsNotSlidOntoTheBatch) {
    MatchSettings s;
    s.estimate = 1000.0;
    s.window_start = 1000.0;
    s.window_end = 1010.0;
    // The recording's birds cross 5 s after the batch's, at the same pace.
    const MatchResult r = match_crossings(at({1002.0, 1003.0, 1004.0}), at({7.0, 8.0, 9.0}), s);
    EXPECT_EQ(r.matched, 0u);
    EXPECT_EQ(r.stored_only, 3u);
    EXPECT_EQ(r.recount_only, 3u);
    EXPECT_FALSE(r.equal());
}

}  // namespace

// The name carries the counting date, which after an evening cutoff is the
// next calendar day: the time is read on the date that lies nearer the
// batch's close.
TEST(RecountMatch, RecordingNameIsReadOnTheCalendarDateOfTheClose) {
    const auto local = [](int y, int mo, int d, int h, int mi, int s) {
        return static_cast<double>(local_time_of(y, mo, d, h, mi, s));
    };
    struct Case {
        const char* name;
        std::string file;
        double closed;
        double kept;
        int batch;
    };
    const Case cases[] = {
        {"daytime", "batch_3_20261216_141500.mp4", local(2026, 12, 16, 14, 14, 58),
         local(2026, 12, 16, 14, 15, 0), 3},
        {"after an evening cutoff", "batch_1_20261217_201148.mp4", local(2026, 12, 16, 20, 11, 46),
         local(2026, 12, 16, 20, 11, 48), 1},
        {"kept past midnight", "batch_12_20261217_000005.mp4", local(2026, 12, 16, 23, 59, 58),
         local(2026, 12, 17, 0, 0, 5), 12},
        {"after a cutoff on new year's eve", "batch_2_20270101_203000.mp4",
         local(2026, 12, 31, 20, 29, 50), local(2026, 12, 31, 20, 30, 0), 2},
        // Names that carry the calendar date are read on it, whatever `closed` says.
        {"named with its calendar date, evening", "batch_1_20261218_20261217T224227.mp4",
         local(2026, 12, 18, 10, 0, 0), local(2026, 12, 17, 22, 42, 27), 1},
        {"named with its calendar date, morning", "batch_4_20261218_20261218T061500.mp4",
         local(2026, 12, 17, 6, 15, 0), local(2026, 12, 18, 6, 15, 0), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int batch = 0;
        EXPECT_EQ(recording_name_time(c.file, c.closed, &batch), c.kept);
        EXPECT_EQ(batch, c.batch);
    }
    for (const char* other :
         {"batch_pending_20261216_141500.mp4", "batch_3_20261216_1415.mp4",
          "batch_3_20261216_141500.mkv", "batch_3_20261216_20261216_141500.mp4"})
        EXPECT_EQ(recording_name_time(other, local(2026, 12, 16, 14, 15, 0)), -1.0) << other;
}
