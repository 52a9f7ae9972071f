/*
 * Runs a query on a connection of its own and copies the result into strings before closing it. A
 * failed open, prepare or step just ends the reading, and the caller gets the rows gathered so
 * far.
 */
#include "sqlite_rows.hpp"

#include <sqlite3.h>

std::vector<std::vector<std::string>> query_rows(const std::string& db_path,
                                                 const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // Waits up to 5000 ms for a lock held by the writer before giving up.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                std::vector<std::string> row;
                for (int i = 0; i < sqlite3_column_count(st); ++i) {
                    const unsigned char* t = sqlite3_column_text(st, i);
                    // SQLite owns this text and may drop it at the next step, hence the copy.
                    row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
                }
                rows.push_back(std::move(row));
            }
        }
        sqlite3_finalize(st);
    }
    // Needed after a failed open too, since SQLite usually hands back a handle even then.
    sqlite3_close(db);
    return rows;
}

std::vector<int> stored_batches(const std::string& db_path) {
    std::vector<int> counts;
    for (const auto& row : query_rows(db_path, "SELECT count FROM batches ORDER BY id"))
        counts.push_back(std::stoi(row[0]));
    return counts;
}
