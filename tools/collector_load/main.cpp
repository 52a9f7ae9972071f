// tallygate-collector-load: plays the event sequences of N boards (status,
// batch opened, one count per chicken, batch closed) at a multiple of real
// time into a broker that a collector reads, through the boards' own
// publisher, then waits until the collector has every batch in PostgreSQL and
// reports what it sustained:
//   events/s   published events over the time from the first one until the
//              last batch was committed
//   lag        per closed batch, from its publication to its commit
//              (batches.received_at), p50 and p99
//   rows       batches and chickens in PostgreSQL against those published
//   CPU        the collector's and PostgreSQL's (the postmaster and its
//              children), in total and per event, when their pids are given
// With --series and --lags it also writes, for tools/collector_load/chart.py,
// a CSV row per second (time, events published and committed so far, the
// collector's and PostgreSQL's CPU in % of one core) and one per closed batch
// (time of publication, lag). With --hold it prints "published" once the
// broker has every event, then waits for the collector (started by then) to
// commit them: the outage backlog.
// The database must be the collector's and empty of these cameras
// ("load-<n>"); tools/collector_load/run_load.sh sets everything up.
#include <libpq-fe.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "events/event_payloads.hpp"
#include "events/mqtt_publisher.hpp"

namespace {

using Clock = std::chrono::system_clock;

struct Options {
    int boards = 10;
    double speed = 100.0;
    int plant_minutes = 30;
    double chickens_per_second = 1.0;  // on each line, while a batch runs
    int gap_seconds = 30;              // between a board's batches
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string conninfo;
    int drain_timeout_s = 900;
    int collector_pid = 0;
    int pg_pid = 0;  // the postmaster
    std::string series_path;
    std::string lags_path;
    bool hold = false;
};

// CPU seconds (user + system) of `pid` so far; 0 when it is gone.
double cpu_seconds(int pid, int* parent = nullptr) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // After the command's closing parenthesis: state, ppid, ... utime (14), stime (15).
    const char* p = std::strrchr(buf, ')');
    if (!p) return 0;
    char state = 0;
    int ppid = 0;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &state, &ppid,
                    &utime, &stime) != 4)
        return 0;
    if (parent) *parent = ppid;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The postmaster's and its children's (the backends, the writers): PostgreSQL's.
double cluster_cpu_seconds(int postmaster) {
    double sum = cpu_seconds(postmaster);
    DIR* d = opendir("/proc");
    if (!d) return sum;
    while (dirent* e = readdir(d)) {
        const int pid = std::atoi(e->d_name);
        int ppid = 0;
        if (pid <= 0) continue;
        const double s = cpu_seconds(pid, &ppid);
        if (ppid == postmaster) sum += s;
    }
    closedir(d);
    return sum;
}

struct Board {
    std::string camera;
    std::unique_ptr<MqttPublisher> mqtt;
    int batch = 0;
    int count = 0;
    int batch_size = 0;
    double batch_start = 0;  // plant seconds
};

std::string stamp(double plant_s) {
    // Plant time starts at 2024-03-05 06:00:00.
    const long s = 6 * 3600 + static_cast<long>(plant_s);
    char buf[32];
    std::snprintf(buf, sizeof buf, "2024-03-05T%02ld:%02ld:%02ld", s / 3600 % 24, s / 60 % 60,
                  s % 60);
    return buf;
}

