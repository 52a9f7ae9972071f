#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "batch_test_util.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

class BatchTimers : public ::testing::Test, public StoreFixture {};

// A store on video time: nothing happens until the test moves the clock and
// asks for the deadlines, as the frame loop does once per frame.
class VideoTimers : public ::testing::Test {
  protected:
    std::unique_ptr<BatchStore> make(float timeout_s, float ignore_s,
                                     const std::string& cutoff = "20:00") {
        clock = RunClock::video(std::chrono::system_clock::from_time_t(start));
        BatchStoreTiming timing;
        timing.clock = clock;
        auto store = std::make_unique<BatchStore>(dir.file("t.db"), dir.file("s.json"), "CC1",
                                                  "ayam-potong", cutoff, timeout_s, ignore_s, 0,
                                                  0, events.log_fn(), timing);
        store->set_batch_closed_callback(events.close_fn());
        return store;
    }
    // Moves video time in 40 ms frames up to `until`, checking deadlines at
    // each frame; returns the position at which the first close happened.
    milliseconds run_until_close(BatchStore& store, milliseconds until) {
        const size_t before = events.closes().size();
        while (clock->position() < until) {
            store.on_frame();
            if (events.closes().size() > before)
                return std::chrono::duration_cast<milliseconds>(clock->position());
            clock->advance_by(milliseconds(40));
        }
        return milliseconds(-1);
    }

    TempDir dir;
    Events events;
    std::time_t start = FakeClock::local_time_of(2026, 3, 1, 10, 0, 0);
    std::shared_ptr<RunClock> clock;
};

