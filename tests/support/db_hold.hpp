#pragma once
// Another process's hold on an SQLite database, as a report or a backup takes
// it: an exclusive transaction from its own connection until release().
// Header only: the test programs that use it link SQLite already.
#include <sqlite3.h>

#include <string>

class DbHold {
  public:
    explicit DbHold(const std::string& path) {
        sqlite3_open(path.c_str(), &db_);
        sqlite3_exec(db_, "CREATE TABLE IF NOT EXISTS other (x); BEGIN EXCLUSIVE", nullptr,
                     nullptr, nullptr);
    }
    ~DbHold() { release(); }
    DbHold(const DbHold&) = delete;
    DbHold& operator=(const DbHold&) = delete;
    void release() {
        if (!db_) return;
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

  private:
    sqlite3* db_ = nullptr;
};
