// The batch store against storage that misbehaves: locked, corrupt,
// read-only and full databases and disks, a second store on the same files,
// numbers that are already taken, and callbacks that call back. Every case
// checks what is stored, what the state file holds and what was said.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "batch_test_util.hpp"
#include "db_hold.hpp"
#include "small_fs.hpp"

namespace {

using std::chrono::milliseconds;

std::string construction_error(const std::function<void()>& build) {
    try {
        build();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class BatchFaults : public ::testing::Test, public StoreFixture {
  protected:
    BatchStoreTiming quick() {
        BatchStoreTiming t = clock.timing();
        t.start_lock_wait = milliseconds(300);
        t.retry_period = milliseconds(0);
        return t;
    }
    std::unique_ptr<BatchStore> make_at(const std::string& db, const std::string& state,
                                        BatchStoreTiming t) {
        auto store = std::make_unique<BatchStore>(db, state, "CC1", "ayam-potong", "20:00",
                                                  1000.0f, 0.0f, 0, 0, events.log_fn(), t);
        store->set_batch_closed_callback(events.close_fn());
        return store;
    }
};

TEST_F(BatchFaults, StartFailsClearlyAndLeavesTheStateFileAlone) {
    // Each start finds an open batch in the state file that it cannot resolve
    // against the database: it must stop, not resume a guess or overwrite it.
    struct Case {
        const char* name;
        std::function<void(const std::string& db)> damage;
        const char* reason;
    };
    std::unique_ptr<DbHold> hold;
    const Case cases[] = {
        {"locked by another process",
         [&](const std::string& db) { hold = std::make_unique<DbHold>(db); }, "is locked"},
        {"not a database", [](const std::string& db) { write_file(db, std::string(4096, 'x')); },
         "move it aside or restore it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir case_dir;
        const std::string db = case_dir.file("t.db");
        const std::string state = case_dir.file("s.json");
        write_file(state, kResumable);
        c.damage(db);
        const std::string error = construction_error([&] { make_at(db, state, quick()); });
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(read_file(state), kResumable);
        hold.reset();
    }
}

TEST_F(BatchFaults, StartWaitsForAShortLockAndThenResumes) {
    make_at(db_path(), state_path(), quick()).reset();  // creates the tables
    write_file(state_path(), kResumable);
    DbHold hold(db_path());
    std::thread release([&] {
        std::this_thread::sleep_for(milliseconds(300));
        hold.release();
    });
    BatchStoreTiming t = quick();
    t.start_lock_wait = milliseconds(10000);
    auto store = make_at(db_path(), state_path(), t);
    release.join();
    EXPECT_EQ(store->current_batch_count(), 2);
    EXPECT_TRUE(events.has_line_with("Resumed batch #3 with count=2"));
}

TEST_F(BatchFaults, SecondStoreOnTheSameStateFileIsRefused) {
    auto first = make();
    first->record_ayam_crossing(1);
    EXPECT_TRUE(state_file_in_use(state_path()));
    const std::string error = construction_error([&] { make(); });
    EXPECT_NE(error.find("is in use by another process"), std::string::npos) << error;
    EXPECT_EQ(first->current_batch_count(), 1);
    first.reset();
    EXPECT_FALSE(state_file_in_use(state_path()));
    EXPECT_EQ(make()->current_batch_count(), 1) << "free again once the first is gone";
}

TEST_F(BatchFaults, LockedDatabaseMidRunNeitherStallsNorLosesABatch) {
    auto store = make_at(db_path(), state_path(), quick());
    for (int id = 1; id <= 4; ++id) store->record_ayam_crossing(id);
    store->record_talenan_crossing(90, 0.9f);  // batch 1 stored: the day's total is 4
    {
        DbHold hold(db_path());
        // The on-screen figures come from memory: right, and without a wait.
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(store->record_ayam_crossing(5), std::make_pair(1, true));
        store->record_ayam_crossing(6);
        for (int f = 0; f < 100; ++f) EXPECT_EQ(store->display_total(), 6);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        EXPECT_EQ(store->current_batch_number(), 2);

        // A board while the database is held: the batch waits, counting goes on.
        EXPECT_TRUE(store->record_talenan_crossing(91, 0.9f));
        EXPECT_TRUE(store->persistence_failing());
        // Only the database is behind: the state file holds every count.
        EXPECT_FALSE(store->state_file_failing());
        EXPECT_EQ(store->batches_waiting(), 1u);
        EXPECT_EQ(store->record_ayam_crossing(7), std::make_pair(1, true));
        EXPECT_EQ(store->current_batch_number(), 3);
        store->on_frame();
        EXPECT_TRUE(store->persistence_failing());
    }
    store->on_frame();
    EXPECT_FALSE(store->persistence_failing());
    store->reset();
    DbReader db(db_path());
    EXPECT_EQ(db.rows("SELECT batch_number, count FROM batches ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1", "4"}, {"2", "2"}, {"3", "1"}}));
    EXPECT_EQ(db.summary_mismatches(), 0);
}

TEST_F(BatchFaults, TakenNumbersAreResolvedNotRetriedForever) {
    // Another run stored batch 2 of the day under this camera meanwhile: this
    // batch is different, so it is stored under the next free number.
    auto store = make();
    for (int id = 1; id <= 2; ++id) store->record_ayam_crossing(id);
    store->reset();
    store->record_ayam_crossing(3);
    {
        sqlite3* raw = nullptr;
        sqlite3_open(db_path().c_str(), &raw);
        sqlite3_exec(raw,
                     "INSERT INTO batches (counting_date, batch_number, camera_name, object_label, "
                     "count, start_time, end_time) VALUES ('2026-03-01', 2, 'CC1', 'ayam-potong', "
                     "9, 'a', 'b'); UPDATE daily_summaries SET total_count = total_count + 9, "
                     "total_batches = total_batches + 1",
                     nullptr, nullptr, nullptr);
        sqlite3_close(raw);
    }
    store->reset();
    EXPECT_TRUE(events.has_line_with(
        "Batch #2 of 2026-03-01 was already stored by another run; stored as #3"));
    EXPECT_FALSE(store->persistence_failing());

    // A number at the top of the range does not make the next one overflow.
    {
        sqlite3* raw = nullptr;
        sqlite3_open(db_path().c_str(), &raw);
        sqlite3_exec(raw, "UPDATE batches SET batch_number = 2147483647 WHERE batch_number = 3",
                     nullptr, nullptr, nullptr);
        sqlite3_close(raw);
    }
    store.reset();
    store = make();
    store->record_ayam_crossing(4);
    EXPECT_EQ(store->current_batch_number(), 3) << "the lowest free number";
    store->reset();
    DbReader db(db_path());
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM batches WHERE batch_number < 1"), 0);
    EXPECT_EQ(db.summary_mismatches(), 0);
}

TEST_F(BatchFaults, ACloseIsStoredBeforeItIsAnnounced) {
    // Whoever reads the "ended" line (a person, a supervisor that kills the
    // process right then) finds the batch in the database.
    std::vector<long long> rows_at_announcement;
    BatchStore store(db_path(), state_path(), "CC1", "ayam-potong", "20:00", 1000.0f, 0.0f, 0, 0,
                     [&](const std::string& line) {
                         if (line.find(" ended | ") == std::string::npos) return;
                         DbReader db(db_path());
                         rows_at_announcement.push_back(
                             db.value("SELECT COUNT(*) FROM batches"));
                     },
                     clock.timing());
    store.record_ayam_crossing(1);
    store.record_talenan_crossing(2, 0.9f);
    EXPECT_EQ(rows_at_announcement, std::vector<long long>{1});
    EXPECT_FALSE(file_exists(state_path()));
}

TEST_F(BatchFaults, CallbacksMayCallTheStoreAndComeInCloseOrder) {
    // On a live clock a timeout closes the batch on the store's own thread;
    // the callback asks the store for figures there.
    StoreSettings s;
    s.timeout_s = 0.0f;
    auto store = make(s);
    std::vector<std::pair<int32_t, int32_t>> seen;  // (closed number, open number then)
    std::mutex seen_mutex;
    std::condition_variable seen_cv;
    BatchStore* raw = store.get();
    store->set_batch_closed_callback([&](int32_t number, const std::string&) {
        const int32_t open = raw->current_batch_number();
        std::lock_guard<std::mutex> lock(seen_mutex);
        seen.emplace_back(number, open);
        seen_cv.notify_all();
    });
    for (int b = 0; b < 3; ++b) {
        store->record_ayam_crossing(10 + b);
        std::unique_lock<std::mutex> lock(seen_mutex);
        ASSERT_TRUE(seen_cv.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return seen.size() == static_cast<size_t>(b) + 1; }));
    }
    EXPECT_EQ(seen, (std::vector<std::pair<int32_t, int32_t>>{{1, 0}, {2, 0}, {3, 0}}));
}

