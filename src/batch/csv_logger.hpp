#pragma once
// Appends one comma-separated line per counted crossing to a text file,
// flushed at once. Used from the frame thread only; opening and writing
// failures throw (std::runtime_error) to the owner.
#include <fstream>
#include <string>
#include <vector>

class CsvLogger {
  public:
    // Writes `header` as the first line only when the file is missing or empty.
    CsvLogger(const std::string& path, const std::vector<std::string>& header);
    CsvLogger(const CsvLogger&) = delete;
    CsvLogger& operator=(const CsvLogger&) = delete;

    void write_row(const std::vector<std::string>& fields);

  private:
    void write_line(const std::vector<std::string>& fields);

    std::string path;
    std::ofstream out;
};
