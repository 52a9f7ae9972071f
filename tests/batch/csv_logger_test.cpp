/*
 * Checks how a CsvLogger opens and extends its file: when the header goes in, that a row can be
 * read while the logger is still open, and that failed opens and writes throw. The tests write
 * rows through a logger and compare the whole file text, so one extra or missing byte fails them.
 */
#include "batch/csv_logger.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "batch_test_util.hpp"
#include "temp_dir.hpp"

namespace {

TEST(CsvLogger, HeaderOnlyForAMissingOrEmptyFile) {
    struct {
        const char* name;
        bool exists;
        std::string before;
        // Only an empty or missing file gets the header. Existing content is not inspected:
        // "other,header\nx" keeps its foreign header, and as no line feed is put in first, the new
        // row joins the last line as "x2,1534,...".
        std::string after;
    } cases[] = {
        {"missing", false, "", "batch,frame,timestamp,chicken_id\n2,1534,2026-03-01 07:05:09,17\n"},
        {"empty", true, "", "batch,frame,timestamp,chicken_id\n2,1534,2026-03-01 07:05:09,17\n"},
        {"with rows", true, "batch,frame,timestamp,chicken_id\n1,5,2026-02-28 20:00:01,3\n",
         "batch,frame,timestamp,chicken_id\n1,5,2026-02-28 20:00:01,3\n"
         "2,1534,2026-03-01 07:05:09,17\n"},
        {"no final line feed", true, "other,header\nx",
         "other,header\nx2,1534,2026-03-01 07:05:09,17\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // In the "missing" case nobody creates logs/day, so the logger has to make the parent
        // directories itself.
        const std::string path = dir.file("logs/day/batch_crossings.csv");
        if (c.exists) {
            std::filesystem::create_directories(dir.file("logs/day"));
            write_file(path, c.before);
        }
        CsvLogger log(path, kCsvHeader);
        log.write_row({"2", "1534", "2026-03-01 07:05:09", "17"});
        // Flushed per row: readable before the logger goes away.
        EXPECT_EQ(read_file(path), c.after);
    }
}

TEST(CsvLogger, KeepsGrowingAcrossRestarts) {
    TempDir dir;
    const std::string path = dir.file("c.csv");
    {
        CsvLogger log(path, kCsvHeader);
        log.write_row({"1", "0", "2026-03-01 07:00:00", "1"});
    }
    {
        CsvLogger log(path, kCsvHeader);
        log.write_row({"1", "10", "2026-03-01 07:00:01", "2"});
        // A row without fields still ends its line, hence the second line feed at the end of the
        // expected text.
        log.write_row({});
    }
    EXPECT_EQ(read_file(path),
              "batch,frame,timestamp,chicken_id\n1,0,2026-03-01 07:00:00,1\n"
              "1,10,2026-03-01 07:00:01,2\n\n");
}

TEST(CsvLogger, UnreachableOrFullFilesRaise) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("a_dir"));
    EXPECT_ANY_THROW(CsvLogger(dir.file("a_dir"), kCsvHeader));
    write_file(dir.file("plain"), "x");
    EXPECT_ANY_THROW(CsvLogger(dir.file("plain/c.csv"), kCsvHeader));
    // /dev/full accepts the open and refuses every write.
    if (std::filesystem::exists("/dev/full")) {
        // Built outside the EXPECT_THROW, so a throwing constructor would fail the test: the error
        // has to come from write_row.
        CsvLogger full("/dev/full", kCsvHeader);
        EXPECT_THROW(full.write_row({"1", "2", "3", "4"}), std::runtime_error);
    }
}

}  // namespace
