/*
 * Checks the time helpers behind the batches: which counting day a moment belongs to, how a cutoff
 * text is read, and how local timestamps are written and read back. Inputs are built with
 * FakeClock::local_time_of, so inputs and expected texts share the machine's time zone and the
 * results do not depend on it.
 */
#include <gtest/gtest.h>

#include <regex>

#include "batch/batch_time.hpp"
#include "batch_test_util.hpp"

namespace {

// A local time on 2026-03-01, a cutoff, and the counting day that should result.
struct CountingDateCase {
    const char* name;
    int hour, minute, second;
    int cutoff_hour, cutoff_minute;
    const char* expected;
};

// From the cutoff minute on, a time belongs to the next day. With 20:00, 19:59:59 is still 03-01
// and 20:00:00 is 03-02. With a 00:00 cutoff every time of day has reached it, so even midnight
// counts for the next day.
TEST(CountingDate, FollowsTheCutoffMinute) {
    const CountingDateCase cases[] = {
        {"well before", 7, 5, 9, 20, 0, "2026-03-01"},
        {"last second before", 19, 59, 59, 20, 0, "2026-03-01"},
        {"at the cutoff minute", 20, 0, 0, 20, 0, "2026-03-02"},
        {"inside the cutoff minute", 20, 0, 59, 20, 0, "2026-03-02"},
        {"after the cutoff", 23, 59, 59, 20, 0, "2026-03-02"},
        {"after midnight", 0, 30, 0, 20, 0, "2026-03-01"},
        {"minute before a 20:30 cutoff", 20, 29, 59, 20, 30, "2026-03-01"},
        {"at a 20:30 cutoff", 20, 30, 0, 20, 30, "2026-03-02"},
        {"midnight cutoff, early", 0, 0, 0, 0, 0, "2026-03-02"},
        {"midnight cutoff, late", 23, 59, 59, 0, 0, "2026-03-02"},
    };
    for (const auto& c : cases) {
        std::time_t t = FakeClock::local_time_of(2026, 3, 1, c.hour, c.minute, c.second);
        EXPECT_EQ(counting_date_at(t, c.cutoff_hour, c.cutoff_minute), c.expected) << c.name;
    }
}

// 2026 has no 29 February, so the evening of the 28th goes to 1 March; in the leap year 2028 it
// goes to the 29th.
TEST(CountingDate, RollsOverMonthAndYearEnds) {
    EXPECT_EQ(counting_date_at(FakeClock::local_time_of(2026, 2, 28, 21, 0, 0), 20, 0), "2026-03-01");
    EXPECT_EQ(counting_date_at(FakeClock::local_time_of(2026, 12, 31, 20, 0, 0), 20, 0), "2027-01-01");
    EXPECT_EQ(counting_date_at(FakeClock::local_time_of(2028, 2, 28, 22, 0, 0), 20, 0), "2028-02-29");
}

TEST(CutoffTime, ReadsHourAndMinuteOrRefuses) {
    struct {
        const char* text;
        bool ok;
        int hour, minute;
    } cases[] = {
        {"20:00", true, 20, 0},  {"6:05", true, 6, 5},   {"0:00", true, 0, 0},
        {"23:59", true, 23, 59}, {"", false, 0, 0},      {"20", false, 0, 0},
        {"abc", false, 0, 0},    {"24:00", false, 0, 0}, {"20:60", false, 0, 0},
        {"-1:30", false, 0, 0},  {"20-00", false, 0, 0},
        // Whatever follows the minute is refused, as the configuration's check refuses it.
        {"20:00x", false, 0, 0}, {"20:00 ", false, 0, 0}, {"20:00:30", false, 0, 0},
    };
    for (const auto& c : cases) {
        // -7 is no valid hour or minute, so an output still holding it was not written.
        int h = -7, m = -7;
        EXPECT_EQ(parse_cutoff_time(c.text, h, m), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(h, c.hour) << c.text;
            EXPECT_EQ(m, c.minute) << c.text;
        } else {
            EXPECT_EQ(h, -7) << "a refused text must not change the outputs: " << c.text;
        }
    }
}

TEST(Timestamps, RoundTripAndTolerateDamage) {
    std::time_t t = FakeClock::local_time_of(2026, 3, 1, 7, 5, 9);
    EXPECT_EQ(format_local_time(t, "%Y-%m-%dT%H:%M:%S"), "2026-03-01T07:05:09");
    EXPECT_EQ(parse_local_timestamp("2026-03-01T07:05:09"), t);
    // Summer and winter timestamps both read back exactly, whatever the zone.
    std::time_t summer = FakeClock::local_time_of(2026, 7, 1, 12, 0, 0);
    // A summer time read back with the wrong daylight-saving setting would be off by the shift.
    EXPECT_EQ(parse_local_timestamp(format_local_time(summer, "%Y-%m-%dT%H:%M:%S")), summer);
    // A damaged text keeps the fields it could not read at zero: it lies far in
    // the past, never in the future.
    EXPECT_LT(parse_local_timestamp(""), FakeClock::local_time_of(1901, 1, 1, 0, 0, 0));
    // A date alone reads as midnight of that day.
    EXPECT_EQ(parse_local_timestamp("2026-03-01"), FakeClock::local_time_of(2026, 3, 1, 0, 0, 0));
    // now_iso() reads the real clock, so only the shape of its text can be checked.
    EXPECT_TRUE(std::regex_match(now_iso(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
}

}  // namespace
