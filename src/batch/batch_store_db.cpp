// Database side of the batch store: connection, schema, the batch insert with
// its daily summary, and the numbering and total queries.
#include <sqlite3.h>

#include <stdexcept>

#include "batch/batch_store.hpp"

namespace {

// How long a statement waits for another writer (another camera's store on
// the same file) before giving up.
constexpr int kBusyTimeoutMs = 5000;

// One prepared statement, finalized when it goes out of scope.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const std::string& text) {
        check(sqlite3_bind_text(stmt_, index, text.c_str(), -1, SQLITE_TRANSIENT));
    }
    void bind(int index, int32_t value) { check(sqlite3_bind_int(stmt_, index, value)); }
    int step() { return sqlite3_step(stmt_); }
    void step_done() {
        if (step() != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    }
    int32_t column_int(int index) { return sqlite3_column_int(stmt_, index); }

  private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

void exec_or_throw(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        throw std::runtime_error(msg);
    }
}

const char* const kCreateBatches =
    "CREATE TABLE IF NOT EXISTS batches ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " counting_date TEXT NOT NULL,"
    " batch_number INTEGER NOT NULL,"
    " camera_name TEXT NOT NULL,"
    " object_label TEXT NOT NULL,"
    " count INTEGER NOT NULL,"
    " start_time TEXT NOT NULL,"
    " end_time TEXT NOT NULL,"
    " created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    " UNIQUE(counting_date, batch_number, camera_name, object_label))";

const char* const kCreateSummaries =
    "CREATE TABLE IF NOT EXISTS daily_summaries ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " counting_date TEXT NOT NULL,"
    " camera_name TEXT NOT NULL,"
    " object_label TEXT NOT NULL,"
    " total_count INTEGER NOT NULL DEFAULT 0,"
    " total_batches INTEGER NOT NULL DEFAULT 0,"
    " updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    " UNIQUE(counting_date, camera_name, object_label))";

}  // namespace

void BatchStore::open_db() {
    int rc = sqlite3_open(db_path.c_str(), &db);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        db = nullptr;
        throw std::runtime_error("Failed to open database: " + msg);
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
}

void BatchStore::init_db() {
    for (const char* sql : {kCreateBatches, kCreateSummaries}) {
        char* err = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            log(std::string("DB init error: ") + (err ? err : sqlite3_errmsg(db)));
        }
        sqlite3_free(err);
    }
}

void BatchStore::insert_batch(const std::string& counting_date, int32_t batch_number, int32_t count,
                              const std::string& start_time, const std::string& end_time) {
    // Both statements commit together or not at all, so a batch row can never
    // exist without its share of the summary, nor the other way round.
    exec_or_throw(db, "BEGIN IMMEDIATE");
    try {
        {
            Statement s(db,
                        "INSERT INTO batches (counting_date, batch_number, camera_name, "
                        "object_label, count, start_time, end_time) VALUES (?, ?, ?, ?, ?, ?, ?)");
            s.bind(1, counting_date);
            s.bind(2, batch_number);
            s.bind(3, camera_name);
            s.bind(4, object_label);
            s.bind(5, count);
            s.bind(6, start_time);
            s.bind(7, end_time);
            s.step_done();
        }
        {
            Statement s(db,
                        "INSERT INTO daily_summaries (counting_date, camera_name, object_label, "
                        "total_count, total_batches) VALUES (?, ?, ?, ?, 1) "
                        "ON CONFLICT(counting_date, camera_name, object_label) DO UPDATE SET "
                        "total_count = total_count + excluded.total_count, "
                        "total_batches = total_batches + excluded.total_batches, "
                        "updated_at = CURRENT_TIMESTAMP");
            s.bind(1, counting_date);
            s.bind(2, camera_name);
            s.bind(3, object_label);
            s.bind(4, count);
            s.step_done();
        }
        exec_or_throw(db, "COMMIT");
    } catch (...) {
        // SQLite may already have rolled back on its own (e.g. after a full
        // disk); a second rollback then just reports "no transaction".
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

int32_t BatchStore::get_next_batch_number(const std::string& counting_date) {
    try {
        Statement s(db,
                    "SELECT COALESCE(MAX(batch_number), 0) FROM batches "
                    "WHERE counting_date = ? AND camera_name = ? AND object_label = ?");
        s.bind(1, counting_date);
        s.bind(2, camera_name);
        s.bind(3, object_label);
        if (s.step() == SQLITE_ROW) return s.column_int(0) + 1;
        log(std::string("Failed to read next batch number: ") + sqlite3_errmsg(db));
    } catch (const std::exception& e) {
        log(std::string("Failed to read next batch number: ") + e.what());
    }
    return 0;
}

int32_t BatchStore::get_closed_total_for_day(const std::string& counting_date) {
    try {
        Statement s(db,
                    "SELECT COALESCE(total_count, 0) FROM daily_summaries "
                    "WHERE counting_date = ? AND camera_name = ? AND object_label = ?");
        s.bind(1, counting_date);
        s.bind(2, camera_name);
        s.bind(3, object_label);
        if (s.step() == SQLITE_ROW) return s.column_int(0);
    } catch (const std::exception&) {
        // The on-screen total is asked for on every frame; a passing database
        // problem shows as 0 rather than flooding the log.
    }
    return 0;
}

bool BatchStore::batch_is_stored(const std::string& counting_date, int32_t batch_number) {
    Statement s(db,
                "SELECT 1 FROM batches WHERE counting_date = ? AND batch_number = ? "
                "AND camera_name = ? AND object_label = ?");
    s.bind(1, counting_date);
    s.bind(2, batch_number);
    s.bind(3, camera_name);
    s.bind(4, object_label);
    int rc = s.step();
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(sqlite3_errmsg(db));
}
