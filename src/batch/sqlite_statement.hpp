#pragma once
// One prepared SQLite statement of the batch store's own connections,
// finalized when it goes out of scope. Every failure throws
// std::runtime_error with SQLite's message. Not thread-safe: a statement
// belongs to the thread that uses its connection.
#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>

class SqliteStatement {
  public:
    SqliteStatement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
    }
    ~SqliteStatement() { sqlite3_finalize(stmt_); }
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    void bind(int index, const std::string& text) {
        check(sqlite3_bind_text(stmt_, index, text.c_str(), -1, SQLITE_TRANSIENT));
    }
    void bind(int index, int32_t value) { check(sqlite3_bind_int(stmt_, index, value)); }
    void bind(int index, int64_t value) { check(sqlite3_bind_int64(stmt_, index, value)); }
    void bind(int index, double value) { check(sqlite3_bind_double(stmt_, index, value)); }
    // Parameters 1 to 3: one camera's counting day.
    void bind_day(const std::string& date, const std::string& camera, const std::string& label) {
        bind(1, date);
        bind(2, camera);
        bind(3, label);
    }
    void bind_null(int index) { check(sqlite3_bind_null(stmt_, index)); }
    // Ready for the next row with new bindings.
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    sqlite3_stmt* get() { return stmt_; }
    int step() { return sqlite3_step(stmt_); }
    void step_done() {
        if (step() != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    }
    // Like step_done, but reports a UNIQUE conflict as false.
    bool step_unique() {
        const int rc = step();
        if (rc == SQLITE_DONE) return true;
        if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE) return false;
        throw std::runtime_error(sqlite3_errmsg(db_));
    }
    int64_t column_int64(int index) { return sqlite3_column_int64(stmt_, index); }
    bool column_null(int index) { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
    int32_t column_int(int index) { return sqlite3_column_int(stmt_, index); }
    std::string column_text(int index) {
        const unsigned char* text = sqlite3_column_text(stmt_, index);
        return text ? reinterpret_cast<const char*>(text) : "";
    }

  private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};
