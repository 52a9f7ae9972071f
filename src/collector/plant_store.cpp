/*
 * Stores line events and refused messages in PostgreSQL and reads them back as JSON, all over one
 * libpq connection. A message is first turned into a Write, a list of SQL texts with bound
 * parameters, and commit() runs a group of Writes as one pipelined transaction. Whether a late or
 * repeated message changes a row is decided inside the upserts, so the C++ side remembers nothing
 * about batches. The state the methods share is the connection and the names of the statements
 * prepared on it, and the two are dropped together. connect() has to succeed first and migrate()
 * after it, because the statements name tables and a function that the migrations create.
 */
#include "collector/plant_store.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>

using nlohmann::json;

namespace {

// A result freed on every path.
struct ResultHandle {
    // May be null, which libpq returns when it cannot allocate a result. PQclear ignores null and
    // PQresultStatus reports it as a fatal error, so ok() is false then and callers need no test
    // of their own.
    PGresult* r;
    explicit ResultHandle(PGresult* res) : r(res) {}
    ~ResultHandle() { PQclear(r); }
    // A copy would hold the same pointer, and both destructors would clear it.
    ResultHandle(const ResultHandle&) = delete;
    ResultHandle& operator=(const ResultHandle&) = delete;
    // Commands without rows, such as BEGIN, end in COMMAND_OK and queries in TUPLES_OK; accepting
    // both lets one test serve every caller.
    bool ok() const {
        const auto s = PQresultStatus(r);
        return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    }
};

// libpq's messages end in a newline and may span several lines. The tail is cut before the inner
// newlines become spaces, so "a\nb\n" gives "a b" without a trailing blank. Null gives an empty
// string.
std::string one_line(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    for (char& c : s)
        if (c == '\n') c = ' ';
    return s;
}

// Connection trouble, a server going down, a serialization conflict: the
// same transaction may well succeed later. Anything else is about the data.
bool worth_retrying(PGconn* conn, const PGresult* r) {
    // A broken connection decides alone: whatever the result holds, it is no evidence against the
    // data.
    if (!conn || PQstatus(conn) != CONNECTION_OK) return true;
    // The code is absent on a null result and on errors libpq raised itself. Without a verdict
    // from the server the transaction is tried again rather than given up.
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    if (!state) return true;
    // The first two of the five characters are the class of the error. A serialization failure,
    // 40001, gives "40" and is retried; a broken CHECK such as batch_number > 0, 23514, gives "23"
    // and is not.
    const std::string cls(state, 2);
    return cls == "08" || cls == "40" || cls == "53" || cls == "57" || cls == "58" || cls == "XX";
}

}  // namespace

