// Database side of the batch store: connection, schema, the batch insert with
// its daily summary, and the numbering and total queries.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <stdexcept>
#include <utility>

#include "batch/batch_outbox.hpp"
#include "batch/batch_store.hpp"
#include "batch/batch_time.hpp"
#include "batch/sqlite_statement.hpp"

namespace {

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

// The stream figures of each stored batch, beside it rather than in it: a
// database of an earlier version gains this table and keeps its own as they
// were; its older batches simply have no figures.
const char* const kCreateHealth =
    "CREATE TABLE IF NOT EXISTS batch_health ("
    " batch_id INTEGER PRIMARY KEY REFERENCES batches(id),"
    " frames_skipped INTEGER NOT NULL DEFAULT 0,"
    " stream_drops INTEGER NOT NULL DEFAULT 0,"
    " seconds_without_video REAL NOT NULL DEFAULT 0,"
    " seconds_behind REAL NOT NULL DEFAULT 0)";

// Every counted crossing of a stored batch, in crossing order: the proof
// behind its count (time, score and the crop of the bird, when one was kept).
// Written in the batch's own transaction; a database of an earlier version
// gains the table and its older batches simply have no rows.
const char* const kCreateCrossings =
    "CREATE TABLE IF NOT EXISTS crossings ("
    " batch_id INTEGER NOT NULL REFERENCES batches(id),"
    " seq INTEGER NOT NULL,"
    " track_id INTEGER NOT NULL,"
    " crossed_at TEXT NOT NULL,"
    " score REAL NOT NULL,"
    " crop_file TEXT,"
    " PRIMARY KEY (batch_id, seq))";

// Facts about the database itself, one value per key. Holds the time zone its
// local times are written in ("time_zone", "time_zone_utc_offset",
// "time_zone_recorded_at"), written once: the stored texts carry no offset.
const char* const kCreateMeta =
    "CREATE TABLE IF NOT EXISTS meta ("
    " key TEXT PRIMARY KEY,"
    " value TEXT NOT NULL)";

// The figure added to batch_health after it first shipped.
const char* const kAddSecondsBehind =
    "ALTER TABLE batch_health ADD COLUMN seconds_behind REAL NOT NULL DEFAULT 0";

// The model-fit figures of each batch, added to batch_health after it first
// shipped; each column is added once, whatever an earlier start got to.
const char* const kFitColumns[][2] = {
    {"odd_boxes", "ALTER TABLE batch_health ADD COLUMN odd_boxes INTEGER NOT NULL DEFAULT 0"},
    {"chicken_tracks",
     "ALTER TABLE batch_health ADD COLUMN chicken_tracks INTEGER NOT NULL DEFAULT 0"},
    {"score_mean", "ALTER TABLE batch_health ADD COLUMN score_mean REAL NOT NULL DEFAULT 0"},
    {"fit_warnings",
     "ALTER TABLE batch_health ADD COLUMN fit_warnings TEXT NOT NULL DEFAULT ''"}};


// The figures of a live stream behind its camera, added after that.
const char* const kAddCameraLag[][2] = {
    {"frames_never_read",
     "ALTER TABLE batch_health ADD COLUMN frames_never_read INTEGER NOT NULL DEFAULT 0"},
    {"max_camera_lag", "ALTER TABLE batch_health ADD COLUMN max_camera_lag REAL NOT NULL DEFAULT 0"},
};

bool has_column(sqlite3* db, const char* table, const char* column) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("SELECT 1 FROM pragma_table_info('") + table +
                            "') WHERE name = ?";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    sqlite3_bind_text(st, 1, column, -1, SQLITE_STATIC);
    const bool found = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    return found;
}

// Each column once: a database that has it already is left as it is.
template <size_t N>
bool add_health_columns(sqlite3* db, const char* const (&columns)[N][2]) {
    for (const auto& [column, sql] : columns)
        if (!has_column(db, "batch_health", column) &&
            sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            return false;
    return true;
}

}  // namespace

void BatchStore::set_busy_wait(std::chrono::milliseconds wait) {
    if (db) sqlite3_busy_timeout(db, static_cast<int>(wait.count()));
}

