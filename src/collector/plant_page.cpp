/*
 * Answers HTTP requests for the plant's lines, batches, totals, health and metrics. A dated
 * request first has its day settled, then runs one query function on the shared database
 * connection under a mutex; a null result means the database failed and becomes 503, so an empty
 * day must never be reported as null. Health and metrics use the collector's callbacks and leave
 * the database alone. Construction loads login and TLS, registers the routes, binds the port and
 * only then starts the serving thread; stop() has to finish before the state used by the handlers
 * is freed.
 */
#include "collector/plant_page.hpp"

#include <httplib.h>

#include <ctime>
#include <mutex>
#include <sstream>

#include "collector/line_events.hpp"
#include "collector/plant_store.hpp"
#include "http/guarded_server.hpp"

using nlohmann::json;

namespace {

// Seconds since a board's local "YYYY-MM-DDTHH:MM:SS"; -1 when not one.
double age_of_local_stamp(const std::string& stamp) {
    // The length must be 19 (10 for the date, 1 for the T, 8 for the time) because sscanf alone
    // would ignore text after the seconds.
    std::tm tm{};
    if (stamp.size() != 19 ||
        std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        return -1.0;
    // struct tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // -1 lets mktime work out whether summer time applies. The stamp is read in this machine's
    // time zone, so the age is right only if the board keeps the same local time.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == -1) return -1.0;
    // A stamp ahead of this clock gives 0, because a negative age is reserved for "no time".
    return std::max(0.0, std::difftime(std::time(nullptr), t));
}

void send_json(httplib::Response& res, const json& body, int status = 200) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

}  // namespace

// Every reason for "offline" is tested before the status text is used. The limits are strict: with
// stale_s 180, an age of 180 still passes and 181 does not. An age of -1 never exceeds the limit,
// so a status without a time is judged by its text and the broker alone.
std::string line_state(const std::string& status, double status_time_age_s,
                       double seconds_away_from_broker, int stale_s) {
    if (status.empty() || status == "offline") return "offline";
    if (seconds_away_from_broker > stale_s) return "offline";
    if (status_time_age_s > stale_s) return "offline";
    return status == "reconnecting" ? "reconnecting" : "running";
}

// Member order matters: store is built from the settings member, since s has already been moved
// from. The store is also destroyed before the server, so requests must have ended by then.
struct PlantPage::Impl {
    PlantPageSettings settings;
    GuardedServer server;
    std::mutex store_mutex;
    PlantStore store;

    Impl(PlantPageSettings s, GuardSettings guard)
        : settings(std::move(s)), server(std::move(guard)), store(settings.conninfo) {}

    // Runs `read` on a live connection; null when the database cannot answer.
    json read(const std::function<json(PlantStore&)>& fn) {
        // The lock covers reconnecting and the whole query, so dated requests run one at a time. A
        // null from fn drops the connection and runs fn once more on a new one, so fn must be
        // harmless to repeat; a failed connect gives up at once.
        std::lock_guard<std::mutex> lock(store_mutex);
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::string why;
            if (!store.connected() && !store.connect(why)) return nullptr;
            json r = fn(store);
            if (!r.is_null()) return r;
            store.disconnect();  // a broken connection: once more on a fresh one
        }
        return nullptr;
    }

    // The day asked for, or the collector's current counting day (never one a
    // message claimed: a batch dated far ahead would hide the real day);
    // false: not a date.
    bool day(const httplib::Request& req, std::string& date) {
        // An empty "?date=" counts as given and is refused, not replaced by the current day.
        if (req.has_param("date")) {
            date = req.get_param_value("date");
            return is_counting_date(date);
        }
        if (settings.today) {
            date = settings.today();
            return true;
        }
        // Without a today callback this is the machine's plain calendar day. localtime_r fills a
        // local struct, so requests on different threads do not share a buffer.
        char buf[16];
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
        date = buf;
        return true;
    }

