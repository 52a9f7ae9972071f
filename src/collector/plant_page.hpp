#pragma once
// The plant page: every line at a glance, served by cpp-httplib on threads of
// its own.
//   /               the page (?date=YYYY-MM-DD: that counting day)
//   /api/lines      each line's state, open batch and the day's total
//   /api/batches    the day's batches of every line
//   /api/summary    the day's totals per line and for the plant
//   /api/health     the collector's own state (broker, database, messages)
//   /metrics        the same figures for Prometheus (collector_metrics)
// Without ?date= the day is the collector's current counting day. A
// date that is not one is refused with 400; dates reach SQL only as bound
// parameters.
//
// A line's state: "offline" when its retained status says so, when it has
// none, when the status carries a time older than the stale limit (a board
// that repeats its status), or when the collector itself has been away from
// the broker longer than that limit (what it knows is old); "reconnecting"
// when the status says so (the board's camera is being reopened); otherwise
// "running".
//
// Owns the HTTP server (http/guarded_server.hpp: limits on connections and
// their deadlines, the login and TLS), its threads and one PlantStore
// connection of its own (reads are serialised on it; a lost connection is
// made again on the next request). Lifecycle: construct (binds, serves at
// once) -> stop() (also from the destructor). Failures: ok() false and
// error() say why the port could not be had or why the users or TLS files
// cannot be used; a database that does not answer gives 503.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

struct PlantPageSettings {
    std::string bind = "127.0.0.1";
    int port = 0;  // zero lets the system choose a free port
    std::string conninfo;
    int status_stale_s = 180;
    // Accounts (NAME:HASH lines) and TLS files; empty: no login, plain HTTP.
    std::string users_file;
    std::string tls_cert;
    std::string tls_key;
    // Seconds the collector has been away from the broker (0 while connected).
    std::function<double()> seconds_away_from_broker;
    // The collector's counting day now, YYYY-MM-DD.
    std::function<std::string()> today;
    // The collector's figures for /api/health.
    std::function<nlohmann::json()> collector_figures;
};

// The state a line shows; `status_time_age_s` < 0 when its status has no time.
std::string line_state(const std::string& status, double status_time_age_s,
                       double seconds_away_from_broker, int stale_s);

// The collector's figures (as /api/health gives them) in Prometheus' text
// format: messages by what became of them, refused ones by why, and whether
// the broker and the database are there.
std::string collector_metrics(const nlohmann::json& figures);

class PlantPage {
  public:
    explicit PlantPage(PlantPageSettings settings);
    ~PlantPage();
    PlantPage(const PlantPage&) = delete;
    PlantPage& operator=(const PlantPage&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool ok_ = false;
    std::string error_;
    int port_ = 0;
    std::thread thread_;
};

// The page itself: one document, its script fills it from the endpoints.
const std::string& plant_page_html();
