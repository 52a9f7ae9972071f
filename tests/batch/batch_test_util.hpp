#pragma once
// Shared fixtures of the batch tests: captured log lines and close
// announcements, a movable wall clock, and a read-only look into the database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "batch/batch_store.hpp"
#include "clock/local_time.hpp"
#include "temp_dir.hpp"

// The crossing log's columns, as the tests of the CSV logger write it.
inline const std::vector<std::string> kCsvHeader = {"batch", "frame", "timestamp", "chicken_id"};

// The two tables of the earliest database layout, which later versions of
// the store must take over with their rows.
inline const char* const kEarliestSchema =
    "CREATE TABLE batches (id INTEGER PRIMARY KEY AUTOINCREMENT, counting_date TEXT NOT "
    "NULL, batch_number INTEGER NOT NULL, camera_name TEXT NOT NULL, object_label TEXT "
    "NOT NULL, count INTEGER NOT NULL, start_time TEXT NOT NULL, end_time TEXT NOT "
    "NULL, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, UNIQUE(counting_date, "
    "batch_number, camera_name, object_label));"
    "CREATE TABLE daily_summaries (id INTEGER PRIMARY KEY AUTOINCREMENT, counting_date "
    "TEXT NOT NULL, camera_name TEXT NOT NULL, object_label TEXT NOT NULL, total_count "
    "INTEGER NOT NULL DEFAULT 0, total_batches INTEGER NOT NULL DEFAULT 0, updated_at "
    "TIMESTAMP DEFAULT CURRENT_TIMESTAMP, UNIQUE(counting_date, camera_name, "
    "object_label));";

// Runs `sql` on the database at `path`, as another program would.
inline void exec_sql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    const std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// Thread-safe collector of everything the store logs or announces.
class Events {
  public:
    BatchStore::LogFn log_fn() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.push_back(line);
            cv_.notify_all();
        };
    }
    BatchStore::BatchClosedFn close_fn() {
        return [this](int32_t number, const std::string& date) {
            std::lock_guard<std::mutex> lock(mu_);
            closes_.emplace_back(number, date);
            cv_.notify_all();
        };
    }
    BatchStore::BatchEventFn event_fn() {
        return [this](const BatchEvent& e) {
            std::lock_guard<std::mutex> lock(mu_);
            batch_events_.push_back(e);
            cv_.notify_all();
        };
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    std::vector<BatchEvent> batch_events() {
        std::lock_guard<std::mutex> lock(mu_);
        return batch_events_;
    }
    std::vector<std::pair<int32_t, std::string>> closes() {
        std::lock_guard<std::mutex> lock(mu_);
        return closes_;
    }
    int count_lines_with(const std::string& text) {
        std::lock_guard<std::mutex> lock(mu_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    bool has_line_with(const std::string& text) { return count_lines_with(text) > 0; }
    bool wait_for_closes(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return closes_.size() >= n; });
    }
    bool wait_for_line(const std::string& text, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [&](const auto& l) { return l.find(text) != std::string::npos; });
        });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<std::pair<int32_t, std::string>> closes_;
    std::vector<BatchEvent> batch_events_;
};

// A wall clock the test moves by hand; read from the store's threads. Moving
// it forward (set, advance) is time passing: the store's elapsed time moves
// along. step() and a set() backwards move the wall clock alone, as an NTP
// step or a hand correction does.
class FakeClock {
  public:
    FakeClock() { set(2026, 3, 1, 10, 0, 0); }
    void set(int y, int mon, int d, int h, int m, int s) { set_time(local_time_of(y, mon, d, h, m, s)); }
    void set_time(std::time_t t) {
        const std::time_t before = now_.exchange(t);
        if (t > before) elapsed_ += t - before;
    }
    void advance(long long seconds) {
        now_ += seconds;
        elapsed_ += seconds;
    }
    void step(long long seconds) { now_ += seconds; }
    std::time_t now() const { return now_; }
    // A live clock that reads this fake wall time; the store's threads run.
    BatchStoreTiming timing(std::chrono::milliseconds cutoff_period = std::chrono::seconds(60)) {
        BatchStoreTiming t;
        t.clock = RunClock::live([this] { return std::chrono::system_clock::from_time_t(now_.load()); });
        t.cutoff_check_period = cutoff_period;
        t.elapsed = [this] { return RunClock::MonoTime() + std::chrono::seconds(elapsed_.load()); };
        return t;
    }
    static std::time_t local_time_of(int y, int mon, int d, int h, int m, int s) {
        return ::local_time_of(y, mon, d, h, m, s);
    }

