#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "batch_test_util.hpp"

namespace {

// Counts `n` fresh track ids into a batch and closes it through a reset, which
// stores it when it meets the minimums.
void close_batch_of(BatchStore& store, int first_id, int n) {
    for (int i = 0; i < n; ++i) store.record_ayam_crossing(first_id + i);
    store.reset();
}

class BatchDb : public ::testing::Test, public StoreFixture {};

TEST_F(BatchDb, FreshFileGetsSchemaAndFirstBatchNumberOne) {
    auto store = make();
    DbReader db(db_path());
    auto cols = db.rows("SELECT name FROM pragma_table_info('batches') ORDER BY cid");
    std::vector<std::string> names;
    for (auto& r : cols) names.push_back(r[0]);
    EXPECT_EQ(names, (std::vector<std::string>{"id", "counting_date", "batch_number", "camera_name",
                                               "object_label", "count", "start_time", "end_time",
                                               "created_at"}));
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM daily_summaries"), 0);
    EXPECT_EQ(store->display_total(), 0);

    close_batch_of(*store, 1, 3);
    auto rows = db.rows(
        "SELECT counting_date, batch_number, camera_name, object_label, count, start_time, "
        "end_time FROM batches");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"2026-03-01", "1", "CC1", "ayam-potong", "3",
                                                 "2026-03-01T10:00:00", "2026-03-01T10:00:00"}));
    EXPECT_EQ(
        db.rows("SELECT counting_date, camera_name, object_label, total_count, total_batches "
                "FROM daily_summaries"),
        (std::vector<std::vector<std::string>>{{"2026-03-01", "CC1", "ayam-potong", "3", "1"}}));
}

TEST_F(BatchDb, NumbersAndSummariesArePerDayAndPerCamera) {
    auto cam1 = make();
    auto cam2 = std::make_unique<BatchStore>(db_path(), dir.file("state/cc2.json"), "CC2",
                                             "ayam-potong", "20:00", 1000.0f, 30.0f, 0, 0,
                                             events.log_fn(), clock.timing());
    close_batch_of(*cam1, 1, 7);
    close_batch_of(*cam2, 1000, 5);
    close_batch_of(*cam1, 100, 8);
    EXPECT_EQ(cam1->display_total(), 15);
    EXPECT_EQ(cam2->display_total(), 5);

    clock.advance(24 * 3600);  // next counting day
    close_batch_of(*cam1, 200, 4);

    DbReader db(db_path());
    EXPECT_EQ(db.rows("SELECT counting_date, camera_name, batch_number, count FROM batches "
                      "ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"2026-03-01", "CC1", "1", "7"},
                                                     {"2026-03-01", "CC2", "1", "5"},
                                                     {"2026-03-01", "CC1", "2", "8"},
                                                     {"2026-03-02", "CC1", "1", "4"}}));
    EXPECT_EQ(db.rows("SELECT counting_date, camera_name, total_count, total_batches FROM "
                      "daily_summaries ORDER BY counting_date, camera_name"),
              (std::vector<std::vector<std::string>>{{"2026-03-01", "CC1", "15", "2"},
                                                     {"2026-03-01", "CC2", "5", "1"},
                                                     {"2026-03-02", "CC1", "4", "1"}}));
    EXPECT_EQ(db.summary_mismatches(), 0);
}

TEST_F(BatchDb, ReopeningKeepsRowsAndContinuesNumbering) {
    {
        auto store = make();
        for (int b = 0; b < 3; ++b) close_batch_of(*store, 10 * b + 1, 2);
    }
    auto store = make();
    EXPECT_EQ(store->record_ayam_crossing(99), std::make_pair(1, true));
    EXPECT_EQ(store->current_batch_number(), 4);
    store->reset();
    DbReader db(db_path());
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM batches"), 4);
    EXPECT_EQ(db.value("SELECT MAX(batch_number) FROM batches"), 4);
}

