/*
 * Answers the web view's questions about stored batches by running SQL on a SQLite file and
 * shaping the rows into JSON. The three public reads share one path: open a ReadOnlyDb on the
 * query's path, return an empty or null result if the file or main table is missing, then prepare
 * a Statement, bind it and step through its rows. Tables and columns that an older database may
 * lack are probed separately, so their absence only leaves parts of the answer out. A Statement
 * borrows the connection's handle, so it must be declared after the ReadOnlyDb and die before it.
 */
#include "web/day_queries.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <ctime>
#include <stdexcept>

namespace {

// One read-only connection for the length of a request.
class ReadOnlyDb {
  public:
    // On return db_ is either an open handle or null for a missing file; a file that exists but
    // does not open throws.
    explicit ReadOnlyDb(const std::string& path) {
        struct stat st {};
        // Without this check, the read-only open of a missing file would fail below and throw
        // instead of reading as empty.
        if (::stat(path.c_str(), &st) != 0) return;  // not created yet: empty
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            // SQLite normally hands back a handle even when the open fails, and the reason is read
            // from it. The text is copied into a string because closing the handle frees it.
            const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
            // Closed by hand, since the destructor does not run for an object whose constructor
            // throws.
            sqlite3_close(db_);
            db_ = nullptr;
            throw std::runtime_error("cannot open the database: " + why);
        }
        // The service writes a batch in one short transaction.
        sqlite3_busy_timeout(db_, 2000);
    }
    // Closing a null handle does nothing, which covers the missing file. SQLite refuses to close a
    // connection that still has unfinalized statements, hence the rule that they are destroyed
    // first.
    ~ReadOnlyDb() { sqlite3_close(db_); }
    // A copy would close the same handle a second time.
    ReadOnlyDb(const ReadOnlyDb&) = delete;
    ReadOnlyDb& operator=(const ReadOnlyDb&) = delete;

