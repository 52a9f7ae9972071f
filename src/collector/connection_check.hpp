#pragma once
// What `tallygate-collector --check-config` finds out by trying: one
// connection to PostgreSQL and one to the broker, with the configuration's
// settings and under the identity of whoever runs the check (so run it as the
// collector's system user: over the local socket PostgreSQL takes the system
// user's name for the role).
//
// Owns nothing; each call opens and closes its connections before it returns
// and blocks for at most about `timeout` per server. Nothing is written to
// either server; the broker sees a client id of the check's own, so the
// collector's persistent session is never touched. Failures are lines of the
// result, never exceptions; passwords never appear in them.
#include <chrono>
#include <string>
#include <vector>

#include "collector/collector_config.hpp"

struct ConnectionReport {
    std::vector<std::string> errors;   // the collector would not get in, or not store
    std::vector<std::string> checked;  // what was reached, as whom
};

ConnectionReport check_collector_connections(const CollectorConfig& config,
                                             std::chrono::milliseconds timeout);
