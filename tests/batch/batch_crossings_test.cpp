// The crossings behind each count: every counted crossing of a batch is kept
// with it (state file while open or waiting, rows of `crossings` once stored)
// and nowhere else, through every way a batch ends, a kill, a database that
// refuses it for a while, a taken number and files of an earlier version.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>

#include "batch_test_util.hpp"
#include "process.hpp"

namespace {

using Rows = std::vector<std::vector<std::string>>;
using nlohmann::json;

// Parsing throws when the file is missing or empty, so a test that expects a state file fails here
// instead of comparing against an empty document.
json read_json(const std::string& path) {
    std::ifstream in(path);
    return json::parse(in);
}

// Stored batches whose count differs from their number of crossing rows.
long long batches_off_their_rows(DbReader& db) {
    // The inner count is zero for a batch without rows, so a batch with count 70 and no crossings
    // is reported, where a plain join would drop it. Rows whose batch does not exist are not seen
    // from this side and need a query of their own.
    return db.value(
        "SELECT COUNT(*) FROM batches b WHERE b.count != "
        "(SELECT COUNT(*) FROM crossings c WHERE c.batch_id = b.id)");
}

// A store on video time from 2026-03-01 10:00:00 local, so crossing times
// carry milliseconds the test chooses.
struct VideoStore {
    // Members are built in declaration order, so the clock, both paths and the event recorder
    // exist before the body calls open(), which uses them all.
    explicit VideoStore(const std::string& dir, int32_t min_objects = 0)
        : clock(RunClock::video(
              std::chrono::system_clock::from_time_t(FakeClock::local_time_of(2026, 3, 1, 10, 0, 0)))),
          db(dir + "/t.db"),
          state(dir + "/s.json") {
        open(min_objects);
    }
    // Starts a store on the same clock and files, so calling it again acts as a program restart.
    // The new store is constructed before the assignment would destroy an old one, so a test that
    // restarts must empty the pointer first. The listener is attached after construction, so batch
    // events raised while the constructor runs do not reach it; log lines do.
    void open(int32_t min_objects = 0) {
        BatchStoreTiming timing;
        timing.clock = clock;
        store = std::make_unique<BatchStore>(db, state, "CC1", "ayam-potong", "20:00", 1000.0f,
                                             0.0f, min_objects, 0, events.log_fn(), timing);
        store->add_batch_event_listener(events.event_fn());
    }
    // The argument is an offset from the 10:00:00 start and not a step from the last call:
    // at_ms(1234) gives 10:00:01.234, and a later at_ms(2001) gives 10:00:02.001.
    void at_ms(long long ms) { clock->advance_to(std::chrono::milliseconds(ms)); }

