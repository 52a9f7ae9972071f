// The crossing log keeps one counting day per file: CROSS_CSV is always the
// file being written, earlier days sit beside it under dated names, and the
// oldest are removed.
#include <gtest/gtest.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "batch_test_util.hpp"
#include "batch/csv_logger.hpp"
#include "clock/local_time.hpp"
#include "temp_dir.hpp"

namespace {

const std::string kHead = "batch,frame,timestamp,chicken_id\n";

// Every file of the directory with its content.
std::map<std::string, std::string> files_in(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out[e.path().filename().string()] = read_file(e.path().string());
    return out;
}

void set_mtime(const std::string& path, std::time_t t) {
    utimbuf times{t, t};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// A row at a local time; the row's text names it, so each file shows which
// rows it got.
void row_at(CsvLogger& log, int mon, int d, int h, int m) {
    char text[32];
    std::snprintf(text, sizeof text, "2026-%02d-%02d %02d:%02d:00", mon, d, h, m);
    log.write_row({"1", "0", text, "7"}, local_time_of(2026, mon, d, h, m, 0));
}

TEST(CsvRotation, EachCountingDayGetsItsOwnFile) {
    struct {
        const char* cutoff;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"20:00",
         {{"c.2026-03-01.csv", kHead + "1,0,2026-03-01 19:59:00,7\n"},
          {"c.2026-03-02.csv", kHead + "1,0,2026-03-01 20:00:00,7\n1,0,2026-03-02 10:00:00,7\n"
                                       "1,0,2026-03-01 19:00:00,7\n"},
          {"c.csv", kHead + "1,0,2026-03-02 20:30:00,7\n1,0,2026-03-03 06:00:00,7\n"}}},
        {"06:00",
         {{"c.2026-03-02.csv", kHead + "1,0,2026-03-01 19:59:00,7\n1,0,2026-03-01 20:00:00,7\n"},
          {"c.2026-03-03.csv", kHead + "1,0,2026-03-02 10:00:00,7\n"
                                       "1,0,2026-03-01 19:00:00,7\n1,0,2026-03-02 20:30:00,7\n"},
          {"c.csv", kHead + "1,0,2026-03-03 06:00:00,7\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cutoff);
        TempDir dir;
        CsvLogSettings settings;
        settings.cutoff = c.cutoff;
        CsvLogger log(dir.file("c.csv"), kCsvHeader, settings);
        row_at(log, 3, 1, 19, 59);
        row_at(log, 3, 1, 20, 0);
        row_at(log, 3, 2, 10, 0);
        row_at(log, 3, 1, 19, 0);  // clock set back over the cutoff: same file
        row_at(log, 3, 2, 20, 30);
        row_at(log, 3, 3, 6, 0);
        EXPECT_EQ(files_in(dir.path()), c.expected);
    }
}

// After a restart the rows already in the file are of the day it was last
// written on.
TEST(CsvRotation, RestartRotatesAFileOfAnEarlierDay) {
    struct {
        const char* name;
        std::time_t last_written;
        bool rotated_before;  // a file of that day was rotated already
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"same day", local_time_of(2026, 3, 2, 9, 0, 0), false,
         {{"c.csv", kHead + "old\n1,0,2026-03-02 10:00:00,7\n"}}},
        {"day before", local_time_of(2026, 3, 1, 19, 0, 0), false,
         {{"c.2026-03-01.csv", kHead + "old\n"}, {"c.csv", kHead + "1,0,2026-03-02 10:00:00,7\n"}}},
        {"day already rotated", local_time_of(2026, 3, 1, 19, 0, 0), true,
         {{"c.2026-03-01.csv", "earlier\n"},
          {"c.2026-03-01-2.csv", kHead + "old\n"},
          {"c.csv", kHead + "1,0,2026-03-02 10:00:00,7\n"}}},
        {"only a header", local_time_of(2026, 2, 1, 19, 0, 0), false,
         {{"c.csv", kHead + "1,0,2026-03-02 10:00:00,7\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("c.csv"), kHead + (std::string(c.name) == "only a header" ? "" : "old\n"));
        set_mtime(dir.file("c.csv"), c.last_written);
        if (c.rotated_before) write_file(dir.file("c.2026-03-01.csv"), "earlier\n");
        CsvLogger log(dir.file("c.csv"), kCsvHeader);
        row_at(log, 3, 2, 10, 0);
        EXPECT_EQ(files_in(dir.path()), c.expected);
    }
}

TEST(CsvRotation, RotationRemovesDaysOlderThanKept) {
    const std::vector<std::string> others = {
        "c.2026-01-31.csv", "c.2026-01-30-2.csv", "c.2025-03-01.csv",
        // Not rotated crossing logs of this file: never touched.
        "c-file.2025-01-01.csv", "c.2025-01-01.txt", "c.notes.csv", "d.2025-01-01.csv",
        "c.2025-13-01.csv", "c.2025-01-01-x.csv"};
    struct {
        int keep_days;
        std::vector<std::string> removed;
    } cases[] = {
        {30, {"c.2026-01-30-2.csv", "c.2025-03-01.csv"}},
        {366, {}},
        {365, {"c.2025-03-01.csv"}},
        {0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep_days);
        TempDir dir;
        for (const auto& name : others) write_file(dir.file(name), "x\n");
        std::vector<std::string> said;
        CsvLogSettings settings;
        settings.keep_days = c.keep_days;
        settings.log = [&](const std::string& line) { said.push_back(line); };
        CsvLogger log(dir.file("c.csv"), kCsvHeader, settings);
        row_at(log, 3, 1, 10, 0);
        // Nothing is removed before a day is rotated.
        EXPECT_EQ(files_in(dir.path()).size(), others.size() + 1);
        row_at(log, 3, 1, 20, 0);  // counting day 2026-03-02 begins
        const auto after = files_in(dir.path());
        for (const auto& name : others) {
            const bool gone = std::count(c.removed.begin(), c.removed.end(), name) > 0;
            EXPECT_EQ(after.count(name), gone ? 0u : 1u) << name;
        }
        EXPECT_EQ(after.count("c.2026-03-01.csv"), 1u);
        EXPECT_TRUE(said.empty());
    }
}

}  // namespace