void BatchStore::open_db() {
    int rc = sqlite3_open(db_path.c_str(), &db);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        db = nullptr;
        throw std::runtime_error("Failed to open database: " + msg);
    }
    // At start-up another writer may hold the file for a while (a backup, a
    // report); wait for it within a bound rather than give up at once.
    set_busy_wait(timing.start_lock_wait);
}

void BatchStore::init_db() {
    const auto fail = [this](const std::string& what) {
        const int code = sqlite3_errcode(db);
        std::string msg = "Database " + db_path + " " + what + ": " + sqlite3_errmsg(db);
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
            msg += " (another process held it for more than " +
                   std::to_string(timing.start_lock_wait.count() / 1000) + " s)";
        } else if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) {
            msg += "; move it aside or restore it from a backup, then start again";
        }
        throw std::runtime_error(msg);
    };
    // A damaged page behind an intact header opens and even takes the schema,
    // then fails every close while the batches pile up in the state file: the
    // start is the time to find it.
    {
        sqlite3_stmt* st = nullptr;
        std::string verdict;
        if (sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(st, 0);
            verdict = text ? reinterpret_cast<const char*>(text) : "";
        } else {
            verdict = sqlite3_errmsg(db);
        }
        const int code = sqlite3_errcode(db);
        sqlite3_finalize(st);
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED) fail("cannot be read");
        if (verdict != "ok") {
            throw std::runtime_error("Database " + db_path + " is damaged (" + verdict +
                                     "); move it aside or restore it from a backup, then start "
                                     "again");
        }
    }
    for (const char* sql : {kCreateBatches, kCreateSummaries}) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail("cannot be used");
    }
    // Reading is not enough: a database that takes no write would lose every
    // batch at its close.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail("cannot be written");
    // Added after the write check, so a read-only database of an earlier
    // version is reported as such.
    bool migrated =
        sqlite3_exec(db, kCreateHealth, nullptr, nullptr, nullptr) == SQLITE_OK &&
        (has_column(db, "batch_health", "seconds_behind") ||
         sqlite3_exec(db, kAddSecondsBehind, nullptr, nullptr, nullptr) == SQLITE_OK) &&
        add_health_columns(db, kFitColumns) && add_health_columns(db, kAddCameraLag) &&
        sqlite3_exec(db, kCreateMeta, nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, kCreateCrossings, nullptr, nullptr, nullptr) == SQLITE_OK;
    if (migrated) {
        try {
            create_outbox_table(db);
            record_time_zone();
        } catch (const std::exception&) {
            migrated = false;
        }
    }
    if (!migrated || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        fail("cannot be written");
    }
}

