// The batch store across daylight-saving changes, steps of the wall clock
// and a change of time zone: durations, counting days, the cutoff, and the
// zone the database records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>

#include "batch/batch_time.hpp"
#include "batch_test_util.hpp"
#include "scoped_env.hpp"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Runs the test in a time zone of its own and puts the process's back after.
// Set while no store thread runs: the C library reads TZ unlocked.
class Zone {
  public:
    explicit Zone(const std::string& tz) { set(tz); }
    ~Zone() {
        env_.reset();
        tzset();
    }
    void set(const std::string& tz) {
        if (!env_) env_.emplace();
        env_->set("TZ", tz);
        tzset();
    }
    void unset() {
        if (!env_) env_.emplace();
        env_->unset("TZ");
        tzset();
    }

  private:
    std::optional<ScopedEnv> env_;
};

// Berlin: summer time begins 2026-03-29 at 02:00 (to 03:00) and ends
// 2026-10-25 at 03:00 (back to 02:00).
class BatchClock : public ::testing::Test, public StoreFixture {
  protected:
    Zone zone{"Europe/Berlin"};
};

struct Move {
    enum Kind { Pass, Step } kind;
    long long seconds;
};

// A batch of two birds opened at `start`, the clock moved as the case says,
// closed by a cutting board. Twenty minutes really pass in every case.
TEST_F(BatchClock, BatchDurationIsTheTimeThatReallyPassed) {
    const std::time_t winter_ten = FakeClock::local_time_of(2026, 3, 1, 10, 0, 0);
    struct {
        const char* name;
        std::time_t start;
        std::vector<Move> moves;
        const char* start_text;
        const char* end_text;
    } cases[] = {
        {"across the spring-forward hour", FakeClock::local_time_of(2026, 3, 29, 1, 50, 0),
         {{Move::Pass, 1200}}, "2026-03-29T01:50:00", "2026-03-29T03:10:00"},
        // Ten to three in summer time: the first of the two times the clock shows it.
        {"across the fall-back hour", FakeClock::local_time_of(2026, 10, 25, 1, 50, 0) + 3600,
         {{Move::Pass, 1200}}, "2026-10-25T02:50:00", "2026-10-25T02:10:00"},
        {"clock set forward 5 minutes", winter_ten,
         {{Move::Pass, 600}, {Move::Step, 300}, {Move::Pass, 600}}, "2026-03-01T10:00:00",
         "2026-03-01T10:25:00"},
        {"clock set back 5 minutes", winter_ten,
         {{Move::Pass, 600}, {Move::Step, -300}, {Move::Pass, 600}}, "2026-03-01T10:00:00",
         "2026-03-01T10:15:00"},
        {"clock set forward an hour", winter_ten,
         {{Move::Pass, 600}, {Move::Step, 3600}, {Move::Pass, 600}}, "2026-03-01T10:00:00",
         "2026-03-01T11:20:00"},
        {"clock set back an hour", winter_ten,
         {{Move::Pass, 600}, {Move::Step, -3600}, {Move::Pass, 600}}, "2026-03-01T10:00:00",
         "2026-03-01T09:20:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir case_dir;
        Events ev;
        FakeClock fake;
        fake.set_time(c.start);
        // Stored only when it lasted the full 20 minutes.
        BatchStore store(case_dir.file("t.db"), case_dir.file("s.json"), "CC1", "ayam-potong",
                         "20:00", 100000.0f, 30.0f, 1, 1200, ev.log_fn(), fake.timing());
        store.record_ayam_crossing(1);
        for (const Move& m : c.moves) {
            if (m.kind == Move::Pass) {
                fake.advance(m.seconds);
            } else {
                fake.step(m.seconds);
            }
            store.record_ayam_crossing(2);
        }
        ASSERT_TRUE(store.record_talenan_crossing(9, 0.9f));
        EXPECT_EQ(ev.count_lines_with("Batch #1 ended | count=2 | duration=1200s | cps=0.00 | start=" +
                                      std::string(c.start_text) + " | end=" + c.end_text),
                  1);
        // The stored texts are the wall clock's, as it read.
        DbReader db(case_dir.file("t.db"));
        EXPECT_EQ(db.rows("SELECT start_time, end_time FROM batches"),
                  (Rows{{c.start_text, c.end_text}}));
    }
}

struct Action {
    enum Kind { Pass, Step, Cross } kind;
    long long seconds = 0;
};

// Crossings (which close a batch of a past counting day themselves) while the
// clock moves over the cutoff. Each counting day gets its batches once and in
// order: none is reopened after the next has begun, none is skipped, and the
// frame loop hears of each day change once.
TEST_F(BatchClock, CountingDayNeverGoesBackAndEachCutoffPassesOnce) {
    const auto at = [](int mon, int d, int h, int m) {
        return FakeClock::local_time_of(2026, mon, d, h, m, 0);
    };
    const Action cross{Action::Cross};
    const auto pass = [](long long s) { return Action{Action::Pass, s}; };
    const auto step = [](long long s) { return Action{Action::Step, s}; };
    struct {
        const char* name;
        const char* cutoff;
        std::time_t start;
        std::vector<Action> actions;
        Rows stored;  // counting date and number, in the order stored
        int day_changes;
        const char* day_at_end;
    } cases[] = {
        {"clock set back an hour over the cutoff", "20:00", at(3, 1, 19, 50),
         {cross, pass(900), cross, step(-3600), cross, pass(3600), cross},
         {{"2026-03-01", "1"}, {"2026-03-02", "1"}}, 1, "2026-03-02"},
        {"clock set back minutes over the cutoff", "20:00", at(3, 1, 19, 58),
         {cross, pass(240), cross, step(-240), cross, pass(240), cross},
         {{"2026-03-01", "1"}, {"2026-03-02", "1"}}, 1, "2026-03-02"},
        {"clock set forward an hour over the cutoff", "20:00", at(3, 1, 19, 30),
         {cross, step(3600), cross, pass(3600), cross},
         {{"2026-03-01", "1"}, {"2026-03-02", "1"}}, 1, "2026-03-02"},
        // Twenty past two in summer time; half past two comes twice.
        {"cutoff inside the repeated autumn hour", "02:30", at(10, 25, 1, 20) + 3600,
         {cross, pass(900), cross, pass(1500), cross, pass(2700), cross},
         {{"2026-10-25", "1"}, {"2026-10-26", "1"}}, 1, "2026-10-26"},
        // Half past two never comes; the day changes at three, summer time.
        {"cutoff inside the skipped spring hour", "02:30", at(3, 29, 1, 50),
         {cross, pass(540), cross, pass(60), cross},
         {{"2026-03-29", "1"}, {"2026-03-30", "1"}}, 1, "2026-03-30"},
        // A clock that was two days ahead was wrong: the day follows it back.
        {"clock set back two days", "20:00", at(3, 3, 10, 0),
         {cross, step(-2 * 86400), cross},
         {{"2026-03-03", "1"}, {"2026-03-01", "1"}}, 1, "2026-03-01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir case_dir;
        Events ev;
        FakeClock fake;
        fake.set_time(c.start);
        BatchStore store(case_dir.file("t.db"), case_dir.file("s.json"), "CC1", "ayam-potong",
                         c.cutoff, 100000.0f, 30.0f, 0, 0, ev.log_fn(), fake.timing());
        int id = 1;
        int day_changes = 0;
        for (const Action& a : c.actions) {
            if (a.kind == Action::Pass) fake.advance(a.seconds);
            if (a.kind == Action::Step) fake.step(a.seconds);
            if (a.kind != Action::Cross) continue;
            store.record_ayam_crossing(id++);
            if (store.check_cutoff_reset()) ++day_changes;
        }
        EXPECT_EQ(store.get_counting_date(), c.day_at_end);
        store.shutdown();
        DbReader db(case_dir.file("t.db"));
        EXPECT_EQ(db.rows("SELECT counting_date, batch_number FROM batches ORDER BY id"), c.stored);
        EXPECT_EQ(day_changes, c.day_changes);
        EXPECT_EQ(db.value("SELECT SUM(count) FROM batches"), id - 1) << "every bird stored once";
        EXPECT_EQ(db.summary_mismatches(), 0);
    }
}

// The watcher on its own thread: it closes the old day's batch once, and a
// clock set back over the cutoff afterwards closes nothing.
TEST_F(BatchClock, WatcherIgnoresAClockSetBackOverTheCutoff) {
    clock.set(2026, 3, 1, 19, 59, 50);
    auto store = make({}, std::chrono::milliseconds(20));
    store->start_cutoff_watcher();
    store->record_ayam_crossing(1);
    clock.set(2026, 3, 1, 20, 0, 10);
    ASSERT_TRUE(events.wait_for_closes(1, std::chrono::seconds(10)));
    EXPECT_EQ(store->record_ayam_crossing(2), std::make_pair(1, true));
    EXPECT_TRUE(store->check_cutoff_reset());

    clock.step(-3600);
    // The watcher says so at its next look; whatever it did there is done
    // once the line is out.
    ASSERT_TRUE(events.wait_for_line("the wall clock was set back by 3600 s",
                                     std::chrono::seconds(10)));
    EXPECT_TRUE(events.has_line_with("counting stays on counting day 2026-03-02"));
    EXPECT_EQ(store->current_batch_number(), 1);
    EXPECT_EQ(store->record_ayam_crossing(3), std::make_pair(2, false));
    EXPECT_FALSE(store->check_cutoff_reset());

    // The next real cutoff closes the same batch under its own day.
    clock.set(2026, 3, 2, 20, 0, 10);
    ASSERT_TRUE(events.wait_for_closes(2, std::chrono::seconds(10)));
    EXPECT_EQ(events.closes(),
              (std::vector<std::pair<int32_t, std::string>>{{1, "2026-03-01"}, {1, "2026-03-02"}}));
    EXPECT_EQ(events.count_lines_with("Daily cutoff reached"), 2);
}

// A restart while the clock is behind the day the open batch was counted on
// (it was set back over the cutoff): the batch is resumed, not refused as a
// batch of a day to come.
TEST_F(BatchClock, RestartWithTheClockSetBackOverTheCutoffResumesTheBatch) {
    clock.set(2026, 3, 1, 20, 5, 0);
    {
        auto store = make();
        for (int id = 1; id <= 3; ++id) store->record_ayam_crossing(id);
    }  // killed: the open batch stays in its file
    clock.step(-600);
    auto store = make();
    EXPECT_TRUE(events.has_line_with("Resumed batch #1 with count=3"));
    EXPECT_TRUE(events.has_line_with("is behind counting day 2026-03-02"));
    EXPECT_EQ(store->get_counting_date(), "2026-03-02");
    EXPECT_EQ(store->record_ayam_crossing(4), std::make_pair(4, false));
    EXPECT_EQ(store->batches_stored_today(), 0);
    store->shutdown();
    DbReader db(db_path());
    EXPECT_EQ(db.rows("SELECT counting_date, batch_number, count FROM batches"),
              (Rows{{"2026-03-02", "1", "4"}}));
}

Rows zone_facts(const std::string& db_path) {
    return DbReader(db_path).rows("SELECT key, value FROM meta ORDER BY key");
}

// Recorded once, with the offset of that moment; a start in another zone
// says so once and rewrites nothing.
TEST_F(BatchClock, TimeZoneIsRecordedOnceAndAChangeIsReported) {
    const Rows berlin_in_winter = {{"time_zone", "Europe/Berlin"},
                                   {"time_zone_recorded_at", "2026-03-01T10:00:00"},
                                   {"time_zone_utc_offset", "+0100"}};
    clock.set(2026, 3, 1, 10, 0, 0);
    {
        auto store = make();
        store->record_ayam_crossing(1);
        store->shutdown();
    }
    EXPECT_EQ(zone_facts(db_path()), berlin_in_winter);
    const Rows stored = DbReader(db_path()).rows("SELECT * FROM batches");

    clock.set(2026, 7, 1, 10, 0, 0);  // summer: another offset, the same zone
    { auto again = make(); }
    EXPECT_EQ(zone_facts(db_path()), berlin_in_winter);
    EXPECT_EQ(events.count_lines_with("time zone"), 0);

    zone.set("Asia/Jakarta");
    { auto elsewhere = make(); }
    EXPECT_EQ(events.count_lines_with("time zone"), 1);
    EXPECT_TRUE(events.has_line_with("holds times written in time zone Europe/Berlin (UTC offset "
                                     "+0100), but this run's time zone is Asia/Jakarta"));
    EXPECT_EQ(zone_facts(db_path()), berlin_in_winter);
    EXPECT_EQ(DbReader(db_path()).rows("SELECT * FROM batches"), stored);
}

// A database written before the zone was recorded gains the table at its
// next start and keeps every row.
TEST_F(BatchClock, DatabaseWithoutTheZoneGainsItAndKeepsItsRows) {
    clock.set(2026, 3, 1, 10, 0, 0);
    {
        auto store = make();
        for (int id = 1; id <= 4; ++id) store->record_ayam_crossing(id);
        store->shutdown();
    }
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db_path().c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE meta", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    const Rows batches = DbReader(db_path()).rows("SELECT * FROM batches");
    const Rows summaries = DbReader(db_path()).rows("SELECT * FROM daily_summaries");

    clock.set(2026, 7, 1, 10, 0, 0);
    auto store = make();
    EXPECT_EQ(zone_facts(db_path()), (Rows{{"time_zone", "Europe/Berlin"},
                                           {"time_zone_recorded_at", "2026-07-01T10:00:00"},
                                           {"time_zone_utc_offset", "+0200"}}));
    EXPECT_EQ(DbReader(db_path()).rows("SELECT * FROM batches"), batches);
    EXPECT_EQ(DbReader(db_path()).rows("SELECT * FROM daily_summaries"), summaries);
    EXPECT_EQ(events.count_lines_with("time zone"), 0);
}

TEST(TimeZoneName, ComesFromTzThenTheSystemFiles) {
    TempDir dir;
    write_file(dir.file("timezone"), "  Europe/Berlin \n");
    write_file(dir.file("empty"), "\n");
    ASSERT_EQ(::symlink("/usr/share/zoneinfo/Asia/Jakarta", dir.file("link").c_str()), 0);
    ASSERT_EQ(::symlink("/somewhere/else", dir.file("odd_link").c_str()), 0);
    const std::time_t t = FakeClock::local_time_of(2026, 3, 1, 10, 0, 0);
    struct {
        const char* tz;  // nullptr: unset
        const char* timezone_file;
        const char* link;
        const char* expected;
    } cases[] = {
        {"Europe/Berlin", "timezone", "link", "Europe/Berlin"},
        {":America/Sao_Paulo", "missing", "missing", "America/Sao_Paulo"},
        {"/usr/share/zoneinfo/Asia/Jakarta", "missing", "missing", "Asia/Jakarta"},
        {"", "timezone", "link", "UTC"},
        {nullptr, "timezone", "link", "Europe/Berlin"},
        {nullptr, "empty", "link", "Asia/Jakarta"},
        {nullptr, "missing", "link", "Asia/Jakarta"},
        {nullptr, "missing", "odd_link", nullptr},
        {nullptr, "missing", "missing", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz ? c.tz : "(unset)") + " " + c.timezone_file + " " + c.link);
        Zone zone("UTC");
        if (c.tz) {
            zone.set(c.tz);
        } else {
            zone.unset();
        }
        const std::string name = local_zone_name(t, dir.file(c.timezone_file).c_str(),
                                                 dir.file(c.link).c_str());
        if (c.expected) {
            EXPECT_EQ(name, c.expected);
        } else {
            EXPECT_TRUE(std::regex_match(name, std::regex(R"(UTC offset [+-]\d{4})"))) << name;
        }
    }
}

}  // namespace
