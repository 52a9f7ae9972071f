// Records counted crossings in an endless loop, closing a batch every few
// crossings, and acknowledges each finished call on standard output. The crash
// test kills it with SIGKILL at random moments and checks what survived.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "batch/batch_store.hpp"

namespace {
void say(const std::string& line) {
    std::string text = line + "\n";
    // Unbuffered: every acknowledged call is in the file before the next one.
    if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) std::_Exit(3);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DB STATE FIRST_TRACK_ID\n", argv[0]);
        return 2;
    }
    const int first_id = std::atoi(argv[3]);
    BatchStore store(argv[1], argv[2], "CC1", "ayam-potong", "20:00", 1000.0f, 0.0f, 0, 0,
                     [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    say("ready");
    for (int i = 0; i < 100000; ++i) {
        auto [count, opened] = store.record_ayam_crossing(first_id + i);
        say("a " + std::to_string(count) + (opened ? " new" : ""));
        if (i % 5 == 4 && store.record_talenan_crossing(1, 0.9f)) say("t");
    }
    return 0;
}
