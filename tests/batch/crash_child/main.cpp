// Records counted crossings in an endless loop, closing a batch every few
// crossings, and acknowledges each finished call on standard output; the
// store's own lines follow "log ". The crash test kills it with SIGKILL and
// checks what survived. With a mode it stops dead right after the K-th
// announced batch end ("ended K") or the K-th acknowledged count ("count K"),
// so the kill lands exactly there.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "batch/batch_store.hpp"

namespace {
void say(const std::string& line) {
    std::string text = line + "\n";
    // Unbuffered: every acknowledged call is in the file before the next one.
    if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) std::_Exit(3);
}

[[noreturn]] void stop_here() {
    say("paused");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: %s DB STATE FIRST_TRACK_ID [ended|count K]\n", argv[0]);
        return 2;
    }
    const int first_id = std::atoi(argv[3]);
    const std::string mode = argc == 6 ? argv[4] : "";
    const int stop_at = argc == 6 ? std::atoi(argv[5]) : 0;
    int ends = 0;
    BatchStore store(argv[1], argv[2], "CC1", "ayam-potong", "20:00", 1000.0f, 0.0f, 0, 0,
                     [&](const std::string& line) {
                         say("log " + line);
                         if (mode == "ended" && line.find(" ended | ") != std::string::npos &&
                             ++ends == stop_at)
                             stop_here();
                     });
    say("ready");
    for (int i = 0; i < 100000; ++i) {
        auto [count, opened] = store.record_ayam_crossing(first_id + i);
        say("a " + std::to_string(count) + (opened ? " new" : ""));
        if (mode == "count" && i + 1 == stop_at) stop_here();
        if (i % 5 == 4 && store.record_talenan_crossing(1, 0.9f)) say("t");
    }
    return 0;
}