    // Must be true before a Statement is made, has_table() included, because preparing needs an
    // open handle.
    bool exists() const { return db_ != nullptr; }
    // Looks the name up in SQLite's own schema table, so a missing table is an ordinary answer
    // here and not a failed prepare later. A view of that name does not count.
    bool has_table(const char* name) {
        Statement s(*this, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
        s.bind(1, name);
        return s.step();
    }

    // Owns one prepared statement from prepare to finalize. Parameters are numbered from 1 but
    // result columns from 0, and binding comes before the first step().
    class Statement {
      public:
        Statement(ReadOnlyDb& db, const char* sql) : db_(db.db_) {
            // An unknown table or column already fails here, before any row is read;
            // add_fit_figures() relies on that. A failed prepare leaves st_ null, so the throw
            // leaks nothing.
            if (sqlite3_prepare_v2(db_, sql, -1, &st_, nullptr) != SQLITE_OK)
                throw std::runtime_error(sqlite3_errmsg(db_));
        }
        ~Statement() { sqlite3_finalize(st_); }
        Statement(const Statement&) = delete;
        Statement& operator=(const Statement&) = delete;
        void bind(int i, long long v) { sqlite3_bind_int64(st_, i, v); }
        void bind(int i, const std::string& v) {
            // SQLITE_TRANSIENT makes SQLite take its own copy. has_table() needs this: its name
            // argument becomes a temporary string that is gone before step() runs.
            sqlite3_bind_text(st_, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        }
        // The query's line, its camera and its label, at `first` and the next.
        void bind_line(int first, const DayQuery& q) {
            // Takes two consecutive parameters, so with first = 2 the camera is 2 and the label 3;
            // the SQL must name them in that order.
            bind(first, q.camera_name);
            bind(first + 1, q.object_label);
        }
        // True on a row, false at the end.
        bool step() {
            // A lock held by a writer is waited for up to the 2000 ms busy timeout; after that the
            // busy result falls through to the throw.
            const int rc = sqlite3_step(st_);
            if (rc == SQLITE_ROW) return true;
            if (rc == SQLITE_DONE) return false;
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        // SQL NULL reads as 0 here and as 0.0 in real(), so a caller that must tell the two apart
        // asks null() first.
        long long integer(int i) { return sqlite3_column_int64(st_, i); }
        double real(int i) { return sqlite3_column_double(st_, i); }
        // Ask this before reading the column in another form, since SQLite leaves the type
        // undefined after a conversion.
        bool null(int i) { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
        std::string text(int i) {
            const unsigned char* t = sqlite3_column_text(st_, i);
            // A NULL column gives a null pointer, from which a std::string must not be built. The
            // copy is needed because SQLite's buffer lasts only until the next step or finalize.
            return t ? reinterpret_cast<const char*>(t) : "";
        }

      private:
        // Borrowed from the ReadOnlyDb, which closes it.
        sqlite3* db_;
        sqlite3_stmt* st_ = nullptr;
    };

  private:
    sqlite3* db_ = nullptr;
};

// Days since 1970-01-01 of a valid date (proleptic Gregorian).
long day_number(int y, int m, int d) {
    // The year is counted from March, so that a leap day is its last day; January and February
    // belong to the year before. 1970-01-01 therefore continues with y = 1969.
    y -= m <= 2;
    // Eras are blocks of 400 years. Taking off 399 first makes the division round down for
    // negative years: -1 gives era -1, not 0. For 1969 the era is 4 and yoe is 369.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    // Days since 1 March. January becomes month 10, so 1 January gives (1530 + 2) / 5 + 1 - 1 =
    // 306.
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    // For 1970-01-01: 369 * 365 + 92 - 3 + 306 = 135080.
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 shifts the zero to 1970-01-01: 4 * 146097 + 135080 -
    // 719468 = 0.
    return era * 146097 + doe - 719468;
}

// Seconds between two stored local times ("YYYY-MM-DDTHH:MM:SS"); -1 when
// either does not read.
long long seconds_between(const std::string& start, const std::string& end) {
    const auto read = [](const std::string& t, std::tm& tm) {
        tm = {};
        // A negative value lets mktime work out whether daylight saving applied at that local
        // time.
        tm.tm_isdst = -1;
        // All six fields must be read: a date without a time converts only three and is refused.
        return std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                           &tm.tm_hour, &tm.tm_min, &tm.tm_sec) == 6;
    };
    std::tm a{}, b{};
    if (!read(start, a) || !read(end, b)) return -1;
    // std::tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4.
    for (std::tm* tm : {&a, &b}) {
        tm->tm_year -= 1900;
        tm->tm_mon -= 1;
    }
    // Going through mktime gives elapsed time, so a span over midnight or a clock change is
    // counted in real seconds. 23:59:30 to 00:01:00 on the next day gives 90.
    return static_cast<long long>(std::difftime(std::mktime(&b), std::mktime(&a)));
}

}  // namespace

// Converts both dates to day numbers and subtracts, so month lengths and leap years need no
// handling here: 2024-02-28 to 2024-03-01 gives 2, and equal dates give 0. A date that does not
// parse gives -1.
long days_between(const std::string& from, const std::string& to) {
    int y1, m1, d1, y2, m2, d2;
    if (!parse_calendar_date(from, y1, m1, d1) || !parse_calendar_date(to, y2, m2, d2)) return -1;
    return day_number(y2, m2, d2) - day_number(y1, m1, d1);
}

namespace {

// A batch's stream figures, from the four batch_health columns that both
// batch queries select after the batch's own four.
nlohmann::json health_figures(ReadOnlyDb::Statement& s) {
    // Read by position, so columns 4 to 7 of both SELECT lists must keep this order. Callers check
    // null(4) first, because a batch without a health row would read as all zeros.
    return {{"frames_skipped", s.integer(4)},
            {"stream_drops", s.integer(5)},
            {"seconds_without_video", s.real(6)},
            {"seconds_behind", s.real(7)}};
}

// The model-fit figures of a stored batch into its health figures; nothing for
// a database written before they were kept (it has no such columns).
void add_fit_figures(ReadOnlyDb& db, nlohmann::json& health, const DayQuery& q,
                     const std::string& date, long long number) {
    // When the columns are missing, the constructor of f throws before health is touched, and the
    // batch keeps the figures it already has.
    try {
        // Kept apart from the main batch queries, since one unknown column there would make the
        // whole query fail.
        ReadOnlyDb::Statement f(
            db, "SELECT h.odd_boxes, h.chicken_tracks, h.score_mean, h.fit_warnings"
                " FROM batches b JOIN batch_health h ON h.batch_id = b.id"
                " WHERE b.counting_date = ? AND b.batch_number = ? AND b.camera_name = ?"
                " AND b.object_label = ?");
        f.bind(1, date);
        f.bind(2, number);
        f.bind_line(3, q);
        if (!f.step()) return;
        health["odd_boxes"] = f.integer(0);
        health["chicken_tracks"] = f.integer(1);
        health["score_mean"] = f.real(2);
        health["fit_warnings"] = f.text(3);
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

nlohmann::json day_batches(const DayQuery& q, const std::string& date) {
    // Filled with zero totals and an empty list from the start, so the early return below has the
    // same shape as a full answer.
    nlohmann::json out = {{"counting_date", date},
                          {"camera_name", q.camera_name},
                          {"object_label", q.object_label},
                          {"total_count", 0},
                          {"total_batches", 0},
                          {"batches", nlohmann::json::array()}};
    ReadOnlyDb db(q.db_path);
    // The order matters: exists() keeps has_table() from preparing on a null handle.
    if (!db.exists() || !db.has_table("batches")) return out;
    const bool health = db.has_table("batch_health");
    ReadOnlyDb::Statement s(
        db, health ? "SELECT b.batch_number, b.count, b.start_time, b.end_time, h.frames_skipped,"
                     " h.stream_drops, h.seconds_without_video, h.seconds_behind FROM batches b"
                     " LEFT JOIN batch_health h ON h.batch_id = b.id"
                     " WHERE b.counting_date = ? AND b.camera_name = ? AND b.object_label = ?"
                     " ORDER BY b.batch_number"
                   : "SELECT batch_number, count, start_time, end_time FROM batches"
                     " WHERE counting_date = ? AND camera_name = ? AND object_label = ?"
                     " ORDER BY batch_number");
    s.bind(1, date);
    s.bind_line(2, q);
    while (s.step()) {
        nlohmann::json b = {{"batch_number", s.integer(0)},
                            {"count", s.integer(1)},
                            {"start_time", s.text(2)},
                            {"end_time", s.text(3)},
                            {"duration_seconds", seconds_between(s.text(2), s.text(3))}};
        // The flag is tested first because column 4 is not in the shorter query. NULL there marks
        // a batch without health figures.
        if (health && !s.null(4)) {
            b["health"] = health_figures(s);
            // Runs its own statement while s still stands on its row; SQLite allows several open
            // statements on one connection, and the row of s is not disturbed.
            add_fit_figures(db, b["health"], q, date, s.integer(0));
        }
        out["batches"].push_back(std::move(b));
    }
    // The totals are read from their own table and not added up from the rows above. Without the
    // table or a row for this day they stay 0, even when batches are listed.
    if (db.has_table("daily_summaries")) {
        ReadOnlyDb::Statement t(db,
                                "SELECT total_count, total_batches FROM daily_summaries"
                                " WHERE counting_date = ? AND camera_name = ? AND object_label = ?");
        t.bind(1, date);
        t.bind_line(2, q);
        if (t.step()) {
            out["total_count"] = t.integer(0);
            out["total_batches"] = t.integer(1);
        }
    }
    return out;
}

nlohmann::json batch_detail(const DayQuery& q, const std::string& date, long long number) {
    ReadOnlyDb db(q.db_path);
    // A nullptr turns into JSON null, the same answer as for a batch number that is not stored.
    if (!db.exists() || !db.has_table("batches")) return nullptr;
    const bool health = db.has_table("batch_health");
    // Column 0 is the batch's id here, where day_batches() has its number; the health columns stay
    // at 4 to 7, so health_figures() serves both.
    ReadOnlyDb::Statement s(
        db, health ? "SELECT b.id, b.count, b.start_time, b.end_time, h.frames_skipped,"
                     " h.stream_drops, h.seconds_without_video, h.seconds_behind FROM batches b"
                     " LEFT JOIN batch_health h ON h.batch_id = b.id"
                     " WHERE b.counting_date = ? AND b.batch_number = ? AND b.camera_name = ?"
                     " AND b.object_label = ?"
                   : "SELECT id, count, start_time, end_time FROM batches"
                     " WHERE counting_date = ? AND batch_number = ? AND camera_name = ?"
                     " AND object_label = ?");
    s.bind(1, date);
    s.bind(2, number);
    // The batch number takes parameter 2, so camera and label move to 3 and 4.
    s.bind_line(3, q);
    if (!s.step()) return nullptr;
    // Kept for the crossings query below, which finds its rows by this id.
    const long long id = s.integer(0);
    nlohmann::json out = {{"counting_date", date},
                          {"batch_number", number},
                          {"count", s.integer(1)},
                          {"start_time", s.text(2)},
                          {"end_time", s.text(3)},
                          {"duration_seconds", seconds_between(s.text(2), s.text(3))},
                          {"outcome", "stored"},
                          {"crossings_recorded", false},
                          {"crossings", nlohmann::json::array()}};
    if (health && !s.null(4)) {
        out["health"] = health_figures(s);
        add_fit_figures(db, out["health"], q, date, number);
    }
    // Tests for the table, not for rows: a batch without crossings in a database that has the
    // table gets crossings_recorded true and an empty list.
    if (!db.has_table("crossings")) return out;
    out["crossings_recorded"] = true;
    ReadOnlyDb::Statement c(db,
                            "SELECT seq, track_id, crossed_at, score, crop_file FROM crossings"
                            " WHERE batch_id = ? ORDER BY seq");
    c.bind(1, id);
    // A NULL crop_file becomes JSON null and not an empty string, so a reader can tell that no
    // file was stored.
    while (c.step())
        out["crossings"].push_back(
            {{"seq", c.integer(0)},
             {"track_id", c.integer(1)},
             {"crossed_at", c.text(2)},
             {"score", c.real(3)},
             {"crop_file", c.null(4) ? nlohmann::json() : nlohmann::json(c.text(4))}});
    return out;
}

nlohmann::json day_summaries(const DayQuery& q, const std::string& from, const std::string& to) {
    nlohmann::json out = {{"from", from}, {"to", to}, {"days", nlohmann::json::array()}};
    ReadOnlyDb db(q.db_path);
    // A missing file or table gives an empty list of days, not an error.
    if (!db.exists() || !db.has_table("daily_summaries")) return out;
    // Dates are stored as YYYY-MM-DD text, so text order is date order.
    ReadOnlyDb::Statement s(db,
                            "SELECT counting_date, total_count, total_batches FROM daily_summaries"
                            " WHERE counting_date >= ? AND counting_date <= ?"
                            " AND camera_name = ? AND object_label = ? ORDER BY counting_date");
    // Both ends are included, and a start after the end simply matches nothing. Days without a
    // summary row are left out, not filled with zeros.
    s.bind(1, from);
    s.bind(2, to);
    s.bind_line(3, q);
    while (s.step())
        out["days"].push_back({{"counting_date", s.text(0)},
                               {"total_count", s.integer(1)},
                               {"total_batches", s.integer(2)}});
    return out;
}