TEST_F(VideoTimers, InactivityTimeoutFiresAtTheFirstWholeSecondThatReachesIt) {
    struct {
        float setting;
        milliseconds at;
    } cases[] = {{0.0f, milliseconds(0)},
                 {-1.0f, milliseconds(0)},
                 {1.0f, milliseconds(1000)},
                 {2.5f, milliseconds(3000)},
                 {300.0f, milliseconds(300000)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        auto store = make(c.setting, 30.0f);
        store->record_ayam_crossing(1);
        EXPECT_EQ(run_until_close(*store, milliseconds(400000)), c.at);
        EXPECT_EQ(store->current_batch_number(), 0);
        store.reset();
        std::filesystem::remove(dir.file("t.db"));
    }
    EXPECT_EQ(events.count_lines_with("Batch inactivity timeout reached"), 5);
}

TEST_F(VideoTimers, ActivityRearmsAndNothingRunsOnItsOwn) {
    auto store = make(1.0f, 30.0f);
    store->record_ayam_crossing(1);
    // Real time passing does nothing: only the video clock counts.
    std::this_thread::sleep_for(milliseconds(1200));
    store->on_frame();
    EXPECT_EQ(store->current_batch_number(), 1);

    clock->advance_to(milliseconds(600));
    store->ping_activity();  // a chicken in view re-arms the timer
    EXPECT_EQ(run_until_close(*store, milliseconds(5000)), milliseconds(1600));

    // The stored times are video times: one whole second after the start.
    DbReader db(dir.file("t.db"));
    EXPECT_EQ(db.rows("SELECT start_time, end_time FROM batches"),
              (std::vector<std::vector<std::string>>{{"2026-03-01T10:00:00", "2026-03-01T10:00:01"}}));
}

TEST_F(VideoTimers, IgnoreWindowRunsOnVideoTime) {
    // With a 30 s window: boards 10 and 29 s after an accepted one are
    // ignored, one 32 s after it is accepted, however fast they arrive.
    auto store = make(1000.0f, 30.0f);
    EXPECT_TRUE(store->record_talenan_crossing(1, 0.9f));
    for (const auto& [at, accepted] : {std::make_pair(10, false), std::make_pair(29, false),
                                       std::make_pair(32, true)}) {
        clock->advance_to(std::chrono::seconds(at));
        store->on_frame();
        EXPECT_EQ(store->record_talenan_crossing(2, 0.9f), accepted) << at;
    }
}

TEST_F(VideoTimers, CutoffClosesTheBatchAtTheFirstFramePastIt) {
    start = FakeClock::local_time_of(2026, 3, 1, 19, 59, 50);
    auto store = make(1000.0f, 30.0f);
    store->start_cutoff_watcher();  // no thread on video time
    store->record_ayam_crossing(1);
    clock->advance_to(std::chrono::seconds(9));
    store->on_frame();
    EXPECT_TRUE(events.closes().empty());
    EXPECT_FALSE(store->check_cutoff_reset());

    clock->advance_to(std::chrono::seconds(10));
    store->on_frame();
    ASSERT_EQ(events.closes().size(), 1u);
    EXPECT_EQ(events.closes()[0], std::make_pair(1, std::string("2026-03-01")));
    EXPECT_TRUE(events.has_line_with("Daily cutoff reached - finalizing batch"));
    EXPECT_TRUE(store->check_cutoff_reset());
    EXPECT_FALSE(store->check_cutoff_reset());
    EXPECT_EQ(store->record_ayam_crossing(2), std::make_pair(1, true));
    EXPECT_TRUE(events.has_line_with("Started batch #1 for 2026-03-02"));
}

// The live clock: the store's own threads keep the same deadlines.
TEST_F(BatchTimers, LiveInactivityTimeoutFiresOnItsThread) {
    struct {
        float setting;
        milliseconds earliest;
    } cases[] = {{0.0f, milliseconds(0)}, {1.0f, milliseconds(1000)}};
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
    // The second crossing comes well within the first arming's time, even
    // on a machine busy enough to wake this thread seconds late.
    StoreSettings s;
    s.timeout_s = 4.0f;
    auto store = make(s);
    const auto armed = steady_clock::now();
    store->record_ayam_crossing(1);
    std::this_thread::sleep_for(milliseconds(600));
    store->record_ayam_crossing(2);
    const auto rearmed = steady_clock::now();
    ASSERT_LT(rearmed - armed, seconds(4)) << "the second crossing came after the timeout";
    ASSERT_TRUE(events.wait_for_closes(1, seconds(30)));
    EXPECT_GE(steady_clock::now() - rearmed, milliseconds(3980));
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

namespace {

// A live clock whose monotonic time only the test moves. The store's threads
// wait for real time and never reach its deadlines: what happens is what
// the calls decide by their own time.
class HeldLiveClock {
  public:
    explicit HeldLiveClock(std::time_t start) : start_(start) {}
    std::shared_ptr<RunClock> clock() {
        return RunClock::live([this] { return std::chrono::system_clock::from_time_t(wall_.load()); },
                              [this] { return RunClock::MonoTime(milliseconds(mono_ms_.load())); });
    }
    void advance(milliseconds by) {
        mono_ms_ += by.count();
        wall_ = start_ + mono_ms_.load() / 1000;
    }

  private:
    const std::time_t start_;
    std::atomic<std::time_t> wall_{start_};
    std::atomic<long long> mono_ms_{0};
};

// One store on either clock, whose time the test moves by hand.
struct ClockedStore {
    ClockedStore(bool video, float timeout_s, float ignore_s,
                 std::time_t start = FakeClock::local_time_of(2026, 3, 1, 10, 0, 0))
        : held(start) {
        std::shared_ptr<RunClock> c;
        if (video) {
            c = video_clock = RunClock::video(std::chrono::system_clock::from_time_t(start));
        } else {
            c = held.clock();
        }
        BatchStoreTiming timing;
        timing.clock = c;
        store = std::make_unique<BatchStore>(dir.file("t.db"), dir.file("s.json"), "CC1",
                                             "ayam-potong", "20:00", timeout_s, ignore_s, 0, 0,
                                             events.log_fn(), timing);
    }
    void advance(milliseconds by) {
        if (video_clock) {
            video_clock->advance_by(by);
        } else {
            held.advance(by);
        }
    }

    HeldLiveClock held;
    TempDir dir;
    Events events;
    std::shared_ptr<RunClock> video_clock;
    std::unique_ptr<BatchStore> store;
};

TEST(TimerEdges, BoardsAtTheEdgesOfTheIgnoreWindowOnBothClocks) {
    // A window ends at the first whole second that reaches its setting; a
    // board at its end is taken, one a moment before is ignored, and a
    // window of no length ignores nothing, not even a board at the same
    // moment (live) or in the same frame (file).
    struct {
        float window_s;
        milliseconds after;
        bool taken;
    } cases[] = {{0.0f, milliseconds(0), true},       {-5.0f, milliseconds(0), true},
                 {1.0f, milliseconds(0), false},      {1.0f, milliseconds(999), false},
                 {1.0f, milliseconds(1000), true},    {2.5f, milliseconds(2999), false},
                 {2.5f, milliseconds(3000), true},    {30.0f, milliseconds(29999), false},
                 {30.0f, milliseconds(30000), true},  {30.0f, milliseconds(45000), true}};
    for (bool video : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(video ? "video" : "live") + " clock, window " +
                         std::to_string(c.window_s) + " s, board after " +
                         std::to_string(c.after.count()) + " ms");
            ClockedStore s(video, 1000.0f, c.window_s);
            s.store->record_ayam_crossing(1);
            ASSERT_TRUE(s.store->record_talenan_crossing(90, 0.9f));
            s.advance(c.after);
            s.store->record_ayam_crossing(2);
            EXPECT_EQ(s.store->record_talenan_crossing(91, 0.9f), c.taken);
            // A taken board closed the second batch; an ignored one left it open.
            EXPECT_EQ(s.store->current_batch_number(), c.taken ? 0 : 2);
        }
    }
}

TEST(TimerEdges, ACrossingAfterTheTimeoutStartsANewBatchWhateverTheThreadsDo) {
    for (bool video : {false, true}) {
        SCOPED_TRACE(video ? "video clock" : "live clock");
        ClockedStore s(video, 10.0f, 30.0f);
        s.store->record_ayam_crossing(1);
        s.advance(milliseconds(9999));
        EXPECT_EQ(s.store->record_ayam_crossing(2), std::make_pair(2, false));
        // Activity a moment before the deadline re-arms it; at the deadline
        // it is too late: the batch ended then, and the ping opens nothing.
        s.advance(milliseconds(9999));
        s.store->ping_activity();
        s.advance(milliseconds(10000));
        s.store->ping_activity();
        EXPECT_EQ(s.store->current_batch_number(), 0);
        EXPECT_EQ(s.store->record_ayam_crossing(3), std::make_pair(1, true));
        EXPECT_EQ(s.store->current_batch_number(), 2);
        EXPECT_EQ(s.events.count_lines_with("Batch inactivity timeout reached"), 1);
        s.store.reset();
        DbReader db(s.dir.file("t.db"));
        EXPECT_EQ(db.rows("SELECT batch_number, count FROM batches"),
                  (std::vector<std::vector<std::string>>{{"1", "2"}}));
    }
}

TEST(TimerEdges, AtTheCutoffTheDaysBatchEndsAsACutoffsOnBothClocks) {
    // A board at the cutoff's moment finds the day's batch already ended by
    // the cutoff, as the next frame would have: the new day's reset follows
    // whichever came first.
    for (bool video : {false, true}) {
        SCOPED_TRACE(video ? "video clock" : "live clock");
        ClockedStore s(video, 1000.0f, 30.0f, FakeClock::local_time_of(2026, 3, 1, 19, 59, 50));
        s.store->start_cutoff_watcher();  // checks once a minute: never in time here
        s.store->record_ayam_crossing(1);
        s.advance(milliseconds(9999));
        EXPECT_EQ(s.store->record_ayam_crossing(2), std::make_pair(2, false));
        s.advance(milliseconds(1));
        EXPECT_TRUE(s.store->record_talenan_crossing(90, 0.9f));
        EXPECT_TRUE(s.store->check_cutoff_reset());
        EXPECT_TRUE(s.events.has_line_with("Daily cutoff reached - finalizing batch"));
        s.store.reset();
        DbReader db(s.dir.file("t.db"));
        EXPECT_EQ(db.rows("SELECT counting_date, batch_number, count, end_time FROM batches"),
                  (std::vector<std::vector<std::string>>{
                      {"2026-03-01", "1", "2", "2026-03-01T20:00:00"}}));
    }
}

}  // namespace
