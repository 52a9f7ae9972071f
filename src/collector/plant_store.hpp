#pragma once
// The plant's PostgreSQL database as the collector keeps it: the schema and
// its migrations, the writes of line events, and the reads of the plant page.
//
// Tables (migrations below create them; schema_version lists what ran):
//   batches       one row per (camera, counting_date, batch_number): count,
//                 start, end, outcome, reason, health
//   open_batches  one row per camera: the batch it has open, with its count
//                 so far
//   lines         one row per topic prefix: the retained status, when it
//                 came, the camera name the line's events carry
//   refused_messages  every message the collector would not store, with its
//                 raw payload, for audit (a redelivered one may appear twice)
//   daily_totals  a view: per (camera, counting_date) the sum of the counts of
//                 batches whose outcome counts (stored, pending) and the
//                 number of batches; computed from batches on every read, so
//                 no delivery, repeated or not, can change a total by itself
//
// Owns one libpq connection. Lifecycle: construct (nothing connects) ->
// connect() -> migrate() -> apply()/reads... -> destroy (closes). A lost
// connection makes calls fail with Retry (or false); connect() again.
// Threads: one at a time; the collector's writer and the page each own one.
// Failures: every call reports through its result and `why`; nothing throws,
// and `why` never holds the password.
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "collector/line_events.hpp"

struct pg_conn;

struct Migration {
    int version;
    const char* what;
    const char* sql;  // one or more statements, run in one transaction
};

// In the order they run; a released version never changes, a change is a new one.
const std::vector<Migration>& plant_migrations();

class PlantStore {
  public:
    enum class Result {
        Applied,   // committed (a repeat that changed nothing included)
        Rejected,  // the database refused the data itself: retrying cannot help
        Retry,     // the connection or the server failed: nothing was committed
    };

    explicit PlantStore(std::string conninfo);
    ~PlantStore();
    PlantStore(const PlantStore&) = delete;
    PlantStore& operator=(const PlantStore&) = delete;

    // (Re)connects; false with `why` when the server cannot be reached or
    // refuses (no password in it).
    bool connect(std::string& why);
    bool connected() const;
    void disconnect();

    // Runs the migrations the database has not seen, each in a transaction of
    // its own that also records it in schema_version; holds an advisory lock
    // meanwhile, so two collectors starting at once run each migration once.
    // The number run (0 when up to date), or -1 with `why`.
    int migrate(std::string& why);
    // The highest migration recorded, -1 when unreadable.
    int schema_version();

    // One statement and its parameters, always bound, never spliced into the
    // text; an empty optional is SQL NULL.
    struct Statement {
        const char* sql;
        std::vector<std::optional<std::string>> params;
    };
    // What one message writes; `durable` false for a figure the next message
    // replaces anyway (not worth a disk flush of its own).
    struct Write {
        std::vector<Statement> statements;
        bool durable = true;
    };
    // A message kept for audit instead of stored: `verdict` says why in one
    // word (unreadable, wrong_line, invalid, database), `why` in a sentence.
    struct Refusal {
        std::string topic;
        std::string payload;  // raw bytes; the first 64 KiB are kept
        std::string verdict;
        std::string why;
    };
    static Write write_of(const LineEvent& event);
    static Write write_of(const Refusal& refusal);

    // All of `writes` in one transaction: every one committed, or none. Each
    // statement is prepared once per connection, and the transaction is sent
    // as one pipeline (one round trip).
    Result commit(const std::vector<Write>& writes, std::string& why);
    // One event in one transaction.
    Result apply(const LineEvent& event, std::string& why) {
        return commit({write_of(event)}, why);
    }
    Result refuse(const Refusal& refusal, std::string& why) {
        return commit({write_of(refusal)}, why);
    }

    // For the page. Empty JSON (null) when the database could not answer.
    // One object per line: status, status times, open batch, the day's total.
    nlohmann::json lines(const std::string& date);
    // The day's batches, by camera and number.
    nlohmann::json batches(const std::string& date);
    // Per camera: total and batches of the day, and the plant's sum.
    nlohmann::json summary(const std::string& date);

  private:
    // Rows as objects keyed by column name; numbers where the column is one.
    nlohmann::json query(const Statement& statement);

    std::string conninfo_;
    pg_conn* conn_ = nullptr;
    std::map<const char*, std::string> prepared_;  // statement text -> name, this connection's
};