// migrate() walks this list in order and skips a version already recorded, so an entry that reused
// a number would never run. Later code leans on the result: kClosed calls outcome_rank, and
// summary() and lines() read daily_totals. In that view a day with batches of 120 stored, 80
// pending and 5 discarded has total 200, batches 2 and discarded 1; a 'kept' batch enters none of
// the three figures.
const std::vector<Migration>& plant_migrations() {
    static const std::vector<Migration> m = {
        {1, "batches, open batches and lines",
         R"sql(
CREATE TABLE batches (
  camera                text      NOT NULL,
  counting_date         date      NOT NULL,
  batch_number          integer   NOT NULL CHECK (batch_number > 0),
  count                 integer   NOT NULL CHECK (count >= 0),
  start_time            timestamp NOT NULL,
  end_time              timestamp NOT NULL,
  outcome               text      NOT NULL,
  reason                text      NOT NULL,
  has_health            boolean   NOT NULL DEFAULT false,
  frames_skipped        bigint    NOT NULL DEFAULT 0,
  stream_drops          integer   NOT NULL DEFAULT 0,
  seconds_without_video double precision NOT NULL DEFAULT 0,
  seconds_behind        double precision NOT NULL DEFAULT 0,
  received_at           timestamptz NOT NULL DEFAULT now(),
  updated_at            timestamptz,
  PRIMARY KEY (camera, counting_date, batch_number)
);
CREATE INDEX batches_by_day ON batches (counting_date);
CREATE TABLE open_batches (
  camera        text      PRIMARY KEY,
  counting_date date      NOT NULL,
  batch_number  integer   NOT NULL,
  start_time    timestamp,
  count         integer   NOT NULL DEFAULT 0
);
CREATE TABLE lines (
  line        text PRIMARY KEY,
  camera      text,
  status      text,
  status_time timestamp,
  status_at   timestamptz,
  heard_at    timestamptz NOT NULL DEFAULT now()
);
)sql"},
        {2, "outcome ranks and daily totals",
         R"sql(
CREATE FUNCTION outcome_rank(outcome text) RETURNS integer
LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE outcome WHEN 'kept' THEN 0 WHEN 'pending' THEN 1 ELSE 2 END
$$;
CREATE VIEW daily_totals AS
SELECT camera, counting_date,
       COALESCE(SUM(count) FILTER (WHERE outcome IN ('stored', 'pending')), 0)::bigint AS total,
       COUNT(*) FILTER (WHERE outcome IN ('stored', 'pending')) AS batches,
       COUNT(*) FILTER (WHERE outcome = 'discarded') AS discarded
FROM batches GROUP BY camera, counting_date;
)sql"},
        {3, "refused messages",
         R"sql(
CREATE TABLE refused_messages (
  id           bigserial   PRIMARY KEY,
  received_at  timestamptz NOT NULL DEFAULT now(),
  topic        text        NOT NULL,
  payload      bytea       NOT NULL,
  payload_size integer     NOT NULL,
  verdict      text        NOT NULL,
  why          text        NOT NULL
);
CREATE INDEX refused_messages_by_time ON refused_messages (received_at);
)sql"},
    };
    return m;
}

PlantStore::PlantStore(std::string conninfo) : conninfo_(std::move(conninfo)) {}

PlantStore::~PlantStore() {
    disconnect();
}

// Does nothing to an object that is already disconnected, so connect(), commit() and the
// destructor call it without asking.
void PlantStore::disconnect() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    // Prepared statements belong to the server session that ends here. A name kept past this point
    // would let commit() skip the prepare on the next connection and execute a statement that
    // session does not know.
    prepared_.clear();
}

// Reads the status libpq last noted and sends nothing. A server that has gone away still shows as
// connected until a call on the connection fails.
bool PlantStore::connected() const {
    return conn_ && PQstatus(conn_) == CONNECTION_OK;
}

bool PlantStore::connect(std::string& why) {
    // Releases an earlier connection first; overwriting conn_ would leak it.
    disconnect();
    conn_ = PQconnectdb(conninfo_.c_str());
    // PQconnectdb hands back an object even when it fails. The message is read from it before
    // disconnect() frees it, and freeing it leaves conn_ null rather than pointing at a dead
    // connection.
    if (PQstatus(conn_) != CONNECTION_OK) {
        why = one_line(PQerrorMessage(conn_));
        disconnect();
        return false;
    }
    // Notices (e.g. "relation exists") are not the operator's business.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    return true;
}

