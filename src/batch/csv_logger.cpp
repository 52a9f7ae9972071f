#include "batch/csv_logger.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

CsvLogger::CsvLogger(const std::string& path_, const std::vector<std::string>& header)
    : path(path_) {
    namespace fs = std::filesystem;
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent);

    std::error_code ec;
    const bool needs_header = !fs::exists(path, ec) || fs::file_size(path, ec) == 0;
    out.open(path, std::ios::out | std::ios::app | std::ios::binary);
    if (!out) {
        throw std::runtime_error("Cannot open crossing log " + path + ": " + std::strerror(errno));
    }
    out.exceptions(std::ios::failbit | std::ios::badbit);
    if (needs_header) write_line(header);
}

void CsvLogger::write_row(const std::vector<std::string>& fields) {
    write_line(fields);
}

void CsvLogger::write_line(const std::vector<std::string>& fields) {
    try {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) out << ',';
            out << fields[i];
        }
        out << '\n';
        out.flush();
    } catch (const std::ios_base::failure&) {
        throw std::runtime_error("Failed to write crossing log " + path);
    }
}
