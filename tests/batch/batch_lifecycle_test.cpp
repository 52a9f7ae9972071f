/*
 * Runs a batch store through the life of a batch: opening at the first counted crossing, staying
 * open, and ending by a board, a timeout, the cutoff, a reset or a shutdown. The tests drive the
 * store with crossings and a fake wall clock, then compare its return values, the recorded log
 * lines and callbacks, the state file and the rows read back from the database. Dates, durations
 * and start and end times come from the fake clock, so they can be asserted exactly. The
 * inactivity timeout and the ignore window run on real time, so the tests that need them sleep or
 * poll up to a deadline.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "batch_test_util.hpp"

namespace {

class BatchLifecycle : public ::testing::Test, public StoreFixture {};

// The returned pair is the batch's count after the crossing and whether that crossing opened the
// batch. Id 17 gives (1, true), then (1, false) as a repeat that leaves the count alone, and id 18
// gives (2, false). Batch number 0 means that no batch is open.
TEST_F(BatchLifecycle, FirstCrossingOpensBatchOneAndRepeatsAreNotCounted) {
    auto store = make();
    EXPECT_EQ(store->current_batch_number(), 0);
    EXPECT_EQ(store->record_ayam_crossing(17), std::make_pair(1, true));
    EXPECT_TRUE(events.has_line_with("Started batch #1 for 2026-03-01"));
    EXPECT_EQ(store->record_ayam_crossing(17), std::make_pair(1, false));
    EXPECT_EQ(store->record_ayam_crossing(18), std::make_pair(2, false));
    EXPECT_EQ(store->current_batch_number(), 1);
    EXPECT_EQ(store->current_batch_count(), 2);
    EXPECT_EQ(events.count_lines_with("Started batch"), 1);
}

// Every way a batch can end, with and without enough objects and time, and
// with and without the preserve flag; observers hear the opening and the end
// with its outcome.
TEST_F(BatchLifecycle, EveryCloseStoresOnlyBatchesThatMeetTheMinimums) {
    // Five reasons, two sizes and two preserve settings make 20 runs, each with its own directory,
    // clock and event recorder, so no run sees another's files or numbers.
    const char* reasons[] = {"talenan", "timeout", "cutoff", "reset", "shutdown"};
    for (const char* reason : reasons) {
        for (bool meets : {true, false}) {
            for (bool preserve : {false, true}) {
                SCOPED_TRACE(std::string(reason) + (meets ? " meets" : " below") +
                             (preserve ? " preserve" : ""));
                TempDir case_dir;
                Events ev;
                FakeClock fake;
                fake.set(2026, 3, 1, 19, 58, 30);
                const std::string db_file = case_dir.file("t.db");
                const std::string state = case_dir.file("s.json");
                const bool by_timeout = std::string(reason) == "timeout";
                // At the cutoff the day's batch ends as a cutoff's, whatever
                // else ends it at that moment: the others' cutoff is later.
                const bool by_cutoff = std::string(reason) == "cutoff";
                // The timeout is one second only in the timeout runs; elsewhere 1000 seconds keeps
                // it from ending the batch before the reason under test does. The minimums are 3
                // objects and 60 seconds.
                BatchStore store(db_file, state, "CC1", "ayam-potong",
                                 by_cutoff ? "20:00" : "21:00", by_timeout ? 1.0f : 1000.0f, 30.0f, 3, 60, ev.log_fn(),
                                 fake.timing(std::chrono::milliseconds(20)));
                store.set_batch_closed_callback(ev.close_fn());
                store.set_batch_event_callback(ev.event_fn());
                store.set_preserve_state_file(preserve);
                // Each batch lasts 90 seconds, above the 60 required, so the object count alone
                // decides: 3 meets the minimum and 2 falls below it.
                const int n = meets ? 3 : 2;
                for (int id = 1; id <= n; ++id) store.record_ayam_crossing(id);
                // Taken while the batch is still open, as the reference for the runs in which the
                // state file must come through the stop unchanged.
                const std::string open_doc = read_file(state);
                fake.advance(90);  // exactly 20 o'clock now

                const std::string r = reason;
                if (r == "talenan") {
                    EXPECT_TRUE(store.record_talenan_crossing(5, 0.5f));
                }
                // The watcher is started only once the clock stands at the cutoff, so the batch is
                // complete before anything can close it for that reason.
                if (r == "cutoff") store.start_cutoff_watcher();
                if (r == "reset") store.reset();
                if (r == "shutdown") store.shutdown();
                // A live stop does not end a batch below the minimums: it stays
                // in the state file, to be resumed by the next start.
                const bool kept = r == "shutdown" && !meets && !preserve;
                // Two events are expected, the opening and the end. A timeout or cutoff close does
                // not happen inside a call made here, so the test has to wait for the second one.
                // The cap uses the steady clock because the fake one moves only when told to.
                const auto heard = [&] { return ev.batch_events().size() >= 2; };
                const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!heard() && std::chrono::steady_clock::now() < cap)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                const auto batch_events = ev.batch_events();
                // Fatal on failure, because the lines below index both entries.
                ASSERT_EQ(batch_events.size(), 2u);
                EXPECT_TRUE(batch_events[0].opened);
                EXPECT_EQ(batch_events[0].number, 1);
                EXPECT_EQ(batch_events[0].start_time, "2026-03-01T19:58:30");
                const BatchEvent& ended = batch_events[1];
                EXPECT_FALSE(ended.opened);
                EXPECT_EQ(ended.number, 1);
                EXPECT_EQ(ended.counting_date, "2026-03-01");
                EXPECT_EQ(ended.count, n);
                EXPECT_EQ(ended.reason, r);
                EXPECT_EQ(ended.end_time, "2026-03-01T20:00:00");
                // Preserve changes the outcome of a small batch at shutdown: with the flag it is
                // "discarded", without it "kept". A batch that meets the minimums is "stored"
                // either way.
                EXPECT_EQ(ended.outcome, kept ? "kept" : meets ? "stored" : "discarded");
                if (kept) {
                    EXPECT_EQ(read_file(state), open_doc);
                    EXPECT_TRUE(ev.has_line_with(
                        "Batch #1 kept for the next start | count=2 | duration=90s | below "
                        "MIN_OBJECT_PER_BATCH=3"));
                    // A kept batch has not ended, so the close callback must stay silent. The
                    // remaining checks are about closed batches and are skipped.
                    EXPECT_TRUE(ev.closes().empty());
                    continue;
                }
                // The earlier wait covered only the event callback; the close callback is a
                // separate one and gets its own wait.
                ASSERT_TRUE(ev.wait_for_closes(1, std::chrono::seconds(10)));

                // The close callback also hears of discarded batches, and names the day the batch
                // was counted under, even when the clock has already reached the next counting
                // day.
                EXPECT_EQ(ev.closes()[0], std::make_pair(1, std::string("2026-03-01")));
                EXPECT_EQ(ev.has_line_with("Batch #1 discarded | count=2 | duration=90s | below "
                                           "MIN_OBJECT_PER_BATCH=3"),
                          !meets);
                // One line per close, saying what happened: a reader counting
                // "ended" lines counts the stored batches, whatever closed them.
                EXPECT_EQ(ev.count_lines_with("Batch #1 ended | count=3 | duration=90s | cps=0.03 "
                                              "| start=2026-03-01T19:58:30 | "
                                              "end=2026-03-01T20:00:00 | " +
                                              (r == "talenan" ? std::string("conf=0.500")
                                                              : "reason=" + r)),
                          meets ? 1 : 0);
                // Matches on the prefix alone, so a second "ended" line with different details
                // would be caught too.
                EXPECT_EQ(ev.count_lines_with("Batch #1 ended"), meets ? 1 : 0);
                EXPECT_EQ(store.current_batch_number(), 0);
                DbReader db(db_file);
                EXPECT_EQ(db.value("SELECT COUNT(*) FROM batches"), meets ? 1 : 0);
                if (meets) {
                    EXPECT_EQ(db.rows("SELECT count, start_time, end_time FROM batches")[0],
                              (std::vector<std::string>{"3", "2026-03-01T19:58:30",
                                                        "2026-03-01T20:00:00"}));
                }
                if (preserve && r == "shutdown") {
                    EXPECT_EQ(read_file(state), open_doc) << "the closed batch's document stays";
                } else {
                    EXPECT_FALSE(file_exists(state));
                }
                // The first call reports a day change and uses it up, so the second returns false.
                // The other reasons run with a 21:00 cutoff that the clock has not reached.
                EXPECT_EQ(store.check_cutoff_reset(), r == "cutoff");
                EXPECT_FALSE(store.check_cutoff_reset());
            }
        }
    }
}

// Both minimums are inclusive. The three batches have 5 objects in 60 seconds, 6 in 59 and 6 in
// 60, and only the last is stored. Since discards free their number, it is stored as batch 1.
TEST_F(BatchLifecycle, BatchAtExactlyTheMinimumsIsStored) {
    StoreSettings s;
    s.min_objects = 6;
    s.min_duration = 60;
    auto store = make(s);
    for (int id = 1; id <= 5; ++id) store->record_ayam_crossing(id);
    clock.advance(60);
    store->reset();  // 5 objects: discarded
    for (int id = 101; id <= 106; ++id) store->record_ayam_crossing(id);
    EXPECT_EQ(store->current_batch_number(), 1) << "the discarded batch's number is given again";
    clock.advance(59);
    store->reset();  // 6 objects but 59 seconds: discarded
    for (int id = 201; id <= 206; ++id) store->record_ayam_crossing(id);
    clock.advance(60);
    store->reset();
    DbReader db(db_path());
    EXPECT_EQ(db.rows("SELECT batch_number, count FROM batches"),
              (std::vector<std::vector<std::string>>{{"1", "6"}}));
    // Discarded batches count as closes too: three callbacks for one stored row.
    EXPECT_EQ(events.closes().size(), 3u);
    // Each discard says why, so a number given again is explained.
    EXPECT_TRUE(events.has_line_with(
        "Batch #1 discarded | count=5 | duration=60s | below MIN_OBJECT_PER_BATCH=6"));
    EXPECT_TRUE(events.has_line_with(
        "Batch #1 discarded | count=6 | duration=59s | below MIN_DURATION_PER_BATCH=60"));
    EXPECT_EQ(events.count_lines_with("discarded"), 2);
}

TEST_F(BatchLifecycle, CuttingBoardReportLineAndIgnoreWindow) {
    StoreSettings s;
    s.ignore_s = 1000.0f;
    auto store = make(s);
    // No open batch: the line is still written and the window opens.
    EXPECT_TRUE(store->record_talenan_crossing(3, 0.8734f));
    // With no batch open the number, count and duration are zero and the start is empty; the
    // confidence 0.8734 is printed with three decimals as 0.873.
    EXPECT_EQ(events.lines().back(),
              "Batch #0 ended | count=0 | duration=0s | cps=0.00 | start= | "
              "end=2026-03-01T10:00:00 | conf=0.873");
    EXPECT_TRUE(events.closes().empty());
    // The window was opened by a board that ended no batch, and it still turns the next board
    // away.
    EXPECT_FALSE(store->record_talenan_crossing(4, 0.9f));

    TempDir other_dir;
    Events ev;
    FakeClock fake;
    fake.set(2026, 3, 1, 7, 0, 0);
    // A second store with its own files is needed, because the first one's ignore window is
    // already open and would swallow the board. Here 12 objects in 60 seconds give a rate of 0.20.
    BatchStore open(other_dir.file("t.db"), other_dir.file("s.json"), "CC1", "ayam-potong", "20:00",
                    1000.0f, 1000.0f, 0, 0, ev.log_fn(), fake.timing());
    for (int id = 1; id <= 12; ++id) open.record_ayam_crossing(id);
    fake.set(2026, 3, 1, 7, 1, 0);
    EXPECT_TRUE(open.record_talenan_crossing(9, 0.874f));
    EXPECT_TRUE(ev.has_line_with(
        "Batch #1 ended | count=12 | duration=60s | cps=0.20 | start=2026-03-01T07:00:00 | "
        "end=2026-03-01T07:01:00 | conf=0.874"));
    // The number of lines is taken first to show that an ignored board writes nothing to the log.
    const size_t lines = ev.lines().size();
    EXPECT_FALSE(open.record_talenan_crossing(10, 0.9f)) << "inside the ignore window";
    EXPECT_EQ(ev.lines().size(), lines);
    // Counted crossings are never ignored.
    EXPECT_EQ(open.record_ayam_crossing(500), std::make_pair(1, true));
}

TEST_F(BatchLifecycle, IgnoreWindowEndsAfterItsLength) {
    StoreSettings s;
    s.ignore_s = 1.0f;
    auto store = make(s);
    store->record_ayam_crossing(1);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(store->record_talenan_crossing(2, 0.9f));
    EXPECT_FALSE(store->record_talenan_crossing(3, 0.9f));
    // Refused boards must not restart the window: with a try about every 20 ms, a one-second
    // window that was extended each time would never end and the 10-second limit would fail the
    // test.
    while (!store->record_talenan_crossing(4, 0.9f)) {
        ASSERT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The start time is read before the window opens, so the measured time covers the whole
    // window; 950 ms leaves 50 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(950));
}

// One minute after 19:59:00 is exactly the cutoff, which already belongs to the next counting day.
// Crossing 5 therefore ends the batch of four under 2026-03-01 and opens number 1 of 2026-03-02.
TEST_F(BatchLifecycle, CrossingAfterTheCutoffClosesTheOldDayFirst) {
    clock.set(2026, 3, 1, 19, 59, 0);
    auto store = make();
    for (int id = 1; id <= 4; ++id) store->record_ayam_crossing(id);
    EXPECT_FALSE(store->check_cutoff_reset());
    clock.advance(60);
    EXPECT_EQ(store->record_ayam_crossing(5), std::make_pair(1, true));
    EXPECT_TRUE(events.has_line_with("Started batch #1 for 2026-03-02"));
    // The day change is reported once even though a crossing, not the watcher, brought it about.
    EXPECT_TRUE(store->check_cutoff_reset());
    EXPECT_FALSE(store->check_cutoff_reset());
    EXPECT_EQ(events.closes(), (std::vector<std::pair<int32_t, std::string>>{{1, "2026-03-01"}}));
    DbReader db(db_path());
    // Only the old day has a row, as the new batch is still open.
    EXPECT_EQ(db.rows("SELECT counting_date, count FROM batches"),
              (std::vector<std::vector<std::string>>{{"2026-03-01", "4"}}));
}

TEST_F(BatchLifecycle, DisplayTotalAddsTheOpenBatchToTheDaysStoredTotal) {
    auto store = make();
    for (int id = 1; id <= 7; ++id) store->record_ayam_crossing(id);
    store->reset();
    for (int id = 101; id <= 8 + 100; ++id) store->record_ayam_crossing(id);
    store->reset();
    for (int id = 201; id <= 212; ++id) store->record_ayam_crossing(id);
    // The stored batches of 7 and 8 give 15, and the open one adds 12.
    EXPECT_EQ(store->display_total(), 15 + 12);
    clock.advance(24 * 3600);
    // The 15 belong to the previous day and drop out, while the 12 of the batch still open are
    // counted on.
    EXPECT_EQ(store->display_total(), 12) << "a new counting day starts from its own total";
}

TEST_F(BatchLifecycle, ActivityPingsKeepTheBatchOpenOnlyWhileOneIsOpen) {
    StoreSettings s;
    s.timeout_s = 1.0f;
    auto store = make(s);
    store->ping_activity();  // nothing open: nothing armed
    store->record_ayam_crossing(1);
    const auto t0 = std::chrono::steady_clock::now();
    // The pings go on for 2.5 seconds, well past the one-second timeout, so without them the batch
    // would have closed inside this loop.
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(2500)) {
        store->ping_activity();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(store->current_batch_count(), 1) << "pings every 100 ms must keep it open";
    // Once the pings stop, the timeout runs out and closes the batch.
    ASSERT_TRUE(events.wait_for_closes(1, std::chrono::seconds(10)));
    EXPECT_EQ(store->current_batch_number(), 0);
}

TEST_F(BatchLifecycle, BadCutoffTextWarnsOnceAndUsesEightPm) {
    StoreSettings s;
    s.cutoff = "8pm";
    clock.set(2026, 3, 1, 19, 59, 0);
    auto store = make(s);
    // The warning is already there after construction; the same count at the end shows that
    // working out the date does not repeat it.
    EXPECT_EQ(events.count_lines_with("8pm"), 1);
    EXPECT_EQ(store->get_counting_date(), "2026-03-01");
    clock.advance(60);
    EXPECT_EQ(store->get_counting_date(), "2026-03-02");
    EXPECT_EQ(events.count_lines_with("8pm"), 1);
}

}  // namespace

namespace {

// When the old day's batch cannot be stored at the cutoff it is kept pending
// under its own day while the new day counts on; it is stored once the
// database takes it.
TEST_F(BatchLifecycle, UnstorableBatchAtTheCutoffIsStoredLaterUnderItsOwnDay) {
    clock.set(2026, 3, 1, 19, 59, 0);
    auto store = make({}, std::chrono::milliseconds(20));
    store->record_ayam_crossing(1);
    store->record_ayam_crossing(2);
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db_path().c_str(), &raw), SQLITE_OK);
        // The trigger is part of the database's schema, so it also applies to the store's own
        // connection. It makes each insert into batches fail with this text, while the database
        // can still be opened and read. The table has to exist first, which is why the store is
        // made before this.
        sqlite3_exec(raw,
                     "CREATE TRIGGER refuse BEFORE INSERT ON batches BEGIN "
                     "SELECT RAISE(ABORT, 'disk says no'); END",
                     nullptr, nullptr, nullptr);
        sqlite3_close(raw);
    }
    clock.advance(60);
    // The failed insert does not hold up the new day: its first batch opens and counts as usual.
    EXPECT_EQ(store->record_ayam_crossing(3), std::make_pair(1, true));
    EXPECT_TRUE(events.has_line_with("Failed to persist batch: disk says no"));
    EXPECT_TRUE(store->check_cutoff_reset());
    EXPECT_TRUE(store->persistence_failing());
    EXPECT_EQ(store->current_batch_number(), 1);
    // The waiting batch is written to the state file, so it does not exist in memory alone.
    EXPECT_NE(read_file(state_path()).find("\"pending_closes\""), std::string::npos);

    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db_path().c_str(), &raw), SQLITE_OK);
        sqlite3_exec(raw, "DROP TRIGGER refuse", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
    }
    // With the trigger gone, the waiting batch must be stored by the time this call returns, and
    // its entry must leave the state file.
    store->on_frame();
    EXPECT_FALSE(store->persistence_failing());
    EXPECT_EQ(read_file(state_path()).find("\"pending_closes\""), std::string::npos);
    // Ends the new day's open batch, so that both days have a row to compare.
    store->shutdown();
    DbReader db(db_path());
    // Both rows carry number 1 because numbering starts again each counting day. Ordering by id
    // shows that the old day's batch went in first, late but under its own date.
    EXPECT_EQ(db.rows("SELECT counting_date, batch_number, count FROM batches ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"2026-03-01", "1", "2"},
                                                     {"2026-03-02", "1", "1"}}));
    EXPECT_EQ(db.summary_mismatches(), 0);
}

}  // namespace
