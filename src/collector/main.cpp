// tallygate-collector: every line's events from the broker into the plant's
// PostgreSQL database, and the plant page.
//   tallygate-collector CONFIG
//   tallygate-collector --check-config [--no-connect] CONFIG
#include <signal.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "collector/collector.hpp"
#include "collector/collector_config.hpp"
#include "collector/connection_check.hpp"
#include "collector/plant_page.hpp"
#include "http/page_access.hpp"
#include "log/log.hpp"

namespace {

// The stream is a parameter because the same text serves two cases: help that was asked for goes
// to standard output with exit code 0, a command line that fits no form goes to standard error
// with 2.
void usage(std::ostream& out) {
    out << "usage: tallygate-collector CONFIG\n"
           "       tallygate-collector --check-config [--no-connect] CONFIG\n"
           "CONFIG holds KEY=value lines: MQTT_HOST, MQTT_PORT, MQTT_USERNAME, MQTT_PASSWORD,\n"
           "MQTT_CLIENT_ID, MQTT_TOPIC_FILTER, MQTT_KEEPALIVE, PG_HOST, PG_PORT, PG_DBNAME,\n"
           "PG_USER, PG_PASSWORD, PG_SSLMODE, WEB_BIND, WEB_PORT, WEB_USERS_FILE, WEB_TLS_CERT,\n"
           "WEB_TLS_KEY, WEB_OPEN_TO_NETWORK, STATUS_STALE_SECONDS, DAILY_CUTOFF_TIME,\n"
           "EVENT_MAX_DAYS_OLD, EVENT_MAX_DAYS_AHEAD, COMMIT_GROUP_MESSAGES, COMMIT_GROUP_MS.\n"
           "--check-config also connects to PostgreSQL and the broker as the user running it\n"
           "(run it as the service's user); --no-connect checks the file alone.\n"
           "       tallygate-collector --hash-password   (a password on standard input: its hash\n"
           "                                              for WEB_USERS_FILE)\n";
}

// Prints the settings in effect, then every problem and warning, then a one-line verdict. Only
// problems decide the result: a file with two warnings and no problem still ends in "Configuration
// OK" and 0.
int check_config(const std::string& path, bool connect) {
    ConfigLoad load = load_collector_config(path);
    for (const auto& line : effective_settings(load.config)) std::cout << line << "\n";
    // Servers are tried only with settings that could be used.
    if (connect && load.problems.empty()) {
        const ConnectionReport servers =
            check_collector_connections(load.config, std::chrono::seconds(5));
        for (const auto& line : servers.checked) std::cout << "# checked: " << line << "\n";
        // Connection errors join the file's own problems, so the single emptiness test below
        // settles both the verdict and the exit code.
        load.problems.insert(load.problems.end(), servers.errors.begin(), servers.errors.end());
    }
    // Each stream is flushed before the other is written; otherwise settings, errors and verdict
    // could appear out of order when both go to one terminal or log.
    std::cout.flush();
    for (const auto& p : load.problems) std::cerr << "Error: " << p << "\n";
    for (const auto& w : load.warnings) std::cerr << "Warning: " << w << "\n";
    std::cerr.flush();
    std::cout << (load.problems.empty() ? "Configuration OK\n" : "Configuration has errors\n");
    std::cout.flush();
    return load.problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(std::cout);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--check-config") == 0) return check_config(argv[2], true);
    // The middle argument must be exactly --no-connect. Anything else falls through to the usage
    // text, since argc is then 4 and not 2.
    if (argc == 4 && std::strcmp(argv[1], "--check-config") == 0 &&
        std::strcmp(argv[2], "--no-connect") == 0)
        return check_config(argv[3], false);
    if (argc == 2 && std::strcmp(argv[1], "--hash-password") == 0)
        return hash_password_command(std::cin, std::cout, std::cerr);
    // The argc test comes first so that argv[1] is read only when it exists. A lone
    // "--check-config" has argc 2 and lands here by its dash instead of being opened as a file.
    if (argc != 2 || argv[1][0] == '-') {
        usage(std::cerr);
        return 2;
    }
    const ConfigLoad load = load_collector_config(argv[1]);
    if (!load.problems.empty()) {
        for (const auto& p : load.problems) tglog::fail(p);
        return 1;
    }

    // The signals are taken by sigwait() below; every thread started from
    // here on inherits the mask, so none of them is interrupted by one.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // This has to precede the Collector and the PlantPage, whose constructor starts a thread. A
    // signal that arrives during start-up stays pending until sigwait() takes it, where an
    // unblocked SIGTERM would end the process without the stop calls below.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A broker or page client that goes away mid-write is a failed write, not a death.
    signal(SIGPIPE, SIG_IGN);

    tglog::say("tallygate-collector");
    for (const auto& line : effective_settings(load.config)) tglog::say("  " + line);
    for (const auto& line : load.warnings) tglog::caution(line);

    Collector collector(load.config);
    // Declared after the collector and so destroyed before it: the callbacks below hold a
    // reference to the collector.
    std::unique_ptr<PlantPage> page;
    // Port 0 in the configuration means no page at all, so the "choose a free port" meaning that
    // PlantPageSettings gives to 0 is not reached from here.
    if (load.config.web_port != 0) {
        PlantPageSettings ps;
        ps.bind = load.config.web_bind;
        ps.port = load.config.web_port;
        ps.conninfo = pg_conninfo(load.config);
        ps.status_stale_s = load.config.status_stale_s;
        ps.users_file = load.config.web_users_file;
        ps.tls_cert = load.config.web_tls_cert;
        ps.tls_key = load.config.web_tls_key;
        ps.seconds_away_from_broker = [&collector] { return collector.seconds_away_from_broker(); };
        ps.today = [&collector] { return collector.counting_day(); };
        // These keys are looked up by name in plant_page.cpp. A renamed one would read as 0 in
        // /metrics, while /api/health would take a missing connection flag as true.
        ps.collector_figures = [&collector]() -> nlohmann::json {
            return {{"broker_connected", collector.broker_connected()},
                    {"database_ready", collector.database_ready()},
                    {"stored", collector.stored()},
                    {"unreadable", collector.unreadable()},
                    {"refused", collector.refused()},
                    {"wrong_line", collector.wrong_line()},
                    {"invalid", collector.invalid()}};
        };
        page = std::make_unique<PlantPage>(ps);
        if (!page->ok()) {
            tglog::fail(page->error());
            collector.stop();
            return 1;
        }
        tglog::info(std::string("Plant page on ") + (ps.tls_cert.empty() ? "http://" : "https://") + ps.bind + ":" + std::to_string(page->port()) + "/");
    }

    int sig = 0;
    sigwait(&stop_signals, &sig);
    tglog::info(std::string("Stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    // The page goes first because its requests call into the collector; page is null when the web
    // port is 0.
    if (page) page->stop();
    collector.stop();
    tglog::info("Stopped: " + std::to_string(collector.stored()) + " messages stored, " +
                std::to_string(collector.unreadable()) + " unreadable, " +
                std::to_string(collector.refused()) + " refused by the database, " +
                std::to_string(collector.wrong_line()) + " of another line, " +
                std::to_string(collector.invalid()) + " out of bounds; " +
                std::to_string(collector.groups()) + " transactions (largest " +
                std::to_string(collector.largest_group()) + " messages), " +
                std::to_string(static_cast<int>(collector.commit_seconds())) + " s committing");
    return 0;
}
