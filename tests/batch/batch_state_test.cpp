/*
 * Checks how a BatchStore keeps its open batch in a JSON state file across restarts: what it
 * writes, and whether it resumes, finalizes, discards, moves aside or refuses what it finds.
 * Loading happens in the constructor, so a test puts the file in place first, builds the store,
 * then looks at log lines, the state directory and the database. The fixture's clock starts at
 * 10:00 on 2026-03-01 with a 20:00 cutoff, which decides whether a file's date is the current
 * counting day. One store must be gone before the next opens the same path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "batch_test_util.hpp"

namespace {

// GoogleTest builds a new fixture for each test, so temp directory, clock and captured events
// start fresh every time.
class BatchState : public ::testing::Test, public StoreFixture {
  protected:
    // The directory has to exist before any store does: tests place their own file in it first.
    void SetUp() override { std::filesystem::create_directories(dir.file("state")); }
    // Bare file names in whatever order the file system yields them; sort before comparing.
    std::vector<std::string> state_dir_entries() {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(dir.file("state"))) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }
};


// Pins the exact bytes of the file. Ids are text in counted_event_ids but numbers in track_id. The
// 3 s advance shows up in the second crossed_at and in last_detection_time (07:05:12), while
// start_time stays at 07:05:09.
TEST_F(BatchState, WrittenFileHasSortedKeysTwoSpaceIndentAndNoTrailingNewline) {
    clock.set(2026, 3, 1, 7, 5, 9);
    auto store = make();
    store->record_ayam_crossing(17);
    clock.advance(3);
    store->record_ayam_crossing(5);
    EXPECT_EQ(read_file(state_path()), R"({
  "batch_number": 1,
  "count": 2,
  "counted_event_ids": [
    "17",
    "5"
  ],
  "counting_date": "2026-03-01",
  "crossings": [
    {
      "crop_file": null,
      "crossed_at": "2026-03-01 07:05:09.000",
      "score": 0.0,
      "track_id": 17
    },
    {
      "crop_file": null,
      "crossed_at": "2026-03-01 07:05:12.000",
      "score": 0.0,
      "track_id": 5
    }
  ],
  "last_detection_time": "2026-03-01T07:05:12",
  "source": "live",
  "start_time": "2026-03-01T07:05:09"
})");
    // The write goes through a temporary file that must not be left behind;
    // the lock file keeps a second store off the state file.
    auto entries = state_dir_entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries,
              (std::vector<std::string>{"current_batch.json", "current_batch.json.lock"}));
}

// kResumable is dated 2026-03-01 and the clock stands at 10:00 that day, before the cutoff, so the
// batch goes on instead of being finalized.
TEST_F(BatchState, SameDayFileIsResumedWithItsIdsAndCount) {
    write_file(state_path(), kResumable);
    auto store = make();
    EXPECT_TRUE(events.has_line_with("Resumed batch #3 with count=2"));
    EXPECT_EQ(store->current_batch_number(), 3);
    // The pair is the count after the call and whether the call started a new batch. A known id
    // leaves the count at 2; the unknown 19 raises it to 3.
    EXPECT_EQ(store->record_ayam_crossing(17), std::make_pair(2, false)) << "17 already counted";
    EXPECT_EQ(store->record_ayam_crossing(19), std::make_pair(3, false));
    EXPECT_NE(read_file(state_path()).find("\"19\""), std::string::npos);
}

// No crossing is recorded here, so only loading the file can have armed the timer.
TEST_F(BatchState, ResumedBatchHasItsInactivityTimerArmed) {
    write_file(state_path(), kResumable);
    StoreSettings s;
    s.timeout_s = 1.0f;
    auto store = make(s);
    // Waits in real time, as the timer runs on the store's thread. ASSERT, because closes()[0]
    // needs an element.
    ASSERT_TRUE(events.wait_for_closes(1, std::chrono::seconds(10)));
    EXPECT_EQ(events.closes()[0], std::make_pair(3, std::string("2026-03-01")));
    EXPECT_TRUE(events.has_line_with("Batch inactivity timeout reached"));
}

TEST_F(BatchState, PreviousDayFileIsStoredEvenBelowTheMinimumsAndRemoved) {
    write_file(state_path(), R"({"batch_number": 4, "count": 2, "counted_event_ids": ["1", "2"],
        "counting_date": "2026-02-28", "last_detection_time": "2026-02-28T19:00:05",
        "start_time": "2026-02-28T19:00:00"})");
    StoreSettings s;
    // The stored batch has 2 objects over 5 s (19:00:00 to 19:00:05), below both limits, yet it
    // must still reach the database.
    s.min_objects = 60;
    s.min_duration = 60;
    auto store = make(s);
    EXPECT_TRUE(events.has_line_with("State file belongs to previous counting day. Finalizing."));
    EXPECT_FALSE(file_exists(state_path()));
    EXPECT_EQ(store->current_batch_number(), 0);
    EXPECT_TRUE(events.closes().empty()) << "finalizing at start-up announces nothing";
    DbReader db(db_path());
    // end_time is the clock's time at start-up, 10:00:00 on the new day, not the file's last
    // detection at 19:00:05.
    EXPECT_EQ(
        db.rows("SELECT counting_date, batch_number, count, start_time, end_time FROM batches"),
        (std::vector<std::vector<std::string>>{
            {"2026-02-28", "4", "2", "2026-02-28T19:00:00", "2026-03-01T10:00:00"}}));
    EXPECT_EQ(db.summary_mismatches(), 0);
}

// Each case must be reported once, leave no batch open and keep the original bytes under another
// name; after that, counting starts afresh.
TEST_F(BatchState, DamagedFilesAreMovedAsideBeforeAnythingIsWritten) {
    const std::string valid = kResumable;
    // A valid remainder of the document. Cases that append it spoil one leading value, so that
    // value alone must cause the refusal.
    const std::string doc_tail =
        R"("counted_event_ids": [], "counting_date": "2026-03-01",
            "last_detection_time": "2026-03-01T09:00:00", "start_time": "2026-03-01T09:00:00"})";
    // Contents are std::string because the binary case holds zero bytes, kept by its explicit
    // length. 2147483647 is the largest int32_t, so one more crossing or batch would overflow it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"truncated", valid.substr(0, valid.size() / 2)},
        {"not json", "count: 3"},
        {"binary", std::string("\x00\xff\x13garbage\x00", 12)},
        {"empty", ""},
        {"not an object", "[1, 2]"},
        {"empty object", "{}"},
        {"no counting date",
         R"({"batch_number": 3, "count": 2, "counted_event_ids": [], "start_time": "x"})"},
        {"count as text", R"({"batch_number": 99, "count": "2", )" + doc_tail},
        {"id as number",
         R"({"batch_number": 99, "count": 1, "counted_event_ids": [17], "counting_date": "2026-03-01",
             "last_detection_time": "2026-03-01T09:00:00", "start_time": "2026-03-01T09:00:00"})"},
        // Values that would overflow once counting goes on.
        {"huge count", R"({"batch_number": 3, "count": 2147483647, )" + doc_tail},
        {"huge batch number", R"({"batch_number": 2147483647, "count": 2, )" + doc_tail},
        {"negative count", R"({"batch_number": 3, "count": -4, )" + doc_tail},
        {"pending closes not a list", R"({"pending_closes": 3})"},
        // Dates and times that would be stored as written, into batches and the summaries.
        {"counting date as a word",
         R"({"batch_number": 3, "count": 2, "counted_event_ids": [], "counting_date": "yesterday",
             "last_detection_time": "2026-03-01T09:00:00", "start_time": "2026-03-01T09:00:00"})"},
        {"counting date far ahead",
         R"({"batch_number": 3, "count": 2, "counted_event_ids": [], "counting_date": "2099-12-31",
             "last_detection_time": "2026-03-01T09:00:00", "start_time": "2026-03-01T09:00:00"})"},
        {"no such day",
         R"({"batch_number": 3, "count": 2, "counted_event_ids": [], "counting_date": "2026-02-30",
             "last_detection_time": "2026-03-01T09:00:00", "start_time": "2026-03-01T09:00:00"})"},
        {"start not a time",
         R"({"batch_number": 3, "count": 2, "counted_event_ids": [], "counting_date": "2026-03-01",
             "last_detection_time": "2026-03-01T09:00:00", "start_time": "not a time"})"},
        {"start of an earlier day not a time",
         R"({"batch_number": 3, "count": 2, "counting_date": "2026-02-27",
             "start_time": "2026-02-27 25:00"})"},
        {"pending close without a real end",
         R"({"pending_closes": [{"batch_number": 2, "count": 5, "counting_date": "2026-03-01",
             "start_time": "2026-03-01T08:00:00", "end_time": "soon"}]})"},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        // A sink per case keeps the "exactly one" check below from adding up earlier cases.
        Events ev;
        write_file(state_path(), content);
        {
            // Built directly rather than with make(), so the log goes to this case's sink. The
            // database is shared by all cases and examined once after the loop.
            BatchStore store(db_path(), state_path(), "CC1", "ayam-potong", "20:00", 1000.0f, 30.0f,
                             0, 0, ev.log_fn(), clock.timing());
            EXPECT_EQ(ev.count_lines_with("Failed to load state: "), 1);
            // Matters for the case dated 2026-02-27: its bad start time must be noticed before the
            // file is taken for an earlier day's batch and stored.
            EXPECT_FALSE(ev.has_line_with("previous counting day"));
            EXPECT_EQ(store.current_batch_number(), 0);
            EXPECT_FALSE(file_exists(state_path()));
            // Kept aside, byte for byte, where the log says.
            std::string aside;
            // The full name is not known in advance, so the copy is found by its ".bad-" part.
            for (const auto& entry : state_dir_entries()) {
                if (entry.find(".bad-") != std::string::npos) aside = dir.file("state/" + entry);
            }
            ASSERT_FALSE(aside.empty());
            EXPECT_EQ(read_file(aside), content);
            EXPECT_TRUE(ev.has_line_with("moved it to " + aside));
            // Otherwise the next case could pick up this copy instead of its own.
            std::filesystem::remove(aside);
            // Count 1 and a new batch: nothing of the damaged count or ids was taken over.
            EXPECT_EQ(store.record_ayam_crossing(17), std::make_pair(1, true));
            // This is BatchStore's own reset(), not a smart pointer's: it ends the batch, which is
            // then stored with its count of 1.
            store.reset();
        }
    }
    DbReader db(db_path());
    // Any other count would have come from one of the damaged files.
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM batches WHERE count != 1"), 0);
}

// A kill after a closed batch was stored but before its file was removed
// leaves the file behind; it must not be counted a second time.
TEST_F(BatchState, FileOfAnAlreadyStoredBatchIsDiscarded) {
    // The same day would otherwise be resumed, the earlier day finalized; both ways have to notice
    // the stored batch.
    for (const char* day : {"2026-03-01", "2026-02-28"}) {
        SCOPED_TRACE(day);
        TempDir case_dir;
        Events ev;
        const std::string db_file = case_dir.file("t.db");
        const std::string state = case_dir.file("s.json");
        {
            BatchStore store(db_file, state, "CC1", "ayam-potong", "20:00", 1000.0f, 30.0f, 0, 0,
                             ev.log_fn(), clock.timing());
            store.record_ayam_crossing(1);
            store.record_ayam_crossing(2);
            // Taken while the batch is open, this is the file a kill would leave behind.
            const std::string before_close = read_file(state);
            store.reset();
            std::string stale = before_close;
            // The closing quote makes the search hit counting_date only, since timestamps go on
            // after the day. Ten characters are replaced and the quote stays; for 2026-03-01 the
            // text is unchanged.
            stale.replace(stale.find("2026-03-01\""), 10, day);
            write_file(state, stale);
        }
        // Batch 1 of the previous day must exist for that case as well.
        if (std::string(day) != "2026-03-01") {
            sqlite3* raw = nullptr;
            ASSERT_EQ(sqlite3_open(db_file.c_str(), &raw), SQLITE_OK);
            // The summary row goes in with the batch row, or summary_mismatches() below would
            // report the test's own insert.
            sqlite3_exec(raw,
                         "INSERT INTO batches (counting_date, batch_number, camera_name, "
                         "object_label, count, start_time, end_time) VALUES ('2026-02-28', 1, "
                         "'CC1', 'ayam-potong', 2, 'a', 'b');"
                         "INSERT INTO daily_summaries (counting_date, camera_name, object_label, "
                         "total_count, total_batches) VALUES ('2026-02-28', 'CC1', 'ayam-potong', "
                         "2, 1)",
                         nullptr, nullptr, nullptr);
            sqlite3_close(raw);
        }
        BatchStore store(db_file, state, "CC1", "ayam-potong", "20:00", 1000.0f, 30.0f, 0, 0,
                         ev.log_fn(), clock.timing());
        EXPECT_TRUE(ev.has_line_with("already stored"));
        EXPECT_FALSE(ev.has_line_with("Failed to load state"));
        EXPECT_FALSE(file_exists(state));
        EXPECT_EQ(store.current_batch_number(), 0);
        DbReader db(db_file);
        // Same day: the one batch of 2. Earlier day: the batch of 2 closed above plus the inserted
        // 2, so 4. More would mean the leftover file was counted again.
        EXPECT_EQ(db.value("SELECT SUM(count) FROM batches"),
                  day == std::string("2026-03-01") ? 2 : 4);
        EXPECT_EQ(db.summary_mismatches(), 0);
    }
}

// Ids 1 to 60 are counted, so the last fifty are 11 to 60, and 10 is the newest one dropped.
TEST_F(BatchState, NewBatchCarriesTheLastFiftyIdsOfThePreviousOne) {
    auto store = make();
    for (int id = 1; id <= 60; ++id) store->record_ayam_crossing(id);
    store->record_talenan_crossing(900, 0.9f);
    // A carried id still opens the new batch, hence true, but adds nothing, hence 0.
    EXPECT_EQ(store->record_ayam_crossing(11), std::make_pair(0, true))
        << "11 is among the last 50";
    EXPECT_EQ(store->record_ayam_crossing(10), std::make_pair(1, false)) << "10 is not";
    EXPECT_EQ(store->record_ayam_crossing(60), std::make_pair(1, false));
    auto doc = nlohmann::json::parse(read_file(state_path()));
    // 50 carried ids plus the newly counted 10. They stay in counting order, so 11 comes first and
    // 10 last.
    ASSERT_EQ(doc["counted_event_ids"].size(), 51u);
    EXPECT_EQ(doc["counted_event_ids"][0], "11");
    EXPECT_EQ(doc["counted_event_ids"][50], "10");
}

TEST_F(BatchState, HighestCountedIdCoversResumedAndCarriedIds) {
    {
        // The scope ends this store before the next one opens the same state file.
        auto store = make();
        EXPECT_EQ(store->highest_counted_id(), 0);
    }
    write_file(state_path(), kResumable);
    auto store = make();
    EXPECT_EQ(store->highest_counted_id(), 18);
    // A lower id counted later must not pull the maximum down.
    store->record_ayam_crossing(7);
    EXPECT_EQ(store->highest_counted_id(), 18);
    store->record_ayam_crossing(400);
    store->record_talenan_crossing(900, 0.9f);  // closes the batch; 400 is carried on
    // 400, not 900: the board's own id is not among the counted ones.
    EXPECT_EQ(store->highest_counted_id(), 400);
}

TEST_F(BatchState, FailedWritesAreReportedOncePerStreak) {
    auto store = make();
    store->record_ayam_crossing(1);
    // A non-empty directory where the file should be makes every rename fail.
    std::filesystem::remove(state_path());
    std::filesystem::create_directories(state_path() + "/blocker");
    // Three failed writes in a row, but a single log line.
    for (int id = 2; id <= 4; ++id) store->record_ayam_crossing(id);
    EXPECT_EQ(events.count_lines_with("Failed to write state file"), 1);
    EXPECT_EQ(store->current_batch_count(), 4) << "the batch in memory goes on";

    std::filesystem::remove_all(state_path());
    // This write succeeds and ends the streak. The file shows 5 because the crossings missed on
    // disk were still counted in memory.
    store->record_ayam_crossing(5);
    EXPECT_EQ(nlohmann::json::parse(read_file(state_path()))["count"], 5);
    std::filesystem::remove(state_path());
    std::filesystem::create_directories(state_path() + "/blocker");
    store->record_ayam_crossing(6);
    // A failure after a success begins a new streak and is logged again.
    EXPECT_EQ(events.count_lines_with("Failed to write state file"), 2);
    std::filesystem::remove_all(state_path());
}

}  // namespace

namespace {

// A pipe at the state file's path would hold the start in open() forever, out
// of reach of signals; it and other files that are not regular are refused at
// once, naming the path, and left as they are.
TEST_F(BatchState, SomethingOtherThanAFileAtThePathIsRefusedAtOnce) {
    std::filesystem::create_directories(dir.file("state"));
    ASSERT_EQ(::mkfifo(state_path().c_str(), 0600), 0);
    try {
        auto store = make();
        FAIL() << "a pipe was taken for a state file";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("State file " + state_path() +
                                             " is not a regular file"),
                  std::string::npos)
            << e.what();
    }
    // Clearing the open batch must refuse the pipe as well, without waiting on it.
    EXPECT_THROW(clear_open_batch(state_path()), std::runtime_error);
    struct stat st {};
    // stat() looks at the path without opening it, so the check itself cannot block on the pipe.
    ASSERT_EQ(::stat(state_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
