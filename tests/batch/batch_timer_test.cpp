#include <gtest/gtest.h>

#include <thread>

#include "batch_test_util.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

class BatchTimers : public ::testing::Test, public StoreFixture {};

TEST_F(BatchTimers, InactivityTimeoutFiresAtTheFirstWholeSecondThatReachesIt) {
    struct {
        float setting;
        milliseconds earliest;
    } cases[] = {{0.0f, milliseconds(0)}, {1.0f, milliseconds(1000)}, {2.5f, milliseconds(3000)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        TempDir case_dir;
        Events ev;
        BatchStore store(case_dir.file("t.db"), case_dir.file("s.json"), "CC1", "ayam-potong",
                         "20:00", c.setting, 30.0f, 0, 0, ev.log_fn(), clock.timing());
        store.set_batch_closed_callback(ev.close_fn());
        store.record_ayam_crossing(1);
        const auto armed = steady_clock::now();
        ASSERT_TRUE(ev.wait_for_closes(1, c.earliest + seconds(10)));
        const auto elapsed = steady_clock::now() - armed;
        EXPECT_GE(elapsed, c.earliest - milliseconds(20));
        EXPECT_EQ(ev.count_lines_with("Batch inactivity timeout reached"), 1);
        EXPECT_EQ(store.current_batch_number(), 0);
        DbReader db(case_dir.file("t.db"));
        EXPECT_EQ(db.value("SELECT COUNT(*) FROM batches"), 1);
    }
}

TEST_F(BatchTimers, NewerArmingSupersedesTheOlderOne) {
    StoreSettings s;
    s.timeout_s = 1.0f;
    auto store = make(s);
    store->record_ayam_crossing(1);
    std::this_thread::sleep_for(milliseconds(600));
    store->record_ayam_crossing(2);
    const auto rearmed = steady_clock::now();
    ASSERT_TRUE(events.wait_for_closes(1, seconds(10)));
    EXPECT_GE(steady_clock::now() - rearmed, milliseconds(980));
    EXPECT_EQ(store->current_batch_number(), 0);
    // The superseded arming must not fire later on its own.
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(events.count_lines_with("Batch inactivity timeout reached"), 1);
    EXPECT_EQ(events.closes().size(), 1u);
}

TEST_F(BatchTimers, CuttingBoardDisarmsTheInactivityTimer) {
    StoreSettings s;
    s.timeout_s = 1.0f;
    auto store = make(s);
    store->record_ayam_crossing(1);
    ASSERT_TRUE(store->record_talenan_crossing(2, 0.9f));
    std::this_thread::sleep_for(milliseconds(1800));
    EXPECT_EQ(events.count_lines_with("Batch inactivity timeout reached"), 0);
    EXPECT_EQ(events.closes().size(), 1u);
}

TEST_F(BatchTimers, WatcherClosesTheBatchOnceTheCountingDayChanges) {
    clock.set(2026, 3, 1, 19, 59, 50);
    auto store = make({}, milliseconds(20));
    store->start_cutoff_watcher();
    store->record_ayam_crossing(1);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(events.closes().empty()) << "same counting day: nothing to do";
    EXPECT_FALSE(store->check_cutoff_reset());

    clock.set(2026, 3, 1, 20, 0, 10);
    ASSERT_TRUE(events.wait_for_closes(1, seconds(10)));
    EXPECT_EQ(events.closes()[0], std::make_pair(1, std::string("2026-03-01")));
    EXPECT_TRUE(events.has_line_with("Daily cutoff reached - finalizing batch"));
    // The callback runs inside the close; the store's lock orders us after it.
    EXPECT_EQ(store->current_batch_number(), 0);
    EXPECT_TRUE(store->check_cutoff_reset());
    EXPECT_FALSE(store->check_cutoff_reset());

    // No batch open at the next cutoff: no message, no reset.
    clock.set(2026, 3, 2, 20, 0, 10);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(events.count_lines_with("Daily cutoff reached"), 1);
    EXPECT_FALSE(store->check_cutoff_reset());
    EXPECT_EQ(store->record_ayam_crossing(2), std::make_pair(1, true));
    EXPECT_TRUE(events.has_line_with("Started batch #1 for 2026-03-03"));
}

TEST_F(BatchTimers, DestructionWakesEverySleeperAtOnce) {
    for (bool with_shutdown : {false, true}) {
        SCOPED_TRACE(with_shutdown);
        TempDir case_dir;
        Events ev;
        auto store = std::make_unique<BatchStore>(case_dir.file("t.db"), case_dir.file("s.json"),
                                                  "CC1", "ayam-potong", "20:00", 1000.0f, 1000.0f,
                                                  0, 0, ev.log_fn(), clock.timing());
        store->start_cutoff_watcher();  // sleeps 60 s between checks
        store->record_ayam_crossing(1);
        store->record_talenan_crossing(2, 0.9f);  // opens a 1000 s ignore window
        store->record_ayam_crossing(3);           // arms a 1000 s inactivity timer
        const auto t0 = steady_clock::now();
        if (with_shutdown) store->shutdown();
        store.reset();
        EXPECT_LT(steady_clock::now() - t0, seconds(1));
        // Without shutdown the open batch is left in its file for the next start.
        EXPECT_EQ(file_exists(case_dir.file("s.json")), !with_shutdown);
    }
}

}  // namespace