// A database written before the stream figures existed: its tables keep
// their columns and rows, its batches have no figures, and new batches are
// stored with theirs.
TEST_F(BatchDb, DatabaseOfTheEarlierLayoutGainsStreamFiguresAndKeepsItsRows) {
    std::filesystem::create_directories(dir.file("data"));
    exec_sql(db_path(),
             std::string(kEarliestSchema) +
             "INSERT INTO batches (counting_date, batch_number, camera_name, object_label, count, "
             "start_time, end_time, created_at) VALUES ('2026-03-01', 1, 'CC1', 'ayam-potong', "
             "70, '2026-03-01T08:00:00', '2026-03-01T08:30:00', '2026-03-01 01:30:00');"
             "INSERT INTO daily_summaries (counting_date, camera_name, object_label, total_count, "
             "total_batches) VALUES ('2026-03-01', 'CC1', 'ayam-potong', 70, 1);");
    const auto old_batches = DbReader(db_path()).rows("SELECT * FROM batches");
    const auto old_columns =
        DbReader(db_path()).rows("SELECT * FROM pragma_table_info('batches')");

    auto store = make();
    // Figures given with no batch open belong to no batch.
    store->add_stream_health({5, 1, 2.0});
    store->record_ayam_crossing(1);
    store->add_stream_health({40, 0, 0.0});
    store->add_stream_health({2, 1, 3.5});
    store->record_ayam_crossing(2);
    store->reset();
    close_batch_of(*store, 10, 2);

    DbReader db(db_path());
    EXPECT_EQ(db.rows("SELECT * FROM pragma_table_info('batches')"), old_columns);
    EXPECT_EQ(db.rows("SELECT * FROM batches WHERE batch_number = 1"), old_batches);
    EXPECT_EQ(db.rows("SELECT b.batch_number, h.frames_skipped, h.stream_drops, "
                      "h.seconds_without_video FROM batches b LEFT JOIN batch_health h ON "
                      "h.batch_id = b.id ORDER BY b.batch_number"),
              (std::vector<std::vector<std::string>>{{"1", "NULL", "NULL", "NULL"},
                                                     {"2", "42", "1", "3.5"},
                                                     {"3", "0", "0", "0.0"}}));
    EXPECT_EQ(db.summary_mismatches(), 0);
}

// The figures of an open batch live in its state file: a restart resumes
// them, and a batch of a past day stored at start keeps them.
TEST_F(BatchDb, StreamFiguresOfTheOpenBatchSurviveARestart) {
    {
        auto store = make();
        store->record_ayam_crossing(1);
        store->add_stream_health({7, 2, 12.25, 3.5});
        // Frames never read add up; the lag behind the camera keeps its worst.
        store->add_stream_health({0, 0, 0.0, 0.0, 120, 4.5});
        store->add_stream_health({0, 0, 0.0, 0.0, 30, 1.25});
        store->record_ayam_crossing(2);  // the next state write carries them
    }
    clock.advance(24 * 3600);
    auto store = make();
    DbReader db(db_path());
    EXPECT_EQ(db.rows("SELECT b.count, h.frames_skipped, h.stream_drops, "
                      "h.seconds_without_video, h.seconds_behind, h.frames_never_read, "
                      "h.max_camera_lag FROM batches b JOIN "
                      "batch_health h ON h.batch_id = b.id"),
              (std::vector<std::vector<std::string>>{
                  {"2", "7", "2", "12.25", "3.5", "150", "4.5"}}));
}

