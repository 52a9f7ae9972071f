#include "web/web_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "batch/batch_time.hpp"
#include "http/guarded_server.hpp"
#include "web/day_queries.hpp"
#include "web/prometheus_metrics.hpp"
#include "web/proof_files.hpp"

namespace {

// The model-fit signals raised now (names) and the figures behind them.
nlohmann::json model_fit_json(const LiveStatus& s) {
    nlohmann::json names = nlohmann::json::array();
    size_t at = 0;
    while (at < s.fit_warnings.size()) {
        const size_t comma = std::min(s.fit_warnings.find(',', at), s.fit_warnings.size());
        if (comma > at) names.push_back(s.fit_warnings.substr(at, comma - at));
        at = comma + 1;
    }
    return {{"warnings", names},
            {"odd_boxes", s.odd_boxes},
            {"score_median", s.score_median},
            {"score_baseline", s.score_baseline},
            {"tracks_per_chicken", s.tracks_per_chicken}};
}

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

// A batch number parameter: 1 to 999999999, digits only.
bool number_param(const httplib::Request& req, const char* name, long long& out) {
    if (!req.has_param(name)) return false;
    const std::string text = req.get_param_value(name);
    if (text.empty() || text.size() > 9 || text[0] == '0' ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoll(text);
    return true;
}

// The date and number of a batch view or its JSON; the date defaults to the
// counting day.
bool batch_params(const httplib::Request& req, const std::string& today, std::string& date,
                  long long& number) {
    return date_param(req, "date", today, date) && number_param(req, "number", number);
}

constexpr const char* kBadBatch =
    "date must be a calendar date written YYYY-MM-DD and number a batch number from 1";

// Bytes handed to the connection at a time when a file is sent.
constexpr size_t kFileChunk = 64 * 1024;

// A proof file, whole or one byte range of it (a browser seeks in a
// recording with ranges). httplib 0.11 cuts a content provider's answer to
// the asked range without checking it against the length, so a range past
// the end would read past the file: the range is answered here, and taken
// off the request so that httplib leaves the answer as it is. Several ranges
// at once are answered with the whole file, as HTTP allows.
void send_file(const httplib::Request& req, httplib::Response& res,
               std::shared_ptr<const ProofFile> file) {
    const httplib::Ranges ranges = req.ranges;
    const_cast<httplib::Request&>(req).ranges.clear();
    const uint64_t size = file->size();
    uint64_t begin = 0, length = size;
    res.set_header("Accept-Ranges", "bytes");
    if (ranges.size() == 1) {
        const auto [first, last] = ranges[0];
        bool satisfiable = true, partial = true;
        if (first < 0) {  // the last `last` bytes
            satisfiable = last > 0 && size > 0;
            length = std::min<uint64_t>(static_cast<uint64_t>(std::max<ssize_t>(last, 0)), size);
            begin = size - length;
        } else if (static_cast<uint64_t>(first) >= size) {
            satisfiable = false;
        } else if (last < 0 || last >= first) {
            begin = static_cast<uint64_t>(first);
            const uint64_t end =
                last < 0 ? size - 1 : std::min<uint64_t>(static_cast<uint64_t>(last), size - 1);
            length = end - begin + 1;
        } else {
            partial = false;  // ends before it starts: ignored, the whole file
        }
        if (!satisfiable) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            res.set_content("range not satisfiable\n", "text/plain");
            return;
        }
        if (partial) {
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(begin) + "-" +
                                                std::to_string(begin + length - 1) + "/" +
                                                std::to_string(size));
        }
    }
    if (file->kind() == ProofKind::Crop) {
        // A crop is written once, when its bird is counted.
        res.set_header("Cache-Control", "private, max-age=3600");
    } else {
        res.set_header("Cache-Control", "no-cache");
    }
    const char* type = file->kind() == ProofKind::Crop ? "image/jpeg" : "video/mp4";
    if (length == 0) {
        // httplib takes a provider of no length for one that streams.
        res.set_content("", type);
        return;
    }
    auto provide = [file, begin](size_t offset, size_t left, httplib::DataSink& sink) {
        std::vector<char> chunk(std::min(left, kFileChunk));
        const long long n = file->read_at(chunk.data(), chunk.size(), begin + offset);
        // A file cut short since it was opened ends the connection; the
        // client sees an answer shorter than announced, never other bytes.
        if (n <= 0) return false;
        return sink.write(chunk.data(), static_cast<size_t>(n));
    };
    res.set_content_provider(static_cast<size_t>(length), type, provide);
}

// The batch as the page shows it: its crossings with the URL of each crop
// that is there, and the URL of its recording.
json batch_view(const DayQuery& query, const std::string& output_dir, const std::string& date,
                long long number) {
    json batch = batch_detail(query, date, number);
    if (batch.is_null()) return batch;
    for (json& c : batch["crossings"]) {
        json url;
        if (c["crop_file"].is_string()) {
            const std::string file = c["crop_file"].get<std::string>();
            if (ProofFile::open(output_dir, file)) url = "/files/" + file;
        }
        c.erase("crop_file");
        c["crop_url"] = url;
    }
    const std::string recording =
        find_recording(output_dir, date, number, batch["end_time"].get<std::string>());
    batch["recording_url"] = recording.empty() ? json() : json("/files/" + recording);
    return batch;
}

