#include "batch/csv_logger.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "batch/batch_time.hpp"

namespace fs = std::filesystem;

namespace {

std::string joined(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += ',';
        line += fields[i];
    }
    return line + '\n';
}

// The date `days` before a "YYYY-MM-DD" date; "" when it is not one.
std::string days_before(const std::string& date, int days) {
    int y, m, d;
    if (!parse_calendar_date(date, y, m, d)) return "";
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d - days;
    tm.tm_hour = 12;  // noon: a 23- or 25-hour day cannot change the date
    tm.tm_isdst = -1;
    return format_local_time(std::mktime(&tm), "%Y-%m-%d");
}

// The counting day in a rotated file's name <stem>.<day>[-n]<ext>; "" for
// any other name.
std::string day_in_name(const std::string& name, const std::string& stem, const std::string& ext) {
    const size_t fixed = stem.size() + 1 + 10 + ext.size();
    if (name.size() < fixed || name.compare(0, stem.size() + 1, stem + ".") != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
        return "";
    const std::string day = name.substr(stem.size() + 1, 10);
    const std::string rest = name.substr(stem.size() + 11, name.size() - fixed);
    if (!is_calendar_date(day)) return "";
    if (!rest.empty()) {
        if (rest.size() < 2 || rest[0] != '-') return "";
        for (size_t i = 1; i < rest.size(); ++i)
            if (rest[i] < '0' || rest[i] > '9') return "";
    }
    return day;
}

}  // namespace

CsvLogger::CsvLogger(const std::string& path_, const std::vector<std::string>& header_,
                     CsvLogSettings settings_)
    : path(path_), header(header_), settings(std::move(settings_)) {
    if (!parse_cutoff_time(settings.cutoff, cutoff_hour, cutoff_minute)) {
        cutoff_hour = 20;
        cutoff_minute = 0;
    }
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent);

    // The rows already in the file are of the day it was last written on:
    // rotation keeps one day per file, so the last row's day is the file's.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size > static_cast<off_t>(joined(header).size())) {
        file_day = counting_date_at(st.st_mtime, cutoff_hour, cutoff_minute);
    }
    open_file();
}

void CsvLogger::open_file() {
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
    write_row(fields, std::time(nullptr));
}

void CsvLogger::write_row(const std::vector<std::string>& fields, std::time_t when) {
    const std::string day = counting_date_at(when, cutoff_hour, cutoff_minute);
    if (file_day.empty()) {
        file_day = day;
    } else if (day > file_day) {
        rotate(day);
    }
    write_line(fields);
}

void CsvLogger::write_line(const std::vector<std::string>& fields) {
    try {
        out << joined(fields);
        out.flush();
    } catch (const std::ios_base::failure&) {
        throw std::runtime_error("Failed to write crossing log " + path);
    }
}

void CsvLogger::rotate(const std::string& new_day) {
    const fs::path p(path);
    const std::string stem = p.stem().string();
    const std::string ext = p.extension().string();
    fs::path dated = p.parent_path() / (stem + "." + file_day + ext);
    // A day already rotated (its clock was set back more than a day): the
    // earlier file is kept and this one takes the next free name.
    for (int n = 2; fs::exists(dated); ++n)
        dated = p.parent_path() / (stem + "." + file_day + "-" + std::to_string(n) + ext);

    try {
        out.close();
    } catch (const std::ios_base::failure&) {
        // Every row was flushed when written; a failing close loses nothing.
    }
    out.clear();
    std::error_code ec;
    fs::rename(p, dated, ec);
    if (ec) {
        say("Cannot rotate crossing log " + path + " to " + dated.string() + ": " +
            ec.message() + "; its rows go on in " + path);
    }
    // Said once per day, not per row: the next try is at the next day.
    file_day = new_day;
    open_file();
    if (!ec) remove_old_files(new_day);
}

void CsvLogger::remove_old_files(const std::string& today) {
    if (settings.keep_days <= 0) return;
    const std::string oldest_kept = days_before(today, settings.keep_days);
    if (oldest_kept.empty()) return;
    const fs::path p(path);
    const fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    const std::string stem = p.stem().string();
    const std::string ext = p.extension().string();
    std::vector<fs::path> old;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string day = day_in_name(it->path().filename().string(), stem, ext);
        if (!day.empty() && day < oldest_kept) old.push_back(it->path());
    }
    for (const fs::path& file : old) {
        std::error_code rm;
        fs::remove(file, rm);
        if (rm) say("Cannot remove old crossing log " + file.string() + ": " + rm.message());
    }
}

void CsvLogger::say(const std::string& line) {
    if (settings.log) {
        settings.log(line);
    } else {
        std::cerr << line << std::endl;
    }
}