// The time a batch spent with the loop too slow for the belt came after the
// health table first shipped: such a table gains the column, keeps its rows,
// and the batches stored from then on carry the figure.
TEST_F(BatchDb, HealthTableWithoutTheTimeBehindGainsItAndKeepsItsRows) {
    {
        auto store = make();
        store->record_ayam_crossing(1);
        store->add_stream_health({3, 0, 0.0, 0.0});
        store->reset();
    }
    exec_sql(db_path(),
             "CREATE TABLE old_health AS SELECT batch_id, frames_skipped, stream_drops, "
             "seconds_without_video FROM batch_health; DROP TABLE batch_health;"
             "CREATE TABLE batch_health (batch_id INTEGER PRIMARY KEY REFERENCES batches(id), "
             "frames_skipped INTEGER NOT NULL DEFAULT 0, stream_drops INTEGER NOT NULL DEFAULT "
             "0, seconds_without_video REAL NOT NULL DEFAULT 0);"
             "INSERT INTO batch_health SELECT * FROM old_health; DROP TABLE old_health;");
    make();  // each column is added once, whatever the number of starts
    auto store = make();
    store->record_ayam_crossing(10);
    store->add_stream_health({0, 0, 0.0, 42.5, 75, 6.0});
    store->reset();
    DbReader db(db_path());
    EXPECT_EQ(db.rows("SELECT b.batch_number, h.frames_skipped, h.seconds_behind, "
                      "h.frames_never_read, h.max_camera_lag FROM batches b "
                      "JOIN batch_health h ON h.batch_id = b.id ORDER BY b.batch_number"),
              (std::vector<std::vector<std::string>>{{"1", "3", "0.0", "0", "0.0"},
                                                     {"2", "0", "42.5", "75", "6.0"}}));
}

TEST_F(BatchDb, DiscardedBatchesGiveTheirNumberAgainAndKeepTheSummaryExact) {
    StoreSettings s;
    s.min_objects = 3;
    auto store = make(s);
    const int sizes[] = {5, 2, 4, 1, 6, 3};  // 2 and 1 are below the minimum
    std::vector<int> numbers;
    int next_id = 1;
    for (int n : sizes) {
        store->record_ayam_crossing(next_id);
        numbers.push_back(store->current_batch_number());
        close_batch_of(*store, next_id + 1, n - 1);
        next_id += 100;
    }
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 2, 3, 3, 4}));
    DbReader db(db_path());
    EXPECT_EQ(
        db.rows("SELECT batch_number, count FROM batches ORDER BY id"),
        (std::vector<std::vector<std::string>>{{"1", "5"}, {"2", "4"}, {"3", "6"}, {"4", "3"}}));
    EXPECT_EQ(db.value("SELECT total_count FROM daily_summaries"), 18);
    EXPECT_EQ(db.value("SELECT total_batches FROM daily_summaries"), 4);
    EXPECT_EQ(db.summary_mismatches(), 0);
    EXPECT_EQ(store->display_total(), 18);
}