bool BatchStore::repair_schema(const std::string& why) {
    if (!db || why.find("no such table") == std::string::npos) return false;
    const auto exists = [this](const char* table) {
        SqliteStatement s(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
        s.bind(1, std::string(table));
        return s.step() == SQLITE_ROW;
    };
    const std::pair<const char*, const char*> owned[] = {
        {"batches", kCreateBatches},   {"daily_summaries", kCreateSummaries},
        {"batch_health", kCreateHealth}, {"meta", kCreateMeta},
        {"crossings", kCreateCrossings}, {"outbox", nullptr}};
    std::string missing;
    try {
        exec_or_throw(db, "BEGIN IMMEDIATE");
        try {
            for (const auto& [table, create] : owned) {
                if (exists(table)) continue;
                missing += (missing.empty() ? "" : ", ") + std::string(table);
                if (create) {
                    exec_or_throw(db, create);
                } else {
                    create_outbox_table(db);
                }
                // The day totals follow from the batches they add up.
                if (std::string(table) == "daily_summaries") {
                    exec_or_throw(db,
                                  "INSERT INTO daily_summaries (counting_date, camera_name, "
                                  "object_label, total_count, total_batches) SELECT "
                                  "counting_date, camera_name, object_label, SUM(count), "
                                  "COUNT(*) FROM batches GROUP BY counting_date, camera_name, "
                                  "object_label");
                }
            }
            exec_or_throw(db, "COMMIT");
        } catch (...) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const std::exception& e) {
        post_log("ERROR: the database " + db_path + " lacks a table of its own (" + why +
                 ") and it could not be created again: " + e.what());
        return false;
    }
    if (missing.empty()) return false;
    post_log("ERROR: the database " + db_path + " had lost its table(s) " + missing +
             " (removed from outside while running?); created again" +
             (missing.find("daily_summaries") != std::string::npos
                  ? ", the day totals from the stored batches"
                  : "") +
             ". Whatever they held is gone; what this run holds is stored again.");
    return true;
}

void BatchStore::record_time_zone() {
    const std::time_t now = std::chrono::system_clock::to_time_t(timing.clock->wall_now());
    const std::string zone = local_zone_name(now);
    std::string recorded;
    {
        SqliteStatement s(db, "SELECT value FROM meta WHERE key = 'time_zone'");
        const int rc = s.step();
        if (rc == SQLITE_ROW) {
            recorded = s.column_text(0);
        } else if (rc != SQLITE_DONE) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
    }
    if (recorded.empty()) {
        const std::pair<const char*, std::string> facts[] = {
            {"time_zone", zone},
            {"time_zone_utc_offset", utc_offset_at(now)},
            {"time_zone_recorded_at", store_now_iso()}};
        for (const auto& [key, value] : facts) {
            SqliteStatement s(db, "INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
            s.bind(1, std::string(key));
            s.bind(2, value);
            s.step_done();
        }
        return;
    }
    if (recorded == zone) return;
    // Rewriting the stored texts would need the zone of every one of them;
    // the operator is told instead, once per start.
    std::string offset;
    {
        SqliteStatement s(db, "SELECT value FROM meta WHERE key = 'time_zone_utc_offset'");
        if (s.step() == SQLITE_ROW) offset = s.column_text(0);
    }
    post_log("WARNING: the database " + db_path + " holds times written in time zone " +
             recorded + (offset.empty() ? "" : " (UTC offset " + offset + ")") +
             ", but this run's time zone is " + zone +
             "; stored times are left as written, so times stored from now on read in " + zone);
}

namespace {

// The lowest number above the day's highest, or, when that is out of range,
// the lowest free one.
int32_t free_batch_number(sqlite3* db, const std::string& counting_date,
                          const std::string& camera_name, const std::string& object_label) {
    SqliteStatement s(db,
                "SELECT COALESCE(MAX(batch_number), 0) FROM batches "
                "WHERE counting_date = ? AND camera_name = ? AND object_label = ?");
    s.bind_day(counting_date, camera_name, object_label);
    if (s.step() != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
    const int64_t highest = s.column_int64(0);
    if (highest >= 0 && highest < INT32_MAX) return static_cast<int32_t>(highest + 1);

    SqliteStatement gap(db,
                  "SELECT MIN(n) FROM (SELECT 1 AS n UNION ALL SELECT batch_number + 1 FROM "
                  "batches WHERE counting_date = ?1 AND camera_name = ?2 AND object_label = ?3) "
                  "WHERE n BETWEEN 1 AND 2147483647 AND n NOT IN (SELECT batch_number FROM "
                  "batches WHERE counting_date = ?1 AND camera_name = ?2 AND object_label = ?3)");
    gap.bind_day(counting_date, camera_name, object_label);
    if (gap.step() != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
    if (gap.column_null(0)) throw std::runtime_error("no free batch number left");
    return static_cast<int32_t>(gap.column_int64(0));
}

}  // namespace


int32_t BatchStore::insert_batch(const std::string& counting_date, int32_t batch_number,
                                 int32_t count, const std::string& start_time,
                                 const std::string& end_time, const StreamHealth& health,
                                 const FitHealth& fit, const nlohmann::json& crossings,
                                 BatchEvent* ended) {
    // All statements commit together or not at all, so a batch row can never
    // exist without its share of the summary or its crossings, nor the other
    // way round.
    exec_or_throw(db, "BEGIN IMMEDIATE");
    try {
        int32_t number = batch_number;
        for (;;) {
            SqliteStatement s(db,
                        "INSERT INTO batches (counting_date, batch_number, camera_name, "
                        "object_label, count, start_time, end_time) VALUES (?, ?, ?, ?, ?, ?, ?)");
            s.bind(1, counting_date);
            s.bind(2, number);
            s.bind(3, camera_name);
            s.bind(4, object_label);
            s.bind(5, count);
            s.bind(6, start_time);
            s.bind(7, end_time);
            if (s.step_unique()) break;
            // Another run stored a batch under this number: this one is a
            // different batch, so it takes the next free number rather than
            // staying unstored.
            number = free_batch_number(db, counting_date, camera_name, object_label);
        }
        const int64_t batch_id = sqlite3_last_insert_rowid(db);
        {
            SqliteStatement s(db,
                        "INSERT INTO batch_health (batch_id, frames_skipped, stream_drops, "
                        "seconds_without_video, seconds_behind) VALUES (?, ?, ?, ?, ?)");
            s.bind(1, batch_id);
            s.bind(2, health.frames_skipped);
            s.bind(3, health.stream_drops);
            s.bind(4, health.seconds_without_video);
            s.bind(5, health.seconds_behind);
            s.step_done();
        }
        {
            SqliteStatement s(db,
                        "UPDATE batch_health SET odd_boxes = ?, chicken_tracks = ?, "
                        "score_mean = ?, fit_warnings = ? WHERE batch_id = ?");
            s.bind(1, fit.odd_boxes);
            s.bind(2, fit.chicken_tracks);
            s.bind(3, fit.score_mean());
            s.bind(4, fit.warnings);
            s.bind(5, batch_id);
            s.step_done();
        }
        {
            SqliteStatement s(db,
                              "UPDATE batch_health SET frames_never_read = ?, max_camera_lag = ? "
                              "WHERE batch_id = ?");
            s.bind(1, health.frames_never_read);
            s.bind(2, health.max_camera_lag);
            s.bind(3, batch_id);
            s.step_done();
        }
        if (crossings.is_array() && !crossings.empty()) {
            SqliteStatement s(db,
                        "INSERT INTO crossings (batch_id, seq, track_id, crossed_at, score, "
                        "crop_file) VALUES (?, ?, ?, ?, ?, ?)");
            int32_t seq = 0;
            for (const nlohmann::json& c : crossings) {
                // A damaged entry is left out rather than the batch: its count
                // is what the plant pays on.
                auto id = c.is_object() ? c.find("track_id") : c.end();
                auto at = c.is_object() ? c.find("crossed_at") : c.end();
                if (id == c.end() || !id->is_number_integer() || at == c.end() ||
                    !at->is_string())
                    continue;
                auto score = c.find("score");
                auto crop = c.find("crop_file");
                s.bind(1, batch_id);
                s.bind(2, ++seq);
                s.bind(3, id->get<int64_t>());
                s.bind(4, at->get<std::string>());
                s.bind(5, score != c.end() && score->is_number() ? score->get<double>() : 0.0);
                if (crop != c.end() && crop->is_string()) {
                    s.bind(6, crop->get<std::string>());
                } else {
                    s.bind_null(6);
                }
                s.step_done();
                s.reset();
            }
        }
        {
            SqliteStatement s(db,
                        "INSERT INTO daily_summaries (counting_date, camera_name, object_label, "
                        "total_count, total_batches) VALUES (?, ?, ?, ?, 1) "
                        "ON CONFLICT(counting_date, camera_name, object_label) DO UPDATE SET "
                        "total_count = total_count + excluded.total_count, "
                        "total_batches = total_batches + excluded.total_batches, "
                        "updated_at = CURRENT_TIMESTAMP");
            s.bind_day(counting_date, camera_name, object_label);
            s.bind(4, count);
            s.step_done();
        }
        // The event goes with the batch: both are in the database, or neither.
        if (ended && outbox_fn) {
            ended->number = number;
            ended->outbox_message = outbox_fn(*ended);
            ended->outbox_id = outbox_append(db, ended->outbox_message.topic,
                                             ended->outbox_message.payload, store_now_iso());
        }
        exec_or_throw(db, "COMMIT");
        if (ended && outbox_fn) ended->in_outbox = true;
        return number;
    } catch (...) {
        // SQLite may already have rolled back on its own (e.g. after a full
        // disk); a second rollback then just reports "no transaction".
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void BatchStore::forget_stored_crop(const std::string& crop_file) {
    SqliteStatement s(db, "UPDATE crossings SET crop_file = NULL WHERE crop_file = ?");
    s.bind(1, crop_file);
    s.step_done();
}

int32_t BatchStore::get_next_batch_number(const std::string& counting_date) {
    return free_batch_number(db, counting_date, camera_name, object_label);
}

std::pair<int64_t, int32_t> BatchStore::get_closed_figures_for_day(
    const std::string& counting_date) {
    SqliteStatement s(db,
                "SELECT total_count, total_batches FROM daily_summaries "
                "WHERE counting_date = ? AND camera_name = ? AND object_label = ?");
    s.bind_day(counting_date, camera_name, object_label);
    const int rc = s.step();
    if (rc == SQLITE_ROW) return {s.column_int64(0), static_cast<int32_t>(s.column_int64(1))};
    if (rc == SQLITE_DONE) return {0, 0};
    throw std::runtime_error(sqlite3_errmsg(db));
}

bool BatchStore::batch_is_stored(const std::string& counting_date, int32_t batch_number) {
    SqliteStatement s(db,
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

void BatchStore::write_event_alone(BatchEvent& event) {
    if (!outbox_fn || !db) return;
    const auto write = [&] {
        exec_or_throw(db, "BEGIN IMMEDIATE");
        try {
            event.outbox_message = outbox_fn(event);
            event.outbox_id = outbox_append(db, event.outbox_message.topic,
                                            event.outbox_message.payload, store_now_iso());
            exec_or_throw(db, "COMMIT");
        } catch (...) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    };
    try {
        try {
            write();
        } catch (const std::exception& e) {
            if (!repair_schema(e.what())) throw;
            write();
        }
        event.in_outbox = true;
    } catch (const std::exception& e) {
        // Not lost: it goes out on the publisher's queue instead, as counts do.
        post_log(std::string("Failed to keep the batch event in the outbox: ") + e.what());
    }
}

std::optional<std::vector<int32_t>> BatchStore::stored_batch_numbers(
    const std::string& counting_date) {
    Guard guard(*this);
    if (!db) return std::nullopt;
    try {
        SqliteStatement s(db,
                          "SELECT batch_number FROM batches"
                          " WHERE counting_date = ? AND camera_name = ? AND object_label = ?");
        s.bind_day(counting_date, camera_name, object_label);
        std::vector<int32_t> numbers;
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) numbers.push_back(s.column_int(0));
        if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        return numbers;
    } catch (const std::exception& e) {
        post_log("Failed to read the batches of " + counting_date + ": " + e.what());
        return std::nullopt;
    }
}

std::vector<StoredBatchFit> BatchStore::recent_batches(int limit) {
    std::vector<StoredBatchFit> out;
    Guard guard(*this);
    if (!db || limit <= 0) return out;
    try {
        SqliteStatement s(db,
                    "SELECT b.count, COALESCE(h.chicken_tracks, 0), COALESCE(h.fit_warnings, '')"
                    " FROM batches b"
                    " LEFT JOIN batch_health h ON h.batch_id = b.id"
                    " WHERE b.camera_name = ? AND b.object_label = ?"
                    " ORDER BY b.id DESC LIMIT ?");
        s.bind(1, camera_name);
        s.bind(2, object_label);
        s.bind(3, static_cast<int32_t>(limit));
        while (s.step() == SQLITE_ROW)
            out.push_back({s.column_int(0), s.column_int(1), s.column_text(2)});
    } catch (const std::exception& e) {
        post_log(std::string("Failed to read the line's batches: ") + e.what());
        out.clear();
    }
    std::reverse(out.begin(), out.end());
    return out;
}
