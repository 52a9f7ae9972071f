#pragma once
// Reading a service's SQLite database from a test, while the service may
// still be writing it: opened read-only with a busy wait, and a database or
// table that is not there yet reads as no rows rather than an error, so the
// tests can poll for rows to appear.
#include <string>
#include <vector>

// Every row of `sql`, each column as text (NULL as "").
std::vector<std::vector<std::string>> query_rows(const std::string& db_path,
                                                 const std::string& sql);

// The count of every stored batch, in the order they were stored.
std::vector<int> stored_batches(const std::string& db_path);