    std::shared_ptr<RunClock> clock;
    std::string db;
    std::string state;
    // Declared ahead of the store so that it is destroyed after it: the store holds callbacks
    // obtained from this object.
    Events events;
    std::unique_ptr<BatchStore> store;
};

TEST(BatchCrossings, EachStoredBatchHoldsExactlyItsCountedCrossingsInOrder) {
    struct Case {
        const char* name;
        // Ends the open batch; the clock stands at 10:00:05.
        std::function<void(VideoStore&)> close;
    };
    // Three ways to end a batch that must leave the same rows. Shutdown also ends the use of the
    // store, which is why the loop treats it apart afterwards.
    const std::vector<Case> cases = {
        {"board", [](VideoStore& v) { v.store->record_talenan_crossing(900, 0.9f); }},
        {"reset", [](VideoStore& v) { v.store->reset(); }},
        {"shutdown", [](VideoStore& v) { v.store->shutdown(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        VideoStore v(dir.path());
        // Second batch first in the file order below: ids must follow the
        // batch each crossing was counted into.
        v.at_ms(1234);
        // The pair is the score and whether a crop goes with the crossing: true yields a crop path
        // here, while false for track 6 ends as NULL in its row.
        const CountedCrossing first = v.store->record_ayam_crossing(5, {0.91f, true});
        v.at_ms(2001);
        v.store->record_ayam_crossing(6, {0.82f, false});
        v.at_ms(2500);
        // Track 5 returns with a better score while its batch is open. The stored row must still
        // show 0.91 and 10:00:01.234, and track 7 must get seq 3, so a repeat neither updates the
        // first crossing nor uses up a place in the order.
        const CountedCrossing again = v.store->record_ayam_crossing(5, {0.95f, true});
        v.at_ms(3999);
        v.store->record_ayam_crossing(7, {0.73f, true});
        EXPECT_TRUE(first.counted && first.opened);
        EXPECT_EQ(first.crop_file, "2026-03-01/crops/batch_1/track_5.jpg");
        EXPECT_FALSE(again.counted) << "a track counts once";
        EXPECT_EQ(again.crop_file, "") << "no crop for a crossing that was not counted";
        EXPECT_EQ(again.count, 2);
        v.at_ms(5000);
        c.close(v);
        // A second batch with one crossing makes a mix-up between batches visible: a row filed
        // under the wrong batch would change the rows of batch 1 or upset the count check.
        if (std::string(c.name) != "shutdown") {
            v.at_ms(6000);
            v.store->record_ayam_crossing(8, {0.5f, true});
            v.store->reset();
        }

        DbReader db(v.db);
        // The score is rounded in SQL because a float such as 0.91f has no exact decimal form and
        // would not compare equal as text.
        EXPECT_EQ(db.rows("SELECT b.batch_number, c.seq, c.track_id, c.crossed_at, "
                          "printf('%.2f', c.score), c.crop_file FROM crossings c JOIN batches b "
                          "ON b.id = c.batch_id WHERE b.batch_number = 1 ORDER BY c.seq"),
                  (Rows{{"1", "1", "5", "2026-03-01 10:00:01.234", "0.91",
                         "2026-03-01/crops/batch_1/track_5.jpg"},
                        {"1", "2", "6", "2026-03-01 10:00:02.001", "0.82", "NULL"},
                        {"1", "3", "7", "2026-03-01 10:00:03.999", "0.73",
                         "2026-03-01/crops/batch_1/track_7.jpg"}}));
        EXPECT_EQ(batches_off_their_rows(db), 0);
        // The opposite direction of the check above: no crossing may point at a batch that is not
        // there.
        EXPECT_EQ(db.value("SELECT COUNT(*) FROM crossings WHERE batch_id NOT IN "
                           "(SELECT id FROM batches)"),
                  0);
    }
}

TEST(BatchCrossings, CutoffStoresTheOldDaysCrossingsBeforeTheNewDayCounts) {
    TempDir dir;
    VideoStore v(dir.path());
    v.at_ms(0);
    v.store->record_ayam_crossing(1, {0.9f, true});
    // A quarter second past the 20:00 cutoff, in the next counting day.
    v.at_ms(10LL * 3600 * 1000 + 250);
    // Nothing closes the first batch explicitly; this crossing is the first call after the cutoff.
    // Its counting date moves to 2026-03-02 and numbering restarts at 1, while its crossed_at
    // keeps the wall-clock date, 2026-03-01 20:00:00.250.
    const CountedCrossing next = v.store->record_ayam_crossing(2, {0.8f, true});
    EXPECT_EQ(next.counting_date, "2026-03-02");
    EXPECT_EQ(next.crop_file, "2026-03-02/crops/batch_1/track_2.jpg");
    v.store->shutdown();
    DbReader db(v.db);
    EXPECT_EQ(db.rows("SELECT b.counting_date, c.track_id, c.crossed_at FROM crossings c JOIN "
                      "batches b ON b.id = c.batch_id ORDER BY b.id"),
              (Rows{{"2026-03-01", "1", "2026-03-01 10:00:00.000"},
                    {"2026-03-02", "2", "2026-03-01 20:00:00.250"}}));
}

TEST(BatchCrossings, DiscardedBatchStoresNoneAndNamesItsCropsToGoWithIt) {
    TempDir dir;
    VideoStore v(dir.path(), 3);
    v.store->record_ayam_crossing(1, {0.9f, true});
    v.store->record_ayam_crossing(2, {0.9f, false});
    v.store->record_ayam_crossing(3, {0.9f, true});
    v.store->reset();  // three: stored
    v.store->record_ayam_crossing(4, {0.9f, true});
    v.store->record_ayam_crossing(5, {0.9f, false});
    v.store->record_ayam_crossing(6, {0.9f, true});
    v.store->record_talenan_crossing(900, 0.9f);  // stored as well
    v.store->record_ayam_crossing(7, {0.9f, true});
    v.store->record_ayam_crossing(8, {0.9f, false});
    v.store->reset();  // two: discarded

    const std::vector<BatchEvent> events = v.events.batch_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().outcome, "discarded");
    // Batch 3 held tracks 7 and 8, one short of the minimum of three. Track 8 had no crop, so the
    // list names a single file.
    EXPECT_EQ(events.back().discarded_crops,
              (std::vector<std::string>{"2026-03-01/crops/batch_3/track_7.jpg"}));
    for (const BatchEvent& e : events)
        if (e.outcome == "stored") {
            EXPECT_TRUE(e.discarded_crops.empty());
        }
    DbReader db(v.db);
    EXPECT_EQ(db.rows("SELECT b.batch_number, group_concat(c.track_id) FROM crossings c JOIN "
                      "batches b ON b.id = c.batch_id GROUP BY b.id ORDER BY b.id"),
              (Rows{{"1", "1,2,3"}, {"2", "4,5,6"}}));
}

TEST(BatchCrossings, BatchWaitingForTheDatabaseCarriesItsCrossings) {
    TempDir dir;
    VideoStore v(dir.path());
    v.store->record_ayam_crossing(1, {0.5f, true});  // opens the database's schema
    v.store->reset();
    // The trigger refuses updates and not inserts. The batch stored above has already created the
    // day's summary row, so storing the next one has to update it and fails.
    exec_sql(v.db,
             "CREATE TRIGGER refuse BEFORE UPDATE ON daily_summaries BEGIN "
             "SELECT RAISE(ABORT, 'summary refused'); END");
    v.at_ms(1500);
    v.store->record_ayam_crossing(2, {0.6f, true});
    v.store->record_ayam_crossing(3, {0.7f, false});
    v.store->record_talenan_crossing(900, 0.9f);
    ASSERT_TRUE(v.store->persistence_failing());
    v.store->record_ayam_crossing(4, {0.8f, true});  // the next batch, open

    const json doc = read_json(v.state);
    ASSERT_EQ(doc["pending_closes"].size(), 1u);
    EXPECT_EQ(doc["pending_closes"][0]["crossings"].size(), 2u);
    EXPECT_EQ(doc["crossings"].size(), 1u);
    {
        DbReader db(v.db);
        // The one row belongs to batch 1. The refused batch's crossings must be rolled back along
        // with its batch row, or storing it later would duplicate them.
        EXPECT_EQ(db.value("SELECT COUNT(*) FROM crossings"), 1) << "nothing of the refused batch";
    }

    // The next start stores the waiting batch with its crossings and resumes
    // the open one with its own.
    exec_sql(v.db, "DROP TRIGGER refuse");
    // This resets the pointer, destroying the store without an explicit close of the open batch;
    // the call through the arrow further down ends a batch. Track 5 can then join track 4 in the
    // resumed batch 3.
    v.store.reset();
    v.open();
    v.store->record_ayam_crossing(5, {0.9f, false});
    v.store->reset();
    DbReader db(v.db);
    EXPECT_EQ(db.rows("SELECT b.batch_number, group_concat(c.track_id) FROM crossings c JOIN "
                      "batches b ON b.id = c.batch_id GROUP BY b.id ORDER BY b.batch_number"),
              (Rows{{"1", "1"}, {"2", "2,3"}, {"3", "4,5"}}));
    EXPECT_EQ(batches_off_their_rows(db), 0);
}

TEST(BatchCrossings, BatchStoredUnderAnotherNumberKeepsItsCrossings) {
    TempDir dir;
    VideoStore v(dir.path());
    v.store->record_ayam_crossing(1, {0.9f, true});
    v.store->reset();
    v.store->record_ayam_crossing(2, {0.9f, true});
    v.store->record_ayam_crossing(3, {0.9f, true});
    // Another run stored a batch 2 meanwhile.
    exec_sql(v.db,
             "INSERT INTO batches (counting_date, batch_number, camera_name, object_label, count, "
             "start_time, end_time) VALUES ('2026-03-01', 2, 'CC1', 'ayam-potong', 9, 'a', 'b')");
    // The open batch was numbered 2 when its crops were named, but that number is now taken, so
    // the close has to store it as 3.
    v.store->reset();
    ASSERT_TRUE(v.events.has_line_with("stored as #3"));
    DbReader db(v.db);
    // The crop names stay those of the files written while it was batch 2.
    EXPECT_EQ(db.rows("SELECT b.batch_number, c.track_id, c.crop_file FROM crossings c JOIN "
                      "batches b ON b.id = c.batch_id ORDER BY b.batch_number, c.seq"),
              (Rows{{"1", "1", "2026-03-01/crops/batch_1/track_1.jpg"},
                    {"3", "2", "2026-03-01/crops/batch_2/track_2.jpg"},
                    {"3", "3", "2026-03-01/crops/batch_2/track_3.jpg"}}));
}

TEST(BatchCrossings, ForgottenCropIsNamedNowhere) {
    struct Case {
        const char* name;
        bool stored_first;  // the crop fails after its batch was stored
    } cases[] = {{"open batch", false}, {"stored batch", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        VideoStore v(dir.path());
        const std::string lost = v.store->record_ayam_crossing(1, {0.9f, true}).crop_file;
        v.store->record_ayam_crossing(2, {0.9f, true});
        if (c.stored_first) v.store->reset();
        // The crossing itself must survive, losing just its crop name. For an open batch the state
        // file is read right after this call, so the call must write it; for a stored batch the
        // database row must change.
        v.store->forget_crop(lost);
        if (!c.stored_first) {
            const json doc = read_json(v.state);
            EXPECT_TRUE(doc["crossings"][0]["crop_file"].is_null());
            EXPECT_TRUE(doc["crossings"][1]["crop_file"].is_string());
            v.store->reset();
        }
        DbReader db(v.db);
        EXPECT_EQ(db.rows("SELECT track_id, crop_file FROM crossings ORDER BY seq"),
                  (Rows{{"1", "NULL"}, {"2", "2026-03-01/crops/batch_1/track_2.jpg"}}));
    }
}

TEST(BatchCrossings, EarlierDatabaseGainsTheTableAndEarlierStateFileResumes) {
    TempDir dir;
    const std::string db_file = dir.file("t.db");
    exec_sql(db_file,
             std::string(kEarliestSchema) +
             "INSERT INTO batches (counting_date, batch_number, camera_name, object_label, count, "
             "start_time, end_time) VALUES ('2026-03-01', 1, 'CC1', 'ayam-potong', 70, "
             "'2026-03-01T08:00:00', '2026-03-01T08:30:00');"
             "INSERT INTO daily_summaries (counting_date, camera_name, object_label, total_count, "
             "total_batches) VALUES ('2026-03-01', 'CC1', 'ayam-potong', 70, 1);");
    // Every column is captured before the store first opens the file, so any rewriting of the old
    // row during the upgrade shows in the later comparison.
    const Rows old_batches = DbReader(db_file).rows("SELECT * FROM batches");
    // An open batch 3 with two counts, written before crossings were kept.
    write_file(dir.file("s.json"), kResumable);

    VideoStore v(dir.path());
    EXPECT_EQ(v.store->current_batch_count(), 2);
    v.store->record_ayam_crossing(20, {0.9f, false});
    v.store->reset();

    DbReader db(db_file);
    EXPECT_EQ(
        db.rows("SELECT name FROM pragma_table_info('crossings') ORDER BY cid"),
        (Rows{{"batch_id"}, {"seq"}, {"track_id"}, {"crossed_at"}, {"score"}, {"crop_file"}}));
    EXPECT_EQ(db.rows("SELECT * FROM batches WHERE batch_number = 1"), old_batches);
    // The resumed batch has the one crossing this version saw.
    EXPECT_EQ(db.rows("SELECT b.batch_number, b.count, c.seq, c.track_id FROM crossings c JOIN "
                      "batches b ON b.id = c.batch_id"),
              (Rows{{"3", "3", "1", "20"}}));
    EXPECT_EQ(db.summary_mismatches(), 0);
}

// A kill at any moment of counting leaves each crossing acknowledged so far
// in the state file beside its count, and the next start stores them with it.
TEST(BatchCrossings, KillMidBatchKeepsEveryCountedCrossing) {
    // Three counts leave one open batch of 3. Eight leave a stored batch of 5 and an open one of
    // 3, so the second case also checks that stored crossings are not repeated.
    for (int acknowledged : {3, 8}) {
        SCOPED_TRACE("killed after " + std::to_string(acknowledged) + " counts");
        TempDir dir;
        const std::string db_file = dir.file("t.db");
        const std::string state_file = dir.file("s.json");
        ProcessOptions opts;
        opts.args = {BATCH_CRASH_CHILD_BIN,       db_file, state_file, "100", "count",
                     std::to_string(acknowledged)};
        Process child(opts);
        ASSERT_TRUE(child.wait_for_output("paused", std::chrono::seconds(30))) << child.err();
        // SIGKILL cannot be caught, so no handler or destructor runs in the child and what remains
        // is what it had already written.
        child.signal(SIGKILL);
        ASSERT_EQ(child.wait(std::chrono::seconds(30)).term_signal, SIGKILL);

        // The child closes a batch after every fifth count.
        const int open_count = acknowledged % 5;
        const json doc = read_json(state_file);
        ASSERT_EQ(doc["count"].get<int>(), open_count);
        // A fatal assertion, because the loop below indexes this array and reading past the end of
        // a const JSON array is undefined. After 8 counts the expected ids are 105, 106 and 107.
        ASSERT_EQ(doc["crossings"].size(), static_cast<size_t>(open_count));
        for (int i = 0; i < open_count; ++i)
            EXPECT_EQ(doc["crossings"][i]["track_id"].get<int>(),
                      100 + acknowledged - open_count + i);

        {
            // Real clock, like the child.
            BatchStore next(db_file, state_file, "CC1", "ayam-potong", "20:00", 1000.0f, 0.0f, 0, 0,
                            nullptr);
            EXPECT_EQ(next.current_batch_count(), open_count);
            // Stores the resumed batch, so the totals below cover all acknowledged counts: 5 + 3 =
            // 8 in the second case.
            next.shutdown();
        }
        DbReader db(db_file);
        EXPECT_EQ(db.value("SELECT SUM(count) FROM batches"), acknowledged);
        EXPECT_EQ(db.value("SELECT COUNT(*) FROM crossings"), acknowledged);
        EXPECT_EQ(batches_off_their_rows(db), 0);
        const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");
        for (const auto& row : db.rows("SELECT crossed_at FROM crossings"))
            EXPECT_TRUE(std::regex_match(row[0], stamp)) << row[0];
    }
}

}  // namespace
