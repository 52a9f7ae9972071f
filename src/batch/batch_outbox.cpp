/*
 * Keeps events waiting in an SQLite table until they are removed by id. Producers append through a
 * connection they pass in, while OutboxReader opens and owns its own connection to the same table.
 * Reading does not delete: a consumer fetches rows in id order and removes each one separately, so
 * an event not yet removed is returned again when asked for from the same position. SQLite
 * failures checked here surface as std::runtime_error.
 */
#include "batch/batch_outbox.hpp"

#include <sqlite3.h>

#include <stdexcept>

#include "batch/sqlite_statement.hpp"

namespace {

// AUTOINCREMENT keeps the id of a deleted row from being given out again, so a reader that
// remembers the last id does not miss a newer row.
const char* const kCreateOutbox =
    "CREATE TABLE IF NOT EXISTS outbox ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " topic TEXT NOT NULL,"
    " payload TEXT NOT NULL,"
    " created_at TEXT NOT NULL)";

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw std::runtime_error("outbox: " + what + ": " + sqlite3_errmsg(db));
}

}  // namespace

void create_outbox_table(sqlite3* db) {
    if (sqlite3_exec(db, kCreateOutbox, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(db, "cannot create the table");
}

// Runs on the caller's connection, so inside an open transaction the event is committed or rolled
// back together with the caller's other changes.
int64_t outbox_append(sqlite3* db, const std::string& topic, const std::string& payload,
                      const std::string& created_at) {
    SqliteStatement st(db, "INSERT INTO outbox (topic, payload, created_at) VALUES (?, ?, ?)");
    sqlite3_bind_text(st.get(), 1, topic.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.get(), 2, payload.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.get(), 3, created_at.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st.get()) != SQLITE_DONE) fail(db, "cannot add an event");
    return sqlite3_last_insert_rowid(db);
}

OutboxReader::OutboxReader(const std::string& db_path, int busy_wait_ms) {
    // Without the create flag a missing database file is an error, not a new empty database.
    const int rc = sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        // The handle can be null if SQLite could not allocate it, hence the second source of text.
        // The message is copied before the close, which invalidates it.
        const std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("outbox: cannot open " + db_path + ": " + why);
    }
    // Set before the table is created so that this first statement also waits for a lock.
    sqlite3_busy_timeout(db_, busy_wait_ms);
    try {
        create_outbox_table(db_);
    } catch (...) {
        // A constructor that throws does not get its destructor run, so the connection has to be
        // closed here.
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

OutboxReader::~OutboxReader() {
    sqlite3_close(db_);
}

// The bound is exclusive: with ids 3, 6 and 9, after 3 and limit 1 returns only 6.
std::vector<OutboxEntry> OutboxReader::after(int64_t after, size_t limit) {
    SqliteStatement st(db_, "SELECT id, topic, payload FROM outbox WHERE id > ? ORDER BY id LIMIT ?");
    sqlite3_bind_int64(st.get(), 1, after);
    sqlite3_bind_int64(st.get(), 2, static_cast<sqlite3_int64>(limit));
    std::vector<OutboxEntry> out;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        OutboxEntry e;
        e.id = sqlite3_column_int64(st.get(), 0);
        const auto* topic = sqlite3_column_text(st.get(), 1);
        const auto* payload = sqlite3_column_text(st.get(), 2);
        e.topic = topic ? reinterpret_cast<const char*>(topic) : "";
        e.payload = payload ? reinterpret_cast<const char*>(payload) : "";
        out.push_back(std::move(e));
    }
    if (rc != SQLITE_DONE) fail(db_, "cannot read the waiting events");
    return out;
}

void OutboxReader::remove(int64_t id) {
    SqliteStatement st(db_, "DELETE FROM outbox WHERE id = ?");
    sqlite3_bind_int64(st.get(), 1, id);
    // Deleting an id that does not exist also ends in SQLITE_DONE, so a repeated removal raises no
    // error.
    if (sqlite3_step(st.get()) != SQLITE_DONE) fail(db_, "cannot remove a sent event");
}

int64_t OutboxReader::waiting() {
    SqliteStatement st(db_, "SELECT COUNT(*) FROM outbox");
    if (sqlite3_step(st.get()) != SQLITE_ROW) fail(db_, "cannot count the waiting events");
    return sqlite3_column_int64(st.get(), 0);
}
