/*
 * Drives a throwaway PostgreSQL server through its command line tools. The constructor hands the
 * folder to the postgres user, runs initdb, picks a port and calls start(), and it gives up at the
 * first failure with the reason in error_. The port is picked once, so connection strings stay
 * valid across stop() and start().
 */
#include "pg_test_cluster.hpp"

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "process.hpp"

namespace {

const std::string kBin = "/usr/lib/postgresql/15/bin/";

ProcessResult as_postgres(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    return run_process({args, {}, {}, "/"}, std::chrono::seconds(120));
}

}  // namespace

// Root is required because both chown and runuser -u need it.
bool PgTestCluster::available() {
    return access((kBin + "initdb").c_str(), X_OK) == 0 && getpwnam("postgres") != nullptr &&
           geteuid() == 0;
}

PgTestCluster::PgTestCluster() {
    const passwd* pg = getpwnam("postgres");
    // Must come before initdb, which runs as postgres and creates its data folder in here.
    if (!pg || chown(dir_.path().c_str(), pg->pw_uid, pg->pw_gid) != 0) {
        error_ = "no postgres user, or the folder cannot be given to it";
        return;
    }
    const ProcessResult init =
        as_postgres({kBin + "initdb", "-D", dir_.file("data"), "-A", "trust", "-U", "postgres",
                     "--no-sync", "--no-instructions", "-E", "UTF8"});
    if (init.exit_code != 0) {
        error_ = "initdb failed: " + init.err;
        return;
    }
    port_ = free_port();
    // ok_ records this first start only. A later start() reports through its return value.
    ok_ = start();
}

PgTestCluster::~PgTestCluster() {
    stop();
}

bool PgTestCluster::start() {
    const std::string options = "-p " + std::to_string(port_) + " -k " + dir_.path() +
                                " -c listen_addresses=127.0.0.1 -c fsync=off"
                                " -c full_page_writes=off -c max_connections=40";
    // With -W pg_ctl returns without waiting, so the loop below does the waiting, for up to 60
    // seconds.
    const ProcessResult r = as_postgres({kBin + "pg_ctl", "-D", dir_.file("data"), "-l",
                                         dir_.file("server.log"), "-o", options, "-W", "start"});
    if (r.exit_code != 0) {
        error_ = "pg_ctl start failed: " + r.err + log();
        return false;
    }
    // Set before the server is known to answer, so that stop() also ends one that did not become
    // ready in time.
    running_ = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const ProcessResult ready = run_process(
            {{kBin + "pg_isready", "-q", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", "2"},
             {},
             {},
             ""});
        if (ready.exit_code == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "the server did not accept connections: " + log();
    return false;
}

void PgTestCluster::stop() {
    // Lets the destructor run after a test has already stopped the server.
    if (!running_) return;
    as_postgres({kBin + "pg_ctl", "-D", dir_.file("data"), "-m", "immediate", "-w", "stop"});
    running_ = false;
}

std::string PgTestCluster::conninfo(const std::string& dbname) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + dbname +
           " user=postgres connect_timeout=5";
}

std::string PgTestCluster::create_database(const std::string& name) {
    PGconn* c = PQconnectdb(conninfo("postgres").c_str());
    // The name is the test's own identifier, never outside input.
    PGresult* r = PQexec(c, ("CREATE DATABASE \"" + name + "\"").c_str());
    PQclear(r);
    PQfinish(c);
    return name;
}

std::string PgTestCluster::log() const {
    return read_file(dir_.file("server.log"));
}