// The phases cannot change places: prepare what this connection has not seen, enter pipeline mode,
// queue all commands, read their results, leave pipeline mode. Preparing comes first because
// PQprepare waits for its answer, which libpq refuses inside a pipeline. With no writes an empty
// transaction runs and the result is Applied.
PlantStore::Result PlantStore::commit(const std::vector<Write>& writes, std::string& why) {
    if (!connected()) {
        why = "not connected";
        return Result::Retry;
    }
    // Takes the message and judges the error before the ROLLBACK, since the next PQexec replaces
    // the connection's error text. No transaction has begun while statements are being prepared,
    // so the ROLLBACK draws at most a warning, which the notice processor drops.
    const auto fail = [&](PGresult* r) {
        why = one_line(PQerrorMessage(conn_));
        const bool retry = worth_retrying(conn_, r);
        if (PQstatus(conn_) == CONNECTION_OK) ResultHandle(PQexec(conn_, "ROLLBACK"));
        return retry ? Result::Retry : Result::Rejected;
    };
    // Prepared once per connection: planning these upserts anew for every
    // message was most of the server's work.
    for (const auto& w : writes) {
        for (const auto& s : w.statements) {
            // The map is keyed by the pointer, not by the characters. Each statement therefore has
            // to be a constant that keeps its address, as the k... texts below do; a text built at
            // run time could be prepared again at each new address, or be taken for another
            // statement at a reused one.
            if (prepared_.count(s.sql)) continue;
            // The names run w0, w1, w2 and stay unique because the map only grows until
            // disconnect() empties it.
            const std::string name = "w" + std::to_string(prepared_.size());
            ResultHandle p(
                PQprepare(conn_, name.c_str(), s.sql, static_cast<int>(s.params.size()), nullptr));
            if (!p.ok()) return fail(p.r);
            prepared_.emplace(s.sql, name);
        }
    }
    bool durable = false;
    // One durable write makes the whole group durable. Counts alone commit without waiting for the
    // disk; a count grouped with a closing waits like the closing.
    for (const auto& w : writes) durable = durable || w.durable;

    // The whole transaction in one pipeline: a round trip per group instead
    // of one per statement, which on a busy host (every switch between this
    // process and the server a wait for a core) was most of a group's time.
    if (PQenterPipelineMode(conn_) != 1) {
        why = one_line(PQerrorMessage(conn_));
        return Result::Retry;
    }
    int sent = 0;
    bool sending = true;
    // Once a send has failed, `sending` stays false and the later sends are skipped by the short
    // circuit. `sent` still goes up then, but it is used only when all sends worked.
    // PQsendQueryParams serves even without parameters because a pipeline needs the extended query
    // protocol.
    const auto send_text = [&](const char* sql) {
        sending = sending &&
                  PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
        ++sent;
    };
    send_text("BEGIN");
    // SET LOCAL ends with the transaction, so the next group starts with the server's own setting
    // again.
    if (!durable) send_text("SET LOCAL synchronous_commit = off");
    for (const auto& w : writes) {
        for (const auto& s : w.statements) {
            // Holds pointers into the strings of `writes`, in the order of $1, $2 and so on; a
            // null pointer is how libpq is told SQL NULL.
            std::vector<const char*> values;
            for (const auto& p : s.params) values.push_back(p ? p->c_str() : nullptr);
            sending = sending && PQsendQueryPrepared(conn_, prepared_[s.sql].c_str(),
                                                     static_cast<int>(values.size()),
                                                     values.data(), nullptr, nullptr, 0) == 1;
            ++sent;
        }
    }
    send_text("COMMIT");
    sending = sending && PQpipelineSync(conn_) == 1;
    // Each command's results end with a null; after the first error the rest
    // come back aborted, and the sync closes the pipeline.
    std::string first_error;
    bool retry = false, failed = !sending;
    if (!sending) {
        first_error = one_line(PQerrorMessage(conn_));
        retry = true;
    }
    // Each pass reads the results of one command up to its null, so `sent` has to match the
    // commands queued. A single Count event makes five: BEGIN, SET LOCAL, two upserts and COMMIT.
    // One pass too many would swallow the sync result.
    for (int i = 0; sending && i < sent; ++i) {
        while (PGresult* r = PQgetResult(conn_)) {
            const auto st = PQresultStatus(r);
            // The command that failed reports PGRES_FATAL_ERROR, while those skipped after it
            // report PGRES_PIPELINE_ABORTED and do not match. Keeping the first message makes
            // `why` and the retry decision speak of the cause.
            if (st == PGRES_FATAL_ERROR && !failed) {
                failed = true;
                first_error = one_line(PQresultErrorMessage(r));
                retry = worth_retrying(conn_, r);
            }
            PQclear(r);
        }
        if (PQstatus(conn_) != CONNECTION_OK) break;
    }
    // The sync result has no null after it, so it is read once, outside the loop above.
    if (sending && PQstatus(conn_) == CONNECTION_OK) {
        ResultHandle sync(PQgetResult(conn_));  // PGRES_PIPELINE_SYNC
        if (PQresultStatus(sync.r) != PGRES_PIPELINE_SYNC && !failed) {
            failed = true;
            first_error = one_line(PQerrorMessage(conn_));
            retry = true;
        }
    }
    // disconnect() also clears the prepared names, so after the next connect() the statements are
    // prepared afresh.
    if (PQstatus(conn_) != CONNECTION_OK) {
        why = first_error.empty() ? one_line(PQerrorMessage(conn_)) : first_error;
        disconnect();
        return Result::Retry;
    }
    // libpq refuses PQexec in pipeline mode, so the mode has to end before the ROLLBACK below and
    // before any read.
    PQexitPipelineMode(conn_);
    // An upsert whose WHERE matched no row is still a successful command, which is why a repeated
    // message comes out as Applied.
    if (!failed) return Result::Applied;
    why = first_error;
    // The explicit transaction stays open and aborted after the sync.
    ResultHandle(PQexec(conn_, "ROLLBACK"));
    return retry ? Result::Retry : Result::Rejected;
}