// A summary statement that fails must take its batch row with it. The closed
// batch is not lost and not merged with the next one: it waits, in memory and
// in the state file, until the database takes it, while counting goes on in
// the next batch.
TEST_F(BatchDb, FailedStoreKeepsTheBatchPendingUntilTheDatabaseTakesIt) {
    struct Case {
        const char* name;
        int earlier_batches;  // none: the summary insert fails; one: the summary update fails
        const char* trigger;
        bool by_restart;  // stored by the next start rather than by a retry
    } cases[] = {
        {"insert, retried", 0,
         "CREATE TRIGGER refuse BEFORE INSERT ON daily_summaries BEGIN "
         "SELECT RAISE(ABORT, 'summary refused'); END",
         false},
        {"update, next start", 1,
         "CREATE TRIGGER refuse BEFORE UPDATE ON daily_summaries BEGIN "
         "SELECT RAISE(ABORT, 'summary refused'); END",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir case_dir;
        const std::string db_file = case_dir.file("t.db");
        const std::string state = case_dir.file("s.json");
        Events ev;
        auto store = std::make_unique<BatchStore>(db_file, state, "CC1", "ayam-potong", "20:00",
                                                  1000.0f, 0.0f, 0, 0, ev.log_fn(), clock.timing());
        store->set_batch_closed_callback(ev.close_fn());
        for (int b = 0; b < c.earlier_batches; ++b) close_batch_of(*store, 500, 7);
        exec_sql(db_file, c.trigger);

        for (int id = 1; id <= 3; ++id) store->record_ayam_crossing(id);
        store->record_talenan_crossing(99, 0.9f);
        EXPECT_TRUE(ev.has_line_with("Failed to persist batch: summary refused"));
        EXPECT_TRUE(store->persistence_failing());
        EXPECT_EQ(ev.closes().size(), static_cast<size_t>(c.earlier_batches) + 1);
        EXPECT_NE(read_file(state).find("\"pending_closes\""), std::string::npos);
        {
            DbReader db(db_file);
            EXPECT_EQ(db.value("SELECT COUNT(*) FROM batches"), c.earlier_batches);
            EXPECT_EQ(db.summary_mismatches(), 0);
        }
        // The next chickens are a batch of their own, numbered after the pending one.
        const auto opened = store->record_ayam_crossing(50);
        EXPECT_EQ(opened, std::make_pair(1, true));
        EXPECT_EQ(store->current_batch_number(), c.earlier_batches + 2);

        exec_sql(db_file, "DROP TRIGGER refuse");
        if (c.by_restart) {
            store.reset();
            store = std::make_unique<BatchStore>(db_file, state, "CC1", "ayam-potong", "20:00",
                                                 1000.0f, 0.0f, 0, 0, ev.log_fn(), clock.timing());
            EXPECT_TRUE(ev.has_line_with("left pending by an earlier run"));
            EXPECT_EQ(store->current_batch_count(), 1) << "the open batch is resumed";
        } else {
            store->on_frame();
            EXPECT_TRUE(ev.has_line_with("(after an earlier failure)"));
        }
        EXPECT_FALSE(store->persistence_failing());
        EXPECT_EQ(read_file(state).find("\"pending_closes\""), std::string::npos);
        store->reset();
        DbReader db(db_file);
        EXPECT_EQ(db.rows("SELECT batch_number, count FROM batches WHERE count != 7 ORDER BY id"),
                  (std::vector<std::vector<std::string>>{
                      {std::to_string(c.earlier_batches + 1), "3"},
                      {std::to_string(c.earlier_batches + 2), "1"}}));
        EXPECT_EQ(db.summary_mismatches(), 0);
        EXPECT_FALSE(file_exists(state));
    }
}

TEST_F(BatchDb, UnreachableLocationsFailConstruction) {
    // A directory where the database file should be.
    std::filesystem::create_directories(dir.file("db_is_a_dir"));
    try {
        BatchStore store(dir.file("db_is_a_dir"), state_path(), "CC1", "x", "20:00", 1.0f, 1.0f, 0,
                         0, events.log_fn(), clock.timing());
        FAIL() << "construction succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to open database: ", 0), 0u) << e.what();
        EXPECT_GT(std::string(e.what()).size(), std::string("Failed to open database: ").size());
    }
    // A regular file where a parent directory should be created.
    write_file(dir.file("plain"), "x");
    EXPECT_ANY_THROW(BatchStore(dir.file("plain/sub/t.db"), state_path(), "CC1", "x", "20:00", 1.0f,
                                1.0f, 0, 0, events.log_fn(), clock.timing()));
    EXPECT_ANY_THROW(BatchStore(db_path(), dir.file("plain/sub/s.json"), "CC1", "x", "20:00", 1.0f,
                                1.0f, 0, 0, events.log_fn(), clock.timing()));
}

}  // namespace

namespace {

// A database whose header is intact but a page of it is not opens, and would
// fail every close while the batches pile up in the state file: the start
// stops instead, saying what to do; the open batch stays in its file.
TEST_F(BatchDb, DamagedPageBehindAnIntactHeaderStopsTheStart) {
    {
        auto store = make();
        for (int id = 1; id <= 3; ++id) store->record_ayam_crossing(id);
        store->reset();
        store->record_ayam_crossing(10);
    }
    const std::string open_batch = read_file(state_path());
    {
        // Page 2 (4096-byte pages) zeroed, as a failing disk leaves it.
        std::fstream f(db_path(), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f);
        const std::string zeros(4096, '\0');
        f.seekp(4096);
        f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    try {
        auto store = make();
        FAIL() << "a damaged database was opened";
    } catch (const std::runtime_error& e) {
        const std::string why = e.what();
        EXPECT_NE(why.find("Database " + db_path() + " is damaged"), std::string::npos) << why;
        EXPECT_NE(why.find("move it aside or restore it from a backup"), std::string::npos)
            << why;
    }
    EXPECT_EQ(read_file(state_path()), open_batch);
}

}  // namespace
