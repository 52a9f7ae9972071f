#pragma once
// The outbox of the batch database: batch events waiting for the broker's
// acknowledgement. An event is written in the same transaction as what it
// tells of (a stored batch and its close event are in the database together
// or not at all), so a kill, a restart or a broker outage of any length
// loses none; a forwarder sends each until the broker acknowledges it and
// then removes it. Delivery is at least once: after a restart the events
// sent but not yet acknowledged go again, and receivers key what they keep.
//
// outbox_append() runs on the caller's connection, inside the caller's
// transaction. OutboxReader owns a connection of its own (the forwarder's
// thread uses it); it never creates the database, only the table when it is
// missing. Failures throw std::runtime_error with SQLite's reason.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

// An event as it goes to the broker.
struct OutboxMessage {
    std::string topic;
    std::string payload;
};

// One event waiting to be sent.
struct OutboxEntry {
    int64_t id = 0;  // rises in the order the events happened
    std::string topic;
    std::string payload;
};

// Creates the table when it is missing (a database of an earlier version
// gains it and keeps everything else).
void create_outbox_table(sqlite3* db);

// Adds an event and returns its id; `created_at` is the local time text of
// the event.
int64_t outbox_append(sqlite3* db, const std::string& topic, const std::string& payload,
                      const std::string& created_at);

class OutboxReader {
  public:
    // Opens `db_path`, which must exist; waits up to `busy_wait_ms` for a
    // writer's lock on each call.
    explicit OutboxReader(const std::string& db_path, int busy_wait_ms = 5000);
    ~OutboxReader();
    OutboxReader(const OutboxReader&) = delete;
    OutboxReader& operator=(const OutboxReader&) = delete;

    // Entries with an id above `after`, oldest first, at most `limit`.
    std::vector<OutboxEntry> after(int64_t after, size_t limit);
    // Removes an acknowledged entry; removing one that is gone is no error.
    void remove(int64_t id);
    // Entries waiting now.
    int64_t waiting();

  private:
    sqlite3* db_ = nullptr;
};