// An empty table gives 0 through COALESCE, a missing one fails the query and gives -1. migrate()
// uses that difference to learn whether the table exists.
int PlantStore::schema_version() {
    if (!connected()) return -1;
    ResultHandle r(PQexec(conn_, "SELECT COALESCE(MAX(version), 0) FROM schema_version"));
    if (!r.ok() || PQntuples(r.r) != 1) return -1;
    return std::atoi(PQgetvalue(r.r, 0, 0));
}

int PlantStore::migrate(std::string& why) {
    if (!connected()) {
        why = "not connected";
        return -1;
    }
    {
        ResultHandle r(PQexec(conn_,
                              "CREATE TABLE IF NOT EXISTS schema_version ("
                              " version integer PRIMARY KEY,"
                              " what text NOT NULL,"
                              " applied_at timestamptz NOT NULL DEFAULT now())"));
        // Two collectors creating it at once: one of them fails on the
        // catalogue's unique index; the table is there either way.
        if (!r.ok() && schema_version() < 0) {
            why = one_line(PQerrorMessage(conn_));
            return -1;
        }
    }
    int ran = 0;
    for (const auto& m : plant_migrations()) {
        const std::string version = std::to_string(m.version);
        // One transaction per migration: if the third fails, the first two stay applied and
        // recorded, and the next call resumes at the third.
        ResultHandle begin(PQexec(conn_, "BEGIN"));
        if (!begin.ok()) {
            why = one_line(PQerrorMessage(conn_));
            return -1;
        }
        // The message has to be built before the ROLLBACK, whose own outcome would replace the
        // error text.
        const auto abort = [&] {
            why = "migration " + version + " (" + m.what + "): " + one_line(PQerrorMessage(conn_));
            ResultHandle(PQexec(conn_, "ROLLBACK"));
            return -1;
        };
        // The lock is the transaction's: whoever waited on it sees the
        // version recorded and skips.
        ResultHandle lock(PQexec(conn_, "SELECT pg_advisory_xact_lock(7461796761)"));
        if (!lock.ok()) return abort();
        const char* params[] = {version.c_str()};
        ResultHandle seen(PQexecParams(conn_, "SELECT 1 FROM schema_version WHERE version = $1", 1,
                                       nullptr, params, nullptr, nullptr, 0));
        if (!seen.ok()) return abort();
        // Looks for this very version, not for the highest one. The COMMIT ends the empty
        // transaction and with it the advisory lock. On a database at version 2 the first two
        // passes end here, the third runs, and the method returns 1.
        if (PQntuples(seen.r) > 0) {
            ResultHandle(PQexec(conn_, "COMMIT"));
            continue;
        }
        // Several statements in one text: only PQexec takes that.
        ResultHandle body(PQexec(conn_, m.sql));
        if (!body.ok()) return abort();
        const char* record[] = {version.c_str(), m.what};
        // Recorded in the same transaction as the body. PostgreSQL rolls schema changes back too,
        // so a body without its record, or a record without its body, cannot remain.
        ResultHandle note(PQexecParams(conn_,
                                       "INSERT INTO schema_version (version, what) VALUES ($1, $2)",
                                       2, nullptr, record, nullptr, nullptr, 0));
        if (!note.ok()) return abort();
        ResultHandle commit(PQexec(conn_, "COMMIT"));
        if (!commit.ok()) return abort();
        ++ran;
    }
    return ran;
}

