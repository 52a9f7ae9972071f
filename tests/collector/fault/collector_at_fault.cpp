// The collector as the service runs it, killed (SIGKILL, as a power cut or
// the OOM killer would) the N-th time a message reaches a step of its way:
// for the tests of what a kill there loses or doubles.
//   collector_at_fault CONFIG received|committed N
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "collector/collector.hpp"
#include "collector/collector_config.hpp"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const ConfigLoad load = load_collector_config(argv[1]);
    if (!load.problems.empty()) return 1;
    const CollectorStep step =
        std::strcmp(argv[2], "received") == 0 ? CollectorStep::Received : CollectorStep::Committed;
    const int n = std::atoi(argv[3]);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    std::atomic<int> seen{0};
    Collector collector(load.config, [&](CollectorStep at) {
        if (at != step || ++seen != n) return;
        static const char kSay[] = "killing myself here\n";
        if (::write(2, kSay, sizeof kSay - 1) < 0) {
            // Nothing to do about a closed stderr; the kill follows anyway.
        }
        raise(SIGKILL);
    });
    int sig = 0;
    sigwait(&stop_signals, &sig);
    collector.stop();
    return 0;
}
