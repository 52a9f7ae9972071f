#pragma once
// Appends one comma-separated line per counted crossing to a text file,
// flushed at once, and keeps the file from growing without bound: each
// counting day has a file of its own.
//
// The file at `path` is always the one being written, with its header, so
// readers keep its name. When the first row of a later counting day comes,
// the file is renamed to <stem>.<its counting day><ext> beside it
// (batch_crossings.csv -> batch_crossings.2026-03-01.csv) and a new one is
// started with the header. Rotated files of counting days more than
// `keep_days` before the new day are removed at each rotation.
//
// Lifecycle: construct (creates the directory, opens or creates the file) ->
// write_row per crossing -> destroy (closes the file). Used from the frame
// thread only; no lock. Opening and writing failures throw
// (std::runtime_error) to the owner. A rotation or removal that fails is
// said through `log` and never costs a row: the rows go on into the file at
// `path`.
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

struct CsvLogSettings {
    // Hour and minute the counting day changes, as DAILY_CUTOFF_TIME; a text
    // that does not read as one means 20:00.
    std::string cutoff = "20:00";
    // Rotated files are kept this many days; 0 keeps them all.
    int keep_days = 90;
    // Told of rotations that failed and of old files that could not be
    // removed. Empty: standard error.
    std::function<void(const std::string&)> log;
};

class CsvLogger {
  public:
    // Writes `header` as the first line only when the file is missing or empty.
    CsvLogger(const std::string& path, const std::vector<std::string>& header,
              CsvLogSettings settings = {});
    CsvLogger(const CsvLogger&) = delete;
    CsvLogger& operator=(const CsvLogger&) = delete;

    // A row of the moment `when` on the run's clock; its counting day picks
    // the file. A moment of an earlier day than the file's (a clock set back)
    // stays in the file: files never go back a day.
    void write_row(const std::vector<std::string>& fields, std::time_t when);
    // A row of now, on the system clock.
    void write_row(const std::vector<std::string>& fields);

  private:
    void open_file();
    void write_line(const std::vector<std::string>& fields);
    void rotate(const std::string& new_day);
    void remove_old_files(const std::string& today);
    void say(const std::string& line);

    std::string path;
    std::vector<std::string> header;
    CsvLogSettings settings;
    int cutoff_hour = 20;
    int cutoff_minute = 0;
    // Counting day of the rows in the file; empty while it has none.
    std::string file_day;
    std::ofstream out;
};