namespace {

// An empty string is no valid timestamp and would fail the cast in kStatus; NULL passes it.
std::optional<std::string> text_or_null(const std::string& s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// Seventeen significant digits bring a double back unchanged, where std::to_string would stop at
// six decimals.
std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The line's row, and the camera its events name.
const char* kLineHeard = R"sql(
INSERT INTO lines (line, camera, heard_at) VALUES ($1, $2, now())
ON CONFLICT (line) DO UPDATE SET camera = excluded.camera, heard_at = now()
)sql";

// An opening takes the line's open batch unless the line is already on a
// later batch, or the batch has ended for good (a late, repeated opening).
const char* kOpened = R"sql(
INSERT INTO open_batches AS o (camera, counting_date, batch_number, start_time, count)
SELECT $1, $2::date, $3::integer, $4::timestamp, 0
WHERE NOT EXISTS (SELECT 1 FROM batches b WHERE b.camera = $1 AND b.counting_date = $2::date
                  AND b.batch_number = $3::integer AND b.outcome <> 'kept')
ON CONFLICT (camera) DO UPDATE SET
  counting_date = excluded.counting_date, batch_number = excluded.batch_number,
  start_time = excluded.start_time,
  count = CASE WHEN (o.counting_date, o.batch_number) = (excluded.counting_date, excluded.batch_number)
               THEN o.count ELSE 0 END
WHERE (excluded.counting_date, excluded.batch_number) >= (o.counting_date, o.batch_number)
)sql";

// A count moves the open batch's figure up, never down (a late repeat).
const char* kCount = R"sql(
INSERT INTO open_batches AS o (camera, counting_date, batch_number, start_time, count)
SELECT $1, $2::date, $3::integer, NULL, $4::integer
WHERE NOT EXISTS (SELECT 1 FROM batches b WHERE b.camera = $1 AND b.counting_date = $2::date
                  AND b.batch_number = $3::integer AND b.outcome <> 'kept')
ON CONFLICT (camera) DO UPDATE SET
  counting_date = excluded.counting_date, batch_number = excluded.batch_number,
  start_time = CASE WHEN (o.counting_date, o.batch_number) = (excluded.counting_date, excluded.batch_number)
                    THEN o.start_time ELSE NULL END,
  count = excluded.count
WHERE (excluded.counting_date, excluded.batch_number, excluded.count) > (o.counting_date, o.batch_number, o.count)
)sql";

// A closing replaces an earlier row of the batch only when it is further
// along: a kept batch (the board goes on with it after a restart) gives way
// to its final closing, never the other way round; an identical repeat
// matches no row and changes nothing.
const char* kClosed = R"sql(
INSERT INTO batches AS b (camera, counting_date, batch_number, count, start_time, end_time,
                          outcome, reason, has_health, frames_skipped, stream_drops,
                          seconds_without_video, seconds_behind)
VALUES ($1, $2::date, $3::integer, $4::integer, $5::timestamp, $6::timestamp, $7, $8,
        $9::boolean, $10::bigint, $11::integer, $12::double precision, $13::double precision)
ON CONFLICT (camera, counting_date, batch_number) DO UPDATE SET
  count = excluded.count, start_time = excluded.start_time, end_time = excluded.end_time,
  outcome = excluded.outcome, reason = excluded.reason, has_health = excluded.has_health,
  frames_skipped = excluded.frames_skipped, stream_drops = excluded.stream_drops,
  seconds_without_video = excluded.seconds_without_video,
  seconds_behind = excluded.seconds_behind, updated_at = now()
WHERE (outcome_rank(excluded.outcome), excluded.end_time, excluded.count)
    > (outcome_rank(b.outcome), b.end_time, b.count)
)sql";

// The batch must match by day and number, so a late closing of batch 7 leaves an open batch 8
// alone. With the outcome 'kept' nothing is deleted, as that batch goes on.
const char* kClosedNotOpen = R"sql(
DELETE FROM open_batches
WHERE camera = $1 AND counting_date = $2::date AND batch_number = $3::integer AND $4 <> 'kept'
)sql";