  private:
    std::atomic<std::time_t> now_{0};
    std::atomic<long long> elapsed_{0};
};

// Settings of one store under test; `make` builds it on the fixture's files.
struct StoreSettings {
    std::string camera = "CC1";
    std::string label = "ayam-potong";
    std::string cutoff = "20:00";
    float timeout_s = 1000.0f;
    float ignore_s = 30.0f;
    int32_t min_objects = 0;
    int32_t min_duration = 0;
};

// Reads the database through its own connection, as an operator's tool would.
class DbReader {
  public:
    explicit DbReader(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            std::string msg = sqlite3_errmsg(db_);
            sqlite3_close(db_);
            throw std::runtime_error("cannot open " + path + ": " + msg);
        }
    }
    ~DbReader() { sqlite3_close(db_); }
    DbReader(const DbReader&) = delete;
    DbReader& operator=(const DbReader&) = delete;

    // Every row of `sql` with its columns as text ("NULL" for null).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        std::vector<std::vector<std::string>> out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const unsigned char* t = sqlite3_column_text(st, i);
                row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        return out;
    }
    long long value(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() ? -1 : std::stoll(r[0][0]);
    }
    // Keys whose summary row disagrees with its batch rows, in either direction.
    long long summary_mismatches() {
        return value(
                   "SELECT COUNT(*) FROM ("
                   " SELECT s.total_count AS tc, s.total_batches AS tb,"
                   "  (SELECT COALESCE(SUM(b.count), 0) FROM batches b WHERE b.counting_date ="
                   "   s.counting_date AND b.camera_name = s.camera_name AND b.object_label ="
                   "   s.object_label) AS sc,"
                   "  (SELECT COUNT(*) FROM batches b WHERE b.counting_date = s.counting_date AND"
                   "   b.camera_name = s.camera_name AND b.object_label = s.object_label) AS sb"
                   " FROM daily_summaries s) WHERE tc != sc OR tb != sb") +
               value(
                   "SELECT COUNT(*) FROM (SELECT DISTINCT counting_date, camera_name, "
                   "object_label FROM batches) k WHERE NOT EXISTS (SELECT 1 FROM "
                   "daily_summaries s WHERE s.counting_date = k.counting_date AND "
                   "s.camera_name = k.camera_name AND s.object_label = k.object_label)");
    }

  private:
    sqlite3* db_ = nullptr;
};

// Temp directory, clock and event sink shared by the store tests.
class StoreFixture {
  public:
    std::string db_path() const { return dir.file("data/tallygate.db"); }
    std::string state_path() const { return dir.file("state/current_batch.json"); }

    std::unique_ptr<BatchStore> make(
        const StoreSettings& s = {},
        std::chrono::milliseconds cutoff_period = std::chrono::seconds(60)) {
        auto store = std::make_unique<BatchStore>(
            db_path(), state_path(), s.camera, s.label, s.cutoff, s.timeout_s, s.ignore_s,
            s.min_objects, s.min_duration, events.log_fn(), clock.timing(cutoff_period));
        store->set_batch_closed_callback(events.close_fn());
        return store;
    }

    TempDir dir;
    FakeClock clock;
    Events events;
};

// An open batch of 2026-03-01 as a state file holds it.
const char* const kResumable = R"({
  "batch_number": 3,
  "count": 2,
  "counted_event_ids": [
    "17",
    "18"
  ],
  "counting_date": "2026-03-01",
  "last_detection_time": "2026-03-01T09:59:00",
  "start_time": "2026-03-01T09:00:00"
})";
