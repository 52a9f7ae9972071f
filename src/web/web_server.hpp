#pragma once
// The operator's live web page and its JSON endpoints, served by cpp-httplib
// on threads of its own:
//   /                 the page: live image, open batch, today's batches;
//                     ?date=YYYY-MM-DD shows that day's batches and summary
//   /live.jpg         the newest annotated frame
//   /live.mjpeg       the annotated frames as they come (multipart MJPEG)
//   /api/status       the counting state now
//   /api/batches      a day's stored batches (?date=YYYY-MM-DD, default today)
//   /api/summary      daily totals (?from=&to=, default today, at most a year)
//   /api/health       200 while frames are processed, 503 otherwise
//   /metrics          the board's figures in Prometheus's text format: the
//                     metrics file as written, or the page's own figures
//   /batch            one stored batch (?date=YYYY-MM-DD&number=N): its
//                     figures, the crops of its counted birds and its recording
//   /api/batch        the same as JSON, with the URLs of its files
//   /files/...        the proof under output_dir that the database names, in
//                     the two shapes of proof_files.hpp only: crops of stored
//                     crossings (JPEG) and recordings of stored batches (MP4,
//                     with byte ranges so a browser can seek)
// Nothing else from a URL reaches the file system or SQL text: dates and
// numbers are checked and bound as values, a file path must have one of the
// two shapes and stay inside output_dir once resolved, every other path is
// 404.
//
// Owns the HTTP server (http/guarded_server.hpp: its limits on connections
// and their deadlines, the login and TLS) and its threads. MJPEG viewers are
// at most max_streams (more get 503). A recording is sent in small reads
// from its file, never whole from memory, and a viewer that stops reading it
// is dropped like any other. Reads the frame loop's state only through the
// LiveBoard, and the database only through its own read-only connections, so
// no client can hold up counting.
//
// Lifecycle: construct (binds; listening starts at once) -> ... -> stop()
// (also from the destructor), which ends every open connection and joins
// every thread. start failure: ok() false and error() says why (port taken,
// address not ours, a users file or TLS file that cannot be used); the
// service goes on without the page.
// Any thread may call ok(), error(), port(), stop().
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "web/live_board.hpp"

class GuardedServer;

struct WebSettings {
    std::string bind = "127.0.0.1";
    int port = 0;  // left at zero, any free port is taken (tests); the service names one
    std::string db_path;
    // Where the recordings and crops are (OUTPUT_DIR); empty serves none.
    std::string output_dir;
    std::string camera_name;
    std::string object_label;
    std::string source;  // as it may be shown: without a password
    // A frame older than this makes the health endpoint say "stalled".
    std::chrono::seconds stale_after{10};
    // A client that stops reading (or sending) for this long is dropped.
    std::chrono::seconds io_timeout{5};
    int max_streams = 4;  // MJPEG viewers at once
    // Open connections at once, from everyone and from one client address;
    // each is a thread while open. A browser with the page open uses up to 6.
    int max_connections = 512;
    int max_connections_per_client = 8;
    // A connection that sends no whole request for this long is closed.
    std::chrono::seconds idle_timeout{3};
    // The accounts that may see the page (http/page_access.hpp); empty: no
    // login.
    std::string users_file;
    // TLS: a PEM certificate chain and its key; empty: plain HTTP.
    std::string tls_cert;
    std::string tls_key;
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
    std::unique_ptr<GuardedServer> server_;
    std::thread thread_;
    bool ok_ = false;
    std::string error_;
    int port_ = 0;
    std::shared_ptr<std::atomic<int>> streams_;
};

// The page, one self-contained HTML document.
const std::string& live_page_html();
// The view of one stored batch, likewise.
const std::string& batch_page_html();
