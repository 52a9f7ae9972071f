// What one busy shift adds to the files the service keeps: the database, the
// crossing CSV and the log. Drives the real BatchStore and CsvLogger on video
// time through an 8-hour shift at 6,000 birds an hour in batches of 300 to
// 500, each ended by a cutting board, and prints the figures. The log lines
// are the store's own plus the frame loop's count line per bird, in the form
// the service prints them.
//
//   bench_batch_growth [hours] [birds_per_hour]
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "batch/batch_store.hpp"
#include "batch/batch_time.hpp"
#include "batch/csv_logger.hpp"
#include "clock/run_clock.hpp"

namespace {

long long file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

std::string mib(double bytes) {
    char text[32];
    if (bytes >= 1024.0 * 1024.0 * 1024.0) {
        std::snprintf(text, sizeof text, "%.2f GiB", bytes / (1024.0 * 1024.0 * 1024.0));
    } else {
        std::snprintf(text, sizeof text, "%.2f MiB", bytes / (1024.0 * 1024.0));
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const double hours = argc > 1 ? std::atof(argv[1]) : 8.0;
    const double birds_per_hour = argc > 2 ? std::atof(argv[2]) : 6000.0;
    if (hours <= 0 || birds_per_hour <= 0) {
        std::fprintf(stderr, "usage: bench_batch_growth [hours] [birds_per_hour]\n");
        return 2;
    }

    // Sizes do not depend on the disk; tmpfs spares the minutes that a sync
    // of the state file per bird takes on a real one.
    std::string dir = std::string(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") +
                      "/tallygate-growth-XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string db_path = dir + "/tallygate.db";
    const std::string csv_path = dir + "/batch_crossings.csv";

    // A morning shift on video time, so eight hours take seconds.
    const std::time_t shift_start = [] {
        std::tm tm{};
        tm.tm_year = 2026 - 1900;
        tm.tm_mon = 2;
        tm.tm_mday = 2;
        tm.tm_hour = 6;
        tm.tm_isdst = -1;
        return std::mktime(&tm);
    }();
    auto clock = RunClock::video(std::chrono::system_clock::from_time_t(shift_start));
    BatchStoreTiming timing;
    timing.clock = clock;

    long long log_bytes = 0;
    long long log_lines = 0;
    const auto stamp = [&] {
        return format_local_time(std::chrono::system_clock::to_time_t(clock->wall_now()),
                                 "%Y-%m-%d %H:%M:%S");
    };
    // As the service's log function writes a line: "[time] text\n".
    const auto log_line = [&](const std::string& text) {
        log_bytes += static_cast<long long>(3 + stamp().size() + text.size() + 1);
        ++log_lines;
    };

    const long long db_empty = [&] {
        BatchStore probe(db_path, dir + "/probe.json", "line1", "ayam-potong", "20:00", 300.0f,
                         30.0f, 60, 60, [](const std::string&) {}, timing);
        return file_size(db_path);
    }();

    long long birds = 0;
    int batches = 0;
    {
        BatchStore store(db_path, dir + "/current_batch.json", "line1", "ayam-potong", "20:00",
                         300.0f, 30.0f, 60, 60, log_line, timing);
        CsvLogger csv(csv_path, {"batch", "frame", "timestamp", "chicken_id"});
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> batch_size(300, 500);
        const double fps = 25.0;
        const auto per_bird = std::chrono::nanoseconds(static_cast<int64_t>(3600e9 / birds_per_hour));
        const auto shift = std::chrono::nanoseconds(static_cast<int64_t>(hours * 3600e9));
        int32_t track = 1;
        int left_in_batch = batch_size(rng);
        std::chrono::nanoseconds at{0};
        while (at < shift) {
            clock->advance_to(at);
            store.on_frame();
            const auto [count, opened] = store.record_ayam_crossing(track);
            (void)opened;
            const int number = store.current_batch_number();
            const long long frame = static_cast<long long>(
                std::chrono::duration<double>(at).count() * fps);
            csv.write_row({std::to_string(number), std::to_string(frame), stamp(),
                           std::to_string(track)},
                          std::chrono::system_clock::to_time_t(clock->wall_now()));
            // The frame loop's count line for each bird.
            log_line("Batch #" + std::to_string(number) + " | count: " + std::to_string(count) +
                     " | conf: 0.873214");
            ++birds;
            ++track;
            if (--left_in_batch == 0) {
                store.record_talenan_crossing(100000 + batches, 0.91f);
                ++batches;
                left_in_batch = batch_size(rng);
            }
            at += per_bird;
        }
        store.shutdown();
        // The last batch, cut by the end of the shift, is stored too.
        batches = static_cast<int>(store.run_tally().stored.size());
    }

    const long long db_bytes = file_size(db_path) - db_empty;
    const long long csv_bytes = file_size(csv_path);
    std::printf("Shift of %.1f h at %.0f birds/h: %lld birds in %d batches (300-500 each)\n",
                hours, birds_per_hour, birds, batches);
    std::printf("  database:     +%lld bytes (%s), %.0f bytes per batch (empty file %lld bytes)\n",
                db_bytes, mib(static_cast<double>(db_bytes)).c_str(),
                batches ? static_cast<double>(db_bytes) / batches : 0.0, db_empty);
    std::printf("  crossing CSV: %lld bytes (%s), %.1f bytes per bird\n", csv_bytes,
                mib(static_cast<double>(csv_bytes)).c_str(),
                birds ? static_cast<double>(csv_bytes) / static_cast<double>(birds) : 0.0);
    std::printf("  log text:     %lld bytes (%s) in %lld lines, %.1f bytes per bird\n", log_bytes,
                mib(static_cast<double>(log_bytes)).c_str(), log_lines,
                birds ? static_cast<double>(log_bytes) / static_cast<double>(birds) : 0.0);
    for (int shifts_a_day : {1, 3}) {
        const double year = 365.0 * shifts_a_day;
        std::printf("  a year of %d shift(s) a day: database %s, CSV %s, log text %s\n",
                    shifts_a_day, mib(static_cast<double>(db_bytes) * year).c_str(),
                    mib(static_cast<double>(csv_bytes) * year).c_str(),
                    mib(static_cast<double>(log_bytes) * year).c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