double ms_since_epoch(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

std::vector<std::string> column(PGconn* c, const char* sql) {
    std::vector<std::string> out;
    PGresult* r = PQexec(c, sql);
    if (PQresultStatus(r) == PGRES_TUPLES_OK)
        for (int i = 0; i < PQntuples(r); ++i) out.push_back(PQgetvalue(r, i, 0));
    PQclear(r);
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// Events committed so far, read from the rows: an open batch has had its
// opening and `count` counts, a closed one those and its closing.
const char* kCommittedEventsSql =
    "SELECT (SELECT COALESCE(SUM(count + 1), 0) FROM open_batches WHERE camera LIKE 'load-%') + "
    "(SELECT COALESCE(SUM(count + 2), 0) FROM batches WHERE camera LIKE 'load-%')";

int usage() {
    std::fprintf(
        stderr,
        "usage: tallygate-collector-load --pg CONNINFO [--boards N] [--speed X]\n"
        "       [--minutes PLANT_MINUTES] [--rate CHICKENS_PER_S] [--host H] [--port P]\n"
        "       [--collector-pid PID] [--pg-pid POSTMASTER_PID] [--series CSV] [--lags CSV]\n"
        "       [--hold 1]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--boards")
            o.boards = std::atoi(v.c_str());
        else if (k == "--speed")
            o.speed = std::atof(v.c_str());
        else if (k == "--minutes")
            o.plant_minutes = std::atoi(v.c_str());
        else if (k == "--rate")
            o.chickens_per_second = std::atof(v.c_str());
        else if (k == "--host")
            o.host = v;
        else if (k == "--port")
            o.port = std::atoi(v.c_str());
        else if (k == "--pg")
            o.conninfo = v;
        else if (k == "--collector-pid")
            o.collector_pid = std::atoi(v.c_str());
        else if (k == "--pg-pid")
            o.pg_pid = std::atoi(v.c_str());
        else if (k == "--series")
            o.series_path = v;
        else if (k == "--lags")
            o.lags_path = v;
        else if (k == "--hold")
            o.hold = v == "1";
        else
            return usage();
    }
    if (o.conninfo.empty() || o.boards < 1 || o.speed <= 0 || o.chickens_per_second <= 0)
        return usage();

    std::vector<Board> boards(o.boards);
    for (int b = 0; b < o.boards; ++b) {
        MqttSettings s;
        s.host = o.host;
        s.port = o.port;
        boards[b].camera = "load-" + std::to_string(b + 1);
        s.topic_prefix = default_topic_prefix(boards[b].camera);
        s.client_id = "load-board-" + std::to_string(b + 1);
        s.queue_limit = 1000000;  // a replay drops nothing on its side
        s.max_inflight = 100;
        s.log = [](const std::string&) {};
        s.log_error = [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); };
        boards[b].mqtt = std::make_unique<MqttPublisher>(s);
    }
    for (auto& b : boards)
        while (!b.mqtt->connected()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::atomic<long long> published_events{0};
    std::atomic<bool> sampling{true};
    const auto wall0 = Clock::now();
    const double collector_cpu0 = o.collector_pid ? cpu_seconds(o.collector_pid) : 0;
    const double pg_cpu0 = o.pg_pid ? cluster_cpu_seconds(o.pg_pid) : 0;
    // Once a second: what is published and committed so far, and the CPU of
    // both sides.
    std::thread sampler([&] {
        FILE* out = o.series_path.empty() ? nullptr : std::fopen(o.series_path.c_str(), "w");
        if (out) std::fprintf(out, "t_s,published,committed,collector_cpu_pct,pg_cpu_pct\n");
        PGconn* c = PQconnectdb(o.conninfo.c_str());
        double last_t = 0, last_col = collector_cpu0, last_pg = pg_cpu0;
        while (sampling.load()) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const double t = std::chrono::duration<double>(Clock::now() - wall0).count();
            const auto v = column(c, kCommittedEventsSql);
            const double col = o.collector_pid ? cpu_seconds(o.collector_pid) : 0;
            const double pg = o.pg_pid ? cluster_cpu_seconds(o.pg_pid) : 0;
            if (out)
                std::fprintf(out, "%.2f,%lld,%s,%.1f,%.1f\n", t, published_events.load(),
                             v.empty() ? "0" : v[0].c_str(), 100 * (col - last_col) / (t - last_t),
                             100 * (pg - last_pg) / (t - last_t));
            if (out) std::fflush(out);
            last_t = t;
            last_col = col;
            last_pg = pg;
        }
        PQfinish(c);
        if (out) std::fclose(out);
    });

    // Every board's next event, earliest first: (plant seconds, board).
    using Next = std::pair<double, int>;
    std::priority_queue<Next, std::vector<Next>, std::greater<Next>> due;
    for (int b = 0; b < o.boards; ++b) due.push({b * 7.0 / o.boards, b});  // staggered starts
    const double end_s = o.plant_minutes * 60.0;
    const double step = 1.0 / o.chickens_per_second;

    std::map<std::pair<std::string, int>, double> closed_at;  // (camera, batch) -> wall ms
    long long events = 0, chickens = 0, batches = 0;
    while (!due.empty()) {
        const auto [t, bi] = due.top();
        due.pop();
        if (t > end_s) continue;  // this board's day is over (its open batch stays open)
        std::this_thread::sleep_until(
            wall0 + std::chrono::microseconds(static_cast<long long>(t / o.speed * 1e6)));
        Board& b = boards[bi];
        const std::string& prefix = b.mqtt->topic_prefix();
        if (b.count == 0 && b.batch_size == 0) {
            ++b.batch;
            b.batch_size = 250 + (b.batch * 37 + bi * 11) % 200;
            b.batch_start = t;
            b.mqtt->publish(batch_opened_topic(prefix),
                            batch_opened_payload({b.camera, "2024-03-05", b.batch, stamp(t)}));
            published_events = ++events;
            due.push({t + step, bi});
            continue;
        }
        if (b.count < b.batch_size) {
            ++b.count;
            b.mqtt->publish(count_topic(prefix),
                            count_payload({b.camera, "2024-03-05", b.batch, b.count,
                                           b.batch * 1000 + b.count, 0.9f, stamp(t)}));
            published_events = ++events;
            due.push({t + step, bi});
            continue;
        }
        BatchClosedEvent e;
        e.camera = b.camera;
        e.counting_date = "2024-03-05";
        e.batch = b.batch;
        e.count = b.count;
        e.start = stamp(b.batch_start);
        e.end = stamp(t);
        e.outcome = "stored";
        e.reason = "board";
        e.has_health = true;
        closed_at[{b.camera, b.batch}] = ms_since_epoch(Clock::now());
        b.mqtt->publish(batch_closed_topic(prefix), batch_closed_payload(e));
        published_events = ++events;
        ++batches;
        chickens += b.count;
        b.count = 0;
        b.batch_size = 0;
        due.push({t + o.gap_seconds, bi});
    }
    const double publish_s = std::chrono::duration<double>(Clock::now() - wall0).count();
    if (o.hold) {
        // Every event with the broker before the collector is let at them.
        for (;;) {
            uint64_t acked = 0;
            for (auto& b : boards) acked += b.mqtt->published();
            if (acked >= static_cast<uint64_t>(events)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::printf("published\n");
        std::fflush(stdout);
    }

    // Until every closed batch is in the database.
    PGconn* pg = PQconnectdb(o.conninfo.c_str());
    if (PQstatus(pg) != CONNECTION_OK) {
        std::fprintf(stderr, "PostgreSQL: %s", PQerrorMessage(pg));
        return 1;
    }
    const std::string rows_sql =
        "SELECT count(*) FROM batches WHERE camera LIKE 'load-%' AND outcome = 'stored'";
    const auto drain_until = Clock::now() + std::chrono::seconds(o.drain_timeout_s);
    std::string rows;
    while (Clock::now() < drain_until) {
        const auto r = column(pg, rows_sql.c_str());
        rows = r.empty() ? "" : r[0];
        const auto c = column(pg, kCommittedEventsSql);
        if (rows == std::to_string(batches) && !c.empty() && std::atoll(c[0].c_str()) >= events)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto done_at = Clock::now();
    const double done_s = std::chrono::duration<double>(done_at - wall0).count();
    sampling = false;
    sampler.join();
    const double collector_cpu =
        o.collector_pid ? cpu_seconds(o.collector_pid) - collector_cpu0 : 0;
    const double pg_cpu = o.pg_pid ? cluster_cpu_seconds(o.pg_pid) - pg_cpu0 : 0;

    std::vector<double> lags;
    std::vector<std::pair<double, double>> lag_rows;  // (published s, lag ms)
    PGresult* r = PQexec(pg,
                         "SELECT camera, batch_number, EXTRACT(EPOCH FROM received_at) * 1000 "
                         "FROM batches WHERE camera LIKE 'load-%'");
    for (int i = 0; i < PQntuples(r); ++i) {
        const auto it = closed_at.find({PQgetvalue(r, i, 0), std::atoi(PQgetvalue(r, i, 1))});
        if (it == closed_at.end()) continue;
        lags.push_back(std::atof(PQgetvalue(r, i, 2)) - it->second);
        lag_rows.emplace_back((it->second - ms_since_epoch(wall0)) / 1000, lags.back());
    }
    PQclear(r);
    if (!o.lags_path.empty()) {
        std::sort(lag_rows.begin(), lag_rows.end());
        if (FILE* f = std::fopen(o.lags_path.c_str(), "w")) {
            std::fprintf(f, "published_s,lag_ms\n");
            for (const auto& [t, lag] : lag_rows) std::fprintf(f, "%.3f,%.1f\n", t, lag);
            std::fclose(f);
        }
    }
    const auto sum = column(pg,
                            "SELECT COALESCE(SUM(total), 0) FROM daily_totals "
                            "WHERE camera LIKE 'load-%'");
    PQfinish(pg);
    for (auto& b : boards) b.mqtt->shutdown(std::chrono::seconds(5));

    const bool exact =
        rows == std::to_string(batches) && !sum.empty() && sum[0] == std::to_string(chickens);
    std::printf(
        "boards %d, speed %.0fx, %d plant minutes: %lld events (%lld batches, %lld chickens) "
        "published in %.1f s\n",
        o.boards, o.speed, o.plant_minutes, events, batches, chickens, publish_s);
    std::printf("offered %.0f events/s; sustained %.0f events/s (all committed after %.1f s)\n",
                events / publish_s, events / done_s, done_s);
    std::printf("collector lag per closed batch: p50 %.0f ms, p99 %.0f ms, max %.0f ms\n",
                percentile(lags, 0.5), percentile(lags, 0.99), percentile(lags, 1.0));
    std::printf("PostgreSQL: %s batches of %lld, %s chickens of %lld: %s\n", rows.c_str(), batches,
                sum.empty() ? "?" : sum[0].c_str(), chickens, exact ? "exact" : "NOT EXACT");
    if (o.collector_pid || o.pg_pid)
        std::printf("CPU: collector %.1f s (%.0f us per event), PostgreSQL %.1f s (%.0f us per "
                    "event)\n",
                    collector_cpu, 1e6 * collector_cpu / std::max(1LL, events), pg_cpu,
                    1e6 * pg_cpu / std::max(1LL, events));
    std::printf("all committed at %.0f ms since the epoch\n", ms_since_epoch(done_at));
    return exact ? 0 : 1;
}
