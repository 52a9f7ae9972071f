#pragma once
// For the collector's tests: one private PostgreSQL cluster per test program
// (started by the first test that asks, stopped when the program ends), a
// fresh database per test, and reading a database the way an analyst would.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include "pg_test_cluster.hpp"

// The program's cluster, or null (with the reason) when it could not start.
PgTestCluster* shared_cluster(std::string* why = nullptr);

// A database named after the running test.
std::string fresh_database(PgTestCluster& cluster);

// Every row of `sql`, each row's fields joined with '|', NULL as "NULL".
std::vector<std::string> rows_of(const std::string& conninfo, const std::string& sql);
// The first field of the first row, "" when none.
std::string value_of(const std::string& conninfo, const std::string& sql);

#define REQUIRE_CLUSTER(var)                            \
    std::string cluster_why_;                           \
    PgTestCluster* var = shared_cluster(&cluster_why_); \
    if (!var) GTEST_SKIP() << "no PostgreSQL cluster: " << cluster_why_
