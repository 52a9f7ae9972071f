/*
 * Gives tests a shared server, a database each and query results as plain text. The cluster is a
 * function-local static, started on first request and destroyed at program exit.
 */
#include "plant_db.hpp"

#include <cctype>

PgTestCluster* shared_cluster(std::string* why) {
    static std::unique_ptr<PgTestCluster> cluster;
    static std::string error;
    static bool tried = false;
    // One attempt per program: after a failure each later caller gets null and the same reason at
    // once, without another slow initdb.
    if (!tried) {
        tried = true;
        if (!PgTestCluster::available()) {
            error = "PostgreSQL 15 server or the postgres user missing, or not root";
        } else {
            cluster = std::make_unique<PgTestCluster>();
            if (!cluster->ok()) {
                error = cluster->error();
                cluster.reset();
            }
        }
    }
    if (why) *why = error;
    return cluster.get();
}

std::string fresh_database(PgTestCluster& cluster) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    // Anything but letters and digits becomes '_'. The cut at 60 stays below PostgreSQL's 63-byte
    // limit for names, so tests must differ within their first 60 characters.
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_';
    return cluster.create_database(name.substr(0, 60));
}

std::vector<std::string> rows_of(const std::string& conninfo, const std::string& sql) {
    std::vector<std::string> rows;
    PGconn* c = PQconnectdb(conninfo.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    // A failed query comes back as a row, so a comparison fails with the server's message in view.
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        rows.push_back(std::string("ERROR ") + PQerrorMessage(c));
    } else {
        for (int i = 0; i < PQntuples(r); ++i) {
            std::string row;
            for (int f = 0; f < PQnfields(r); ++f) {
                if (f) row += "|";
                row += PQgetisnull(r, i, f) ? "NULL" : PQgetvalue(r, i, f);
            }
            rows.push_back(row);
        }
    }
    PQclear(r);
    PQfinish(c);
    return rows;
}

std::string value_of(const std::string& conninfo, const std::string& sql) {
    const auto rows = rows_of(conninfo, sql);
    if (rows.empty()) return "";
    return rows[0].substr(0, rows[0].find('|'));
}