    void routes() {
        server.Get("/", [](const httplib::Request& req, httplib::Response& res) {
            if (req.has_param("date") && !is_counting_date(req.get_param_value("date"))) {
                res.status = 400;
                res.set_content("date must be a calendar date written YYYY-MM-DD\n", "text/plain");
                return;
            }
            res.set_header("Cache-Control", "no-store");
            res.set_content(plant_page_html(), "text/html; charset=utf-8");
        });
        // Wraps a query function in the steps shared by the dated endpoints. The handler copies fn
        // because the argument is gone once routes() returns, while requests come later.
        const auto dated = [this](const char* path,
                                  std::function<json(PlantStore&, const std::string&)> fn) {
            server.Get(path, [this, fn](const httplib::Request& req, httplib::Response& res) {
                std::string date;
                if (!day(req, date))
                    return send_json(
                        res, {{"error", "date must be a calendar date written YYYY-MM-DD"}}, 400);
                const json body = read([&](PlantStore& s) { return fn(s, date); });
                if (body.is_null())
                    return send_json(res, {{"error", "the database does not answer"}}, 503);
                send_json(res, body);
            });
        };
        dated("/api/lines", [this](PlantStore& s, const std::string& date) -> json {
            json rows = s.lines(date);
            // Null is passed on as it is: wrapped in an object, a failed query would skip the
            // retry in read() and go out as a 200.
            if (rows.is_null()) return nullptr;
            // Read once, so that all lines in one answer are judged by the same value.
            const double away =
                settings.seconds_away_from_broker ? settings.seconds_away_from_broker() : 0.0;
            json lines = json::array();
            for (auto& r : rows) {
                const std::string status =
                    r["status"].is_string() ? r["status"].get<std::string>() : "";
                // Only this age, taken from the line's own stamp, affects the state; status_age_s
                // and heard_age_s are just passed through.
                const double age =
                    r["status_time"].is_string() ? age_of_local_stamp(r["status_time"]) : -1.0;
                json open = nullptr;
                if (!r["open_batch"].is_null())
                    open = {{"batch", r["open_batch"]},
                            {"count", r["open_count"]},
                            {"counting_date", r["open_date"]},
                            {"start", r["open_start"]}};
                lines.push_back({{"camera", r["camera"]},
                                 {"line", r["line"]},
                                 {"state", line_state(status, age, away, settings.status_stale_s)},
                                 {"status", r["status"]},
                                 {"status_time", r["status_time"]},
                                 {"seconds_since_status", r["status_age_s"]},
                                 {"seconds_since_heard", r["heard_age_s"]},
                                 {"open_batch", open},
                                 {"total", r["total"]},
                                 {"batches", r["batches"]}});
            }
            // Any time away clears broker_connected at once, while the lines wait for the limit:
            // 30 s away with a limit of 180 shows the broker as unreachable and a line still
            // running.
            return {{"date", date}, {"broker_connected", away == 0.0}, {"lines", lines}};
        });
        dated("/api/batches", [](PlantStore& s, const std::string& date) -> json {
            json rows = s.batches(date);
            if (rows.is_null()) return nullptr;
            return {{"date", date}, {"batches", rows}};
        });
        dated("/api/summary",
              [](PlantStore& s, const std::string& date) -> json { return s.summary(date); });
        server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
            const json body =
                settings.collector_figures ? settings.collector_figures() : json::object();
            res.set_header("Cache-Control", "no-store");
            res.set_content(collector_metrics(body), "text/plain; version=0.0.4");
        });
        server.Get("/api/health", [this](const httplib::Request&, httplib::Response& res) {
            json body = settings.collector_figures ? settings.collector_figures() : json::object();
            // Missing figures count as true, so a page without the callback answers 200 with an
            // empty object.
            const bool ok =
                body.value("broker_connected", true) && body.value("database_ready", true);
            send_json(res, body, ok ? 200 : 503);
        });
    }
};

PlantPage::PlantPage(PlantPageSettings settings) {
    GuardSettings guard;
    guard.realm = "tallygate plant";
    // On failure impl_ stays empty and ok_ false, which stop() allows for.
    if (!load_guard(settings.users_file, settings.tls_cert, settings.tls_key, guard, error_))
        return;
    impl_ = std::make_unique<Impl>(std::move(settings), std::move(guard));
    auto& server = impl_->server;
    server.set_payload_max_length(16 * 1024);
    impl_->routes();
    const auto& s = impl_->settings;
    if (s.port == 0) {
        // The call returns the chosen port, or a negative number when binding fails.
        port_ = server.bind_to_any_port(s.bind);
        ok_ = port_ > 0;
    } else {
        ok_ = server.bind_to_port(s.bind, s.port);
        port_ = s.port;
    }
    if (!ok_) {
        error_ = "cannot listen on " + s.bind + ":" + std::to_string(s.port) +
                 " (address in use, or not an address of this machine)";
        return;
    }
    server.widen_backlog();
    // Binding was done above, in the caller's thread, so that a taken port shows in ok() and
    // error(); only the accept loop runs here.
    thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
}

PlantPage::~PlantPage() {
    stop();
}

// May be called again, as the destructor does after an explicit stop: a joined thread is no longer
// joinable.
void PlantPage::stop() {
    if (!impl_) return;
    impl_->server.stop();
    if (thread_.joinable()) thread_.join();
    // Before the store the requests read goes with the rest of Impl.
    impl_->server.close_connections();
}

std::string collector_metrics(const json& figures) {
    // Booleans become 1 or 0, and a missing or non-numeric figure becomes 0, so an empty object
    // still gives a complete text.
    const auto number = [&figures](const char* key) -> double {
        const auto it = figures.find(key);
        if (it == figures.end()) return 0.0;
        if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
        return it->is_number() ? it->get<double>() : 0.0;
    };
    std::ostringstream os;
    // At the default of 6 digits a count of 1234567 would print as 1.23457e+06.
    os.precision(17);
    os << "# HELP tallygate_collector_up 1 while the broker and the database are both reached\n"
          "# TYPE tallygate_collector_up gauge\n"
          "tallygate_collector_up "
       << (number("broker_connected") > 0 && number("database_ready") > 0 ? 1 : 0) << "\n";
    os << "# HELP tallygate_collector_broker_connected 1 while the broker connection is up\n"
          "# TYPE tallygate_collector_broker_connected gauge\n"
          "tallygate_collector_broker_connected "
       << number("broker_connected") << "\n";
    os << "# HELP tallygate_collector_database_ready 1 while PostgreSQL takes writes\n"
          "# TYPE tallygate_collector_database_ready gauge\n"
          "tallygate_collector_database_ready "
       << number("database_ready") << "\n";
    os << "# HELP tallygate_collector_messages_stored_total messages committed to PostgreSQL\n"
          "# TYPE tallygate_collector_messages_stored_total counter\n"
          "tallygate_collector_messages_stored_total "
       << number("stored") << "\n";
    // Every refused message is also kept, raw, in refused_messages: the
    // counter says when to look there.
    os << "# HELP tallygate_collector_messages_refused_total messages refused and kept in "
          "refused_messages, by why\n"
          "# TYPE tallygate_collector_messages_refused_total counter\n";
    // Each word is both the key in the figures and the value of the reason label, so the two must
    // stay the same.
    for (const char* why : {"unreadable", "wrong_line", "invalid", "refused"})
        os << "tallygate_collector_messages_refused_total{reason=\"" << why << "\"} "
           << number(why) << "\n";
    return os.str();
}