// Leaves the camera column out: a line first heard through its status has a NULL camera until one
// of its events names it. status_time is the message's own time, status_at the database's clock on
// arrival.
const char* kStatus = R"sql(
INSERT INTO lines (line, status, status_time, status_at, heard_at)
VALUES ($1, $2, $3::timestamp, now(), now())
ON CONFLICT (line) DO UPDATE SET status = excluded.status, status_time = excluded.status_time,
  status_at = now(), heard_at = now()
)sql";

// The raw payload goes in as bytea's hex form: it may hold any byte.
const char* kRefused = R"sql(
INSERT INTO refused_messages (topic, payload, payload_size, verdict, why)
VALUES ($1, $2::bytea, $3::integer, $4, $5)
)sql";

// Text the database takes whatever the message held: control characters
// (NUL among them) and broken UTF-8 become '?', and it is cut at `max` bytes.
std::string printable(const std::string& s, size_t max) {
    std::string out;
    for (size_t i = 0; i < s.size() && out.size() < max; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        out += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
    }
    return out;
}

}  // namespace

// Parameters are listed in the order of the statement's $ numbers, so the two have to change
// together. The camera's line row is touched first in each batch event, and a closing writes its
// batches row before it removes the open one; within one transaction a reader sees both steps or
// neither.
PlantStore::Write PlantStore::write_of(const LineEvent& e) {
    const std::string batch = std::to_string(e.batch);
    switch (e.kind) {
        case EventKind::Status:
            return {{{kStatus, {e.line, e.status, text_or_null(e.status_time)}}}, true};
        case EventKind::Count:
            return {{{kLineHeard, {e.line, e.camera}},
                     {kCount, {e.camera, e.counting_date, batch, std::to_string(e.count)}}},
                    false};
        case EventKind::BatchOpened:
            return {{{kLineHeard, {e.line, e.camera}},
                     {kOpened, {e.camera, e.counting_date, batch, e.start}}},
                    true};
        case EventKind::BatchClosed:
            return {{{kLineHeard, {e.line, e.camera}},
                     {kClosed,
                      {e.camera, e.counting_date, batch, std::to_string(e.count), e.start, e.end,
                       e.outcome, e.reason, e.has_health ? "true" : "false",
                       std::to_string(e.frames_skipped), std::to_string(e.stream_drops),
                       num(e.seconds_without_video), num(e.seconds_behind)}},
                     {kClosedNotOpen, {e.camera, e.counting_date, batch, e.outcome}}},
                    true};
        default:
            // Nothing to write; parse_line_event never gives such an event.
            return {{}, false};
    }
}

PlantStore::Write PlantStore::write_of(const Refusal& r) {
    // Bounds the hex text at 2 + 2 * 65536 = 131074 characters. payload_size below is taken from
    // the full payload, so a shortened one can be told by its size.
    constexpr size_t kKeptBytes = 64 * 1024;
    static const char* kHex = "0123456789abcdef";
    std::string hex = "\\x";
    hex.reserve(2 + 2 * std::min(r.payload.size(), kKeptBytes));
    for (size_t i = 0; i < r.payload.size() && i < kKeptBytes; ++i) {
        // Through unsigned char, because a byte above 0x7f could otherwise be negative and index
        // before the table. The byte 0x4f gives kHex[4] and kHex[15], "4f".
        const auto c = static_cast<unsigned char>(r.payload[i]);
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
    }
    return {{{kRefused,
              {printable(r.topic, 1024), hex, std::to_string(r.payload.size()), r.verdict,
               printable(r.why, 1024)}}},
            true};
}

