#pragma once
// A private PostgreSQL 15 cluster for one test program: initdb into a
// temporary folder, the server on a free 127.0.0.1 port with its socket in
// that folder, run as the `postgres` system user (the server refuses root).
// Fast and unsafe on purpose: fsync off, trust authentication.
//
// Owns the folder and the server process. Lifecycle: construct (initdb and
// start; ok() says whether it came up) -> stop()/start() as a test needs ->
// destroy (stops the server at once, removes the folder). One thread.
#include <string>

#include "temp_dir.hpp"

class PgTestCluster {
  public:
    static bool available();

    PgTestCluster();
    ~PgTestCluster();
    PgTestCluster(const PgTestCluster&) = delete;
    PgTestCluster& operator=(const PgTestCluster&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    const std::string& socket_dir() const { return dir_.path(); }

    // Starts the server and waits until pg_isready says it accepts connections.
    bool start();
    // Stops it at once (immediate mode): as if the server died.
    void stop();

    // A new, empty database; its name.
    std::string create_database(const std::string& name);
    // A libpq connection string to `dbname` over TCP.
    std::string conninfo(const std::string& dbname) const;
    // The server's log, for a failing test's message.
    std::string log() const;

  private:
    TempDir dir_;
    int port_ = 0;
    bool ok_ = false;
    bool running_ = false;
    std::string error_;
};
