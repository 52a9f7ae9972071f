/*
 * Tries the configured database and then the broker, and gathers the findings as text in one
 * report. The database side connects, asks who it is and whether the collector's tables exist or
 * could be made, and on a refusal adds advice picked by the wording of libpq's message. The broker
 * is probed even when the database failed, so a single run shows both results.
 */
#include "collector/connection_check.hpp"

#include <libpq-fe.h>

#include <memory>

#include "events/mqtt_probe.hpp"

namespace {

// The port is named only with a host; for the local socket the label leaves it out.
std::string database_label(const CollectorConfig& c) {
    const std::string where =
        c.pg_host.empty() ? "the local socket" : c.pg_host + ":" + std::to_string(c.pg_port);
    return "PostgreSQL database " + c.pg_dbname + " on " + where;
}

// libpq's message (which names the socket or address it tried) on one line.
std::string pq_reason(const PGconn* conn) {
    // PQconnectdb returns null only when it cannot allocate the connection object, hence the fixed
    // text.
    const std::string m = conn ? PQerrorMessage(conn) : "out of memory";
    std::string flat;
    for (char ch : m) {
        const bool blank = ch == '\n' || ch == '\t' || ch == ' ';
        // Runs of blanks shrink to one space and leading ones vanish: "a\n\tb\n" ends up as "a b".
        if (!blank) flat += ch;
        else if (!flat.empty() && flat.back() != ' ') flat += ' ';
    }
    while (!flat.empty() && flat.back() == ' ') flat.pop_back();
    return flat;
}

// What an operator does about the usual refusals of a fresh installation.
std::string hint(const std::string& reason, const CollectorConfig& c) {
    // The tests look for PostgreSQL's and the system's English wording, and the first match wins.
    // A message in another language gets no hint, but the reason itself is still reported.
    if (reason.find("Peer authentication failed") != std::string::npos)
        return " (over the local socket PostgreSQL takes the system user's name for the role: run "
               "this as the system user " + c.pg_user + ", as the service does, or set PG_HOST and "
               "PG_PASSWORD for a password over TCP)";
    if (reason.find("role \"") != std::string::npos && reason.find("does not exist") != std::string::npos)
        return " (create it: runuser -u postgres -- createuser " + c.pg_user + ")";
    if (reason.find("database \"") != std::string::npos && reason.find("does not exist") != std::string::npos)
        return " (create it: runuser -u postgres -- createdb -O " + c.pg_user + " " + c.pg_dbname + ")";
    // The first text is what a missing socket file gives, the second a TCP port on which nothing
    // listens.
    if (reason.find("No such file or directory") != std::string::npos ||
        reason.find("Connection refused") != std::string::npos)
        return " (is the PostgreSQL server installed and running? apt-get install postgresql; "
               "pg_lsclusters)";
    return "";
}

// Gives "" for a failed query and for any row count but one, so callers comparing with "t" take a
// failure as no. The value is copied into the string before PQclear frees the result.
std::string one_value(PGconn* conn, const char* sql) {
    std::unique_ptr<PGresult, void (*)(PGresult*)> r(PQexec(conn, sql), PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) return "";
    return PQgetvalue(r.get(), 0, 0);
}

void check_database(const CollectorConfig& c, std::chrono::milliseconds timeout,
                    ConnectionReport& r) {
    const std::string label = database_label(c);
    // The cast drops fractions: 2900 ms gives 2, and 500 ms gives 0, which is raised to 2. The
    // floor matters because libpq takes zero as waiting without limit.
    const auto seconds = std::max<long long>(
        2, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    const std::string conninfo =
        pg_conninfo(c) + " connect_timeout=" + std::to_string(seconds);  // the later value wins
    // A failed attempt still returns an object, which holds the error message and has to be freed
    // with PQfinish.
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(conninfo.c_str()), PQfinish);
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        const std::string reason = pq_reason(conn.get());
        r.errors.push_back(label + ": cannot connect as " +
                           (c.pg_user.empty() ? "the system user's role" : "role " + c.pg_user) +
                           ": " + reason + hint(reason, c));
        return;
    }
    // The collector makes and migrates its own tables at start: it needs
    // them there already, or the right to make them.
    const std::string role = one_value(conn.get(), "SELECT current_user");
    // to_regclass gives NULL for an absent table where naming it directly would be an error, so
    // absence is an ordinary "f".
    const bool has_tables =
        one_value(conn.get(), "SELECT to_regclass('schema_version') IS NOT NULL") == "t";
    const bool may_create =
        one_value(conn.get(), "SELECT has_schema_privilege(current_schema(), 'CREATE')") == "t";
    // Either one is enough: a role without the CREATE right passes when the tables are already
    // there.
    if (!has_tables && !may_create) {
        r.errors.push_back(label + ": connected as " + role +
                           ", but the role may not create the collector's tables (make it the "
                           "database's owner: createdb -O " + role + " " + c.pg_dbname + ")");
        return;
    }
    r.checked.push_back(label + ": connected as " + role + ", PostgreSQL " +
                        one_value(conn.get(), "SHOW server_version") +
                        (has_tables ? ", the collector's tables are there"
                                    : ", the collector's tables are made at its first start"));
}

void check_broker(const CollectorConfig& c, std::chrono::milliseconds timeout,
                  ConnectionReport& r) {
    // The configured client id is not handed over: a broker drops the older of two connections
    // with the same id, which would cut off a running collector.
    MqttSettings s;
    s.host = c.mqtt_host;
    s.port = c.mqtt_port;
    s.username = c.mqtt_username;
    s.password = c.mqtt_password;
    const MqttProbe probe = probe_mqtt_broker(s, timeout);
    (probe.accepted ? r.checked : r.errors).push_back("MQTT " + probe.text);
}

}  // namespace

ConnectionReport check_collector_connections(const CollectorConfig& config,
                                             std::chrono::milliseconds timeout) {
    ConnectionReport r;
    check_database(config, timeout, r);
    check_broker(config, timeout, r);
    return r;
}