// Keeps failure and emptiness apart: null when the database did not answer, an empty array when no
// row matched. Column names become object keys, so a query has to give each column a name of its
// own.
json PlantStore::query(const Statement& s) {
    if (!connected()) return nullptr;
    std::vector<const char*> values;
    for (const auto& p : s.params) values.push_back(p ? p->c_str() : nullptr);
    ResultHandle r(PQexecParams(conn_, s.sql, static_cast<int>(values.size()), nullptr,
                                values.data(), nullptr, nullptr, 0));
    if (!r.ok()) return nullptr;
    json rows = json::array();
    const int n = PQntuples(r.r), cols = PQnfields(r.r);
    for (int i = 0; i < n; ++i) {
        json row = json::object();
        for (int c = 0; c < cols; ++c) {
            const char* name = PQfname(r.r, c);
            // Asked before the value is read, since PQgetvalue returns an empty string for NULL as
            // well.
            if (PQgetisnull(r.r, i, c)) {
                row[name] = nullptr;
                continue;
            }
            const char* v = PQgetvalue(r.r, i, c);
            // Type OIDs of the built-in number types: int2, int4, int8, float4, float8, numeric.
            switch (PQftype(r.r, c)) {
                case 20:
                case 21:
                case 23:
                    row[name] = std::strtoll(v, nullptr, 10);
                    break;
                case 700:
                case 701:
                case 1700:
                    row[name] = std::strtod(v, nullptr);
                    break;
                // Booleans, which the text format delivers as "t" or "f".
                case 16:
                    row[name] = v[0] == 't';
                    break;
                default:
                    row[name] = v;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The date selects the day's totals and which cameras count as known through their batches; an
// open batch is shown whatever its day. UNION removes double names, and the left joins keep a
// camera that has no row in lines, with nulls in its place. A line without a camera goes by the
// part after its last slash.
json PlantStore::lines(const std::string& date) {
    // Lines known by their status or only by their batches (a line whose
    // status never came is still a line the plant has).
    return query({R"sql(
WITH known AS (
  SELECT line, COALESCE(camera, regexp_replace(line, '^.*/', '')) AS camera, status,
         to_char(status_time, 'YYYY-MM-DD"T"HH24:MI:SS') AS status_time,
         EXTRACT(EPOCH FROM now() - status_at)::double precision AS status_age_s,
         EXTRACT(EPOCH FROM now() - heard_at)::double precision AS heard_age_s
  FROM lines
), cams AS (
  SELECT camera FROM known
  UNION SELECT camera FROM batches WHERE counting_date = $1::date
  UNION SELECT camera FROM open_batches
)
SELECT c.camera, k.line, k.status, k.status_time, k.status_age_s, k.heard_age_s,
       o.batch_number AS open_batch, o.count AS open_count,
       to_char(o.counting_date, 'YYYY-MM-DD') AS open_date,
       to_char(o.start_time, 'YYYY-MM-DD"T"HH24:MI:SS') AS open_start,
       COALESCE(t.total, 0) AS total, COALESCE(t.batches, 0) AS batches
FROM cams c
LEFT JOIN known k ON k.camera = c.camera
LEFT JOIN open_batches o ON o.camera = c.camera
LEFT JOIN daily_totals t ON t.camera = c.camera AND t.counting_date = $1::date
ORDER BY c.camera, k.line
)sql",
                  {date}});
}

json PlantStore::batches(const std::string& date) {
    // "end" is quoted because it is a reserved word in SQL.
    return query({R"sql(
SELECT camera, to_char(counting_date, 'YYYY-MM-DD') AS counting_date, batch_number, count,
       to_char(start_time, 'YYYY-MM-DD"T"HH24:MI:SS') AS start,
       to_char(end_time, 'YYYY-MM-DD"T"HH24:MI:SS') AS "end", outcome, reason, has_health,
       frames_skipped, stream_drops, seconds_without_video, seconds_behind
FROM batches WHERE counting_date = $1::date ORDER BY camera, batch_number
)sql",
                  {date}});
}

// The plant's sums are added up from the rows just read, not by a second query, so they agree with
// the lines shown beside them. A day without batches gives an empty list and zeros.
json PlantStore::summary(const std::string& date) {
    const json rows = query({R"sql(
SELECT camera, total, batches, discarded FROM daily_totals
WHERE counting_date = $1::date ORDER BY camera
)sql",
                             {date}});
    if (rows.is_null()) return nullptr;
    long long total = 0, batches = 0;
    for (const auto& r : rows) {
        total += r["total"].get<long long>();
        batches += r["batches"].get<long long>();
    }
    return {{"date", date}, {"lines", rows}, {"total", total}, {"batches", batches}};
}