TEST_F(BatchFaults, FullDiskKeepsCountsInMemoryAndCatchesUpWhenSpaceReturns) {
    SmallFs fs(dir.file("small"));
    if (!fs.available()) GTEST_SKIP() << "full-disk case skipped: " << fs.why_not();
    const std::string db = fs.file("t.db");
    const std::string state = fs.file("s.json");

    // Full at start: refused, clearly.
    make_at(db, state, quick()).reset();
    fs.fill();
    const std::string error = construction_error([&] { make_at(db, state, quick()); });
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    fs.free();

    // Full while counting: every count stays in memory, the failure is said
    // once per streak, boards still end their batches.
    auto store = make_at(db, state, quick());
    store->record_ayam_crossing(1);
    fs.fill();
    for (int id = 2; id <= 5; ++id) store->record_ayam_crossing(id);
    EXPECT_TRUE(store->persistence_failing());
    EXPECT_TRUE(store->state_file_failing());
    EXPECT_EQ(events.count_lines_with("Failed to write state file"), 1);
    store->record_talenan_crossing(50, 0.9f);
    for (int id = 6; id <= 8; ++id) store->record_ayam_crossing(id);
    store->on_frame();
    EXPECT_TRUE(store->persistence_failing());
    EXPECT_EQ(store->current_batch_number(), 2);

    fs.free();
    store->on_frame();
    EXPECT_FALSE(store->persistence_failing());
    EXPECT_FALSE(store->state_file_failing());
    EXPECT_EQ(store->batches_waiting(), 0u);
    EXPECT_TRUE(events.has_line_with("written again"));
    EXPECT_NE(read_file(state).find("\"count\": 3"), std::string::npos);
    {
        DbReader reader(db);
        EXPECT_EQ(reader.rows("SELECT batch_number, count FROM batches"),
                  (std::vector<std::vector<std::string>>{{"1", "5"}}));
    }
    store->reset();
}

TEST_F(BatchFaults, ReadOnlyDatabaseIsRefusedAtStart) {
    SmallFs fs(dir.file("small"));
    if (!fs.available()) GTEST_SKIP() << "read-only case skipped: " << fs.why_not();
    std::filesystem::create_directories(dir.file("state"));
    make_at(fs.file("t.db"), state_path(), quick()).reset();
    write_file(state_path(), kResumable);
    ASSERT_TRUE(fs.set_read_only(true));
    const std::string error =
        construction_error([&] { make_at(fs.file("t.db"), state_path(), quick()); });
    fs.set_read_only(false);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(read_file(state_path()), kResumable);
}

}  // namespace
