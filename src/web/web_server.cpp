#include "web/web_server.hpp"

#include <httplib.h>

#include <atomic>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "batch/batch_time.hpp"
#include "web/day_queries.hpp"

namespace {

using nlohmann::json;

// Local times as the batch store writes them.
constexpr const char* kStamp = "%Y-%m-%dT%H:%M:%S";

void send_json(httplib::Response& res, const json& body, int status = 200) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& why) {
    send_json(res, {{"error", why}}, status);
}

// The counting day the service is on; the calendar day before it said one.
std::string today_of(const LiveStatus& s) {
    if (!s.counting_date.empty()) return s.counting_date;
    return format_local_time(std::time(nullptr), "%Y-%m-%d");
}

// A date parameter: absent gives `fallback`; present it must be a date.
bool date_param(const httplib::Request& req, const char* name, const std::string& fallback,
                std::string& out) {
    if (!req.has_param(name)) {
        out = fallback;
        return true;
    }
    out = req.get_param_value(name);
    return is_calendar_date(out);
}

constexpr const char* kBoundary = "tallygateframe";

}  // namespace

WebServer::WebServer(WebSettings settings, std::shared_ptr<LiveBoard> board)
    : settings_(std::move(settings)),
      board_(std::move(board)),
      server_(std::make_unique<httplib::Server>()),
      streams_(std::make_shared<std::atomic<int>>(0)) {
    server_->set_read_timeout(settings_.io_timeout);
    server_->set_write_timeout(settings_.io_timeout);
    server_->set_keep_alive_max_count(100);
    server_->set_payload_max_length(64 * 1024);
    // Workers for the page's polling plus the MJPEG viewers, who each keep one.
    const size_t workers = static_cast<size_t>(settings_.max_streams) + 4;
    server_->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    routes();
    if (settings_.port == 0) {
        port_ = server_->bind_to_any_port(settings_.bind);
        ok_ = port_ > 0;
    } else {
        ok_ = server_->bind_to_port(settings_.bind, settings_.port);
        port_ = settings_.port;
    }
    if (!ok_) {
        error_ = "cannot listen on " + settings_.bind + ":" + std::to_string(settings_.port) +
                 " (address in use, or not an address of this machine)";
        return;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

WebServer::~WebServer() {
    stop();
}

void WebServer::stop() {
    if (board_) board_->close();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

void WebServer::routes() {
    const auto board = board_;
    const DayQuery query{settings_.db_path, settings_.camera_name, settings_.object_label};
    const WebSettings settings = settings_;

    server_->Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(live_page_html(), "text/html; charset=utf-8");
    });

    server_->Get("/live.jpg", [board](const httplib::Request&, httplib::Response& res) {
        const auto jpeg = board->jpeg().first;
        if (!jpeg) {
            res.status = 503;
            res.set_content("no frame yet\n", "text/plain");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(reinterpret_cast<const char*>(jpeg->data()), jpeg->size(), "image/jpeg");
    });

    const auto streams = streams_;
    const int max_streams = settings_.max_streams;
    server_->Get("/live.mjpeg", [board, streams, max_streams](const httplib::Request&,
                                                               httplib::Response& res) {
        if (streams->fetch_add(1) >= max_streams) {
            streams->fetch_sub(1);
            res.status = 503;
            res.set_content("too many viewers\n", "text/plain");
            return;
        }
        auto seen = std::make_shared<uint64_t>(0);
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            std::string("multipart/x-mixed-replace; boundary=") + kBoundary,
            [board, seen](size_t, httplib::DataSink& sink) {
                const auto [jpeg, sequence] = board->next_jpeg(*seen, std::chrono::seconds(1));
                if (board->closed()) {
                    sink.done();
                    return true;
                }
                if (!jpeg) return true;  // nothing new yet: asked again
                *seen = sequence;
                const std::string head = std::string("--") + kBoundary +
                                         "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                         std::to_string(jpeg->size()) + "\r\n\r\n";
                // A viewer that stops reading fails a write after the timeout.
                return sink.write(head.data(), head.size()) &&
                       sink.write(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()) &&
                       sink.write("\r\n", 2);
            },
            [streams](bool) { streams->fetch_sub(1); });
    });

    server_->Get("/api/status", [board, settings](const httplib::Request&,
                                                   httplib::Response& res) {
        const LiveStatus s = board->status();
        const auto now = std::chrono::steady_clock::now();
        json body = {{"camera_name", settings.camera_name},
                     {"object_label", settings.object_label},
                     {"source", settings.source},
                     {"state", s.state},
                     {"counting_date", today_of(s)},
                     {"batch_number", s.batch_number},
                     {"batch_count", s.batch_count},
                     {"day_total", s.day_total},
                     {"batches_stored_today", s.batches_stored_today},
                     {"frames_processed", s.frames_processed},
                     {"fps", s.fps},
                     {"behind_belt", s.behind},
                     {"needed_fps", s.needed_fps},
                     {"seconds_behind_belt", s.seconds_behind},
                     {"last_count_time", s.last_count ? format_local_time(s.last_count, kStamp) : ""},
                     {"server_time", format_local_time(std::time(nullptr), kStamp)}};
        if (s.updated != std::chrono::steady_clock::time_point{})
            body["seconds_since_frame"] = std::chrono::duration<double>(now - s.updated).count();
        send_json(res, body);
    });

    server_->Get("/api/batches", [board, query](const httplib::Request& req,
                                                 httplib::Response& res) {
        std::string date;
        if (!date_param(req, "date", today_of(board->status()), date))
            return send_error(res, 400, "date must be a calendar date written YYYY-MM-DD");
        send_json(res, day_batches(query, date));
    });

    server_->Get("/api/summary", [board, query](const httplib::Request& req,
                                                 httplib::Response& res) {
        const std::string today = today_of(board->status());
        std::string from, to;
        if (!date_param(req, "from", today, from) || !date_param(req, "to", from, to))
            return send_error(res, 400, "from and to must be calendar dates written YYYY-MM-DD");
        const long span = days_between(from, to);
        if (span < 0) return send_error(res, 400, "to is before from");
        if (span > 366) return send_error(res, 400, "at most 367 days at once");
        send_json(res, day_summaries(query, from, to));
    });

    server_->Get("/api/health", [board, settings](const httplib::Request&,
                                                   httplib::Response& res) {
        const LiveStatus s = board->status();
        std::string state = s.state;
        const bool fresh = s.updated != std::chrono::steady_clock::time_point{} &&
                           std::chrono::steady_clock::now() - s.updated < settings.stale_after;
        if (state == "running" && !fresh) state = "stalled";
        // Frames that come too slowly for the belt count low: not healthy.
        const bool behind = state == "running" && s.behind;
        const bool ok = state == "running" && !behind;
        send_json(res,
                  {{"status", ok ? "ok" : behind ? "behind" : state},
                   {"state", state},
                   {"behind_belt", s.behind},
                   {"fps", s.fps},
                   {"needed_fps", s.needed_fps}},
                  ok ? 200 : 503);
    });

    server_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 404 && res.body.empty()) res.set_content("not found\n", "text/plain");
    });
    server_->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            std::string why = "internal error";
            try {
                if (ep) std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                why = e.what();
            } catch (...) {
            }
            send_error(res, 500, why);
        });
}
