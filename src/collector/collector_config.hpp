#pragma once
// The collector's settings: one file of KEY=value lines, read the way the
// counting service reads its own (comments, blank lines, one pair of double
// quotes around a value). Unlike the service, the collector takes nothing
// from the environment: a plant runs one collector, and its file is the one
// place its settings are.
#include <string>
#include <vector>

struct CollectorConfig {
    // The broker every line publishes to.
    std::string mqtt_host = "127.0.0.1";
    int mqtt_port = 1883;
    std::string mqtt_username;  // empty: anonymous
    std::string mqtt_password;
    // Fixed, so the broker keeps the collector's session (and what it queues)
    // across the collector's restarts. Two collectors on one broker need two.
    std::string mqtt_client_id = "tallygate-collector";
    std::string mqtt_topic_filter = "tallygate/+/#";
    int mqtt_keepalive_s = 30;

    // PostgreSQL. An empty host means libpq's default (the local socket).
    std::string pg_host;
    int pg_port = 5432;
    std::string pg_dbname = "tallygate";
    std::string pg_user = "tallygate";
    std::string pg_password;
    std::string pg_sslmode = "prefer";

    // The plant page; port zero serves none.
    std::string web_bind = "127.0.0.1";
    int web_port = 8090;
    // Its accounts (NAME:HASH lines, http/page_access.hpp) and TLS files;
    // empty: no login, plain HTTP. Off a loopback address both are needed,
    // unless web_open_to_network says to serve the page openly anyway.
    std::string web_users_file;
    std::string web_tls_cert;
    std::string web_tls_key;
    bool web_open_to_network = false;
    // A line whose status carries a time older than this, or any line while
    // the collector has been away from the broker this long, shows offline.
    int status_stale_s = 180;

    // The counting day, as the boards reckon it ("HH:MM", the boards'
    // DAILY_CUTOFF_TIME): the page's default day, and the middle of the
    // window of counting dates the collector accepts, this many days back and
    // ahead.
    std::string daily_cutoff_time = "20:00";
    int event_max_days_old = 62;
    int event_max_days_ahead = 1;

    // Messages are committed in groups: a transaction per this many, or this
    // long after the group's first message, whichever comes first.
    int commit_group_messages = 500;
    int commit_group_ms = 10;
};

struct ConfigLoad {
    CollectorConfig config;
    std::vector<std::string> problems;  // one line each; empty when usable
    std::vector<std::string> warnings;  // usable, but everyone must know
};

// Reads `path`; a file that cannot be read (missing, a directory, empty), one
// that does not set MQTT_HOST and PG_DBNAME, an unknown key (a typo), a number
// that is not one or out of range, a plant page open to the network without a
// login and TLS, are each a problem.
ConfigLoad load_collector_config(const std::string& path);

// The effective settings, one "KEY=value" line each, passwords as "***".
std::vector<std::string> effective_settings(const CollectorConfig& config);

// A libpq connection string of the settings (values quoted as libpq wants).
// It holds the password: never log it.
std::string pg_conninfo(const CollectorConfig& config);