// Whether `relative` is proof the database names: the crop of a crossing of
// a stored batch of this camera, or the recording the view of such a batch
// links to. A file merely shaped like one, put into OUTPUT_DIR by anyone but
// the service, is not.
bool named_by_database(const DayQuery& query, const std::string& output_dir,
                       const std::string& relative) {
    std::string date;
    long long number = 0;
    if (!proof_file_batch(relative, date, number)) return false;
    const json batch = batch_detail(query, date, number);
    if (batch.is_null()) return false;
    if (proof_file_kind(relative) == ProofKind::Recording)
        return find_recording(output_dir, date, number,
                              batch["end_time"].get<std::string>()) == relative;
    for (const json& c : batch["crossings"])
        if (c["crop_file"].is_string() && c["crop_file"].get<std::string>() == relative)
            return true;
    return false;
}

constexpr const char* kBoundary = "tallygateframe";

}  // namespace

WebServer::WebServer(WebSettings settings, std::shared_ptr<LiveBoard> board)
    : settings_(std::move(settings)),
      board_(std::move(board)),
      streams_(std::make_shared<std::atomic<int>>(0)) {
    GuardSettings guard;
    guard.max_connections = settings_.max_connections;
    guard.max_connections_per_client = settings_.max_connections_per_client;
    guard.idle_timeout = settings_.idle_timeout;
    guard.io_timeout = settings_.io_timeout;
    if (!load_guard(settings_.users_file, settings_.tls_cert, settings_.tls_key, guard, error_))
        return;
    server_ = std::make_unique<GuardedServer>(std::move(guard));
    server_->set_payload_max_length(64 * 1024);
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
    server_->widen_backlog();
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

WebServer::~WebServer() {
    stop();
}

void WebServer::stop() {
    if (board_) board_->close();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    if (server_) server_->close_connections();
}

void WebServer::routes() {
    const auto board = board_;
    const DayQuery query{settings_.db_path, settings_.camera_name, settings_.object_label};
    const WebSettings settings = settings_;

    // The page reads its day from the address itself; a date that is not one
    // is refused here as the API would, so a bad link fails plainly instead
    // of showing some other day.
    server_->Get("/", [](const httplib::Request& req, httplib::Response& res) {
        std::string date;
        if (!date_param(req, "date", "", date)) {
            res.status = 400;
            res.set_content("date must be a calendar date written YYYY-MM-DD\n", "text/plain");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(live_page_html(), "text/html; charset=utf-8");
    });

    server_->Get("/batch", [board](const httplib::Request& req, httplib::Response& res) {
        std::string date;
        long long number = 0;
        if (!batch_params(req, today_of(board->status()), date, number)) {
            res.status = 400;
            res.set_content(std::string(kBadBatch) + "\n", "text/plain");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(batch_page_html(), "text/html; charset=utf-8");
    });

    const std::string output_dir = settings_.output_dir;
    server_->Get("/api/batch", [board, query, output_dir](const httplib::Request& req,
                                                           httplib::Response& res) {
        std::string date;
        long long number = 0;
        if (!batch_params(req, today_of(board->status()), date, number))
            return send_error(res, 400, kBadBatch);
        json batch = batch_view(query, output_dir, date, number);
        if (batch.is_null())
            return send_error(res, 404, "no batch " + std::to_string(number) + " stored on " + date);
        send_json(res, batch);
    });

    // httplib has decoded the path, so an encoded "..", slash or NUL is
    // checked as what it stands for.
    server_->Get(R"(/files/(.+))", [query, output_dir](const httplib::Request& req,
                                                        httplib::Response& res) {
        const std::string relative = req.matches[1].str();
        const auto file = named_by_database(query, output_dir, relative)
                              ? ProofFile::open(output_dir, relative)
                              : nullptr;
        if (!file) {
            res.status = 404;
            return;
        }
        send_file(req, res, file);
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
                     {"model_fit", model_fit_json(s)},
                     {"camera_lag_seconds", s.camera_lag_seconds},
                     {"frames_never_read", s.frames_never_read},
                     {"behind_camera", s.behind_camera},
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

    add_prometheus_route(*server_, board, settings.camera_name);

    server_->Get("/api/health", [board, settings](const httplib::Request&,
                                                   httplib::Response& res) {
        const LiveStatus s = board->status();
        std::string state = s.state;
        const bool fresh = s.updated != std::chrono::steady_clock::time_point{} &&
                           std::chrono::steady_clock::now() - s.updated < settings.stale_after;
        if (state == "running" && !fresh) state = "stalled";
        // Frames that come too slowly for the belt count low: not healthy.
        const bool behind = state == "running" && s.behind;
        // Nor is a stream reopened again and again to catch up with its camera: what the
        // camera sent in between is never counted.
        const bool lagging = state == "running" && s.behind_camera;
        // Nor are counts of a model that does not fit the line.
        const bool unfit = state == "running" && !s.fit_warnings.empty();
        const bool ok = state == "running" && !behind && !lagging && !unfit;
        send_json(res,
                  {{"status", ok          ? "ok"
                              : behind    ? "behind"
                              : lagging   ? "behind_camera"
                              : unfit     ? "model_fit"
                                          : state},
                   {"state", state},
                   {"behind_belt", s.behind},
                   {"fps", s.fps},
                   {"needed_fps", s.needed_fps},
                   {"behind_camera", s.behind_camera},
                   {"camera_lag_seconds", s.camera_lag_seconds},
                   {"model_fit", model_fit_json(s)}},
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
