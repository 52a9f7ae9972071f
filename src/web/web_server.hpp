#pragma once
// The operator's live web page and its JSON endpoints, served by cpp-httplib
// on threads of its own:
//   /                 the page: live image, open batch, today's batches
//   /live.jpg         the newest annotated frame
//   /live.mjpeg       the annotated frames as they come (multipart MJPEG)
//   /api/status       the counting state now
//   /api/batches      a day's stored batches (?date=YYYY-MM-DD, default today)
//   /api/summary      daily totals (?from=&to=, default today, at most a year)
//   /api/health       200 while frames are processed, 503 otherwise
// Nothing from a URL reaches the file system or SQL text: dates are checked
// and bound as values, every other path is 404.
//
// Owns the HTTP server and its listening thread (the library's worker pool
// serves the requests). Reads the frame loop's state only through the
// LiveBoard, and the database only through its own read-only connections, so
// no client (slow, stuck or hostile) can hold up counting; a client that stops
// reading is dropped after the write timeout.
//
// Lifecycle: construct (binds; listening starts at once) -> ... -> stop()
// (also from the destructor). start failure: ok() false and error() says why
// (port taken, address not ours); the service goes on without the page.
// Any thread may call ok(), error(), port(), stop().
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "web/live_board.hpp"

namespace httplib {
class Server;
}

struct WebSettings {
    std::string bind = "127.0.0.1";
    int port = 0;  // left at zero, any free port is taken (tests); the service names one
    std::string db_path;
    std::string camera_name;
    std::string object_label;
    std::string source;  // as it may be shown: without a password
    // A frame older than this makes the health endpoint say "stalled".
    std::chrono::seconds stale_after{10};
    std::chrono::seconds io_timeout{5};
    int max_streams = 4;  // MJPEG viewers at once; each holds a worker
};

class WebServer {
  public:
    WebServer(WebSettings settings, std::shared_ptr<LiveBoard> board);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    void stop();

  private:
    void routes();

    WebSettings settings_;
    std::shared_ptr<LiveBoard> board_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    bool ok_ = false;
    std::string error_;
    int port_ = 0;
    std::shared_ptr<std::atomic<int>> streams_;
};

// The page, one self-contained HTML document.
const std::string& live_page_html();
