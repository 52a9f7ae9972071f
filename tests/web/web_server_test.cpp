// The web view served for real on 127.0.0.1: the JSON endpoints against a
// database the batch store wrote, the image endpoints against frames put on
// the board, what bad requests get, that a client who never reads holds up
// neither the frame side nor other clients, that a client crowding the
// server with idle, unfinished or never-reading connections gets only its
// share and sees them closed, and the page drawn and used by a real browser,
// today's live view and past days alike.
#include "web/web_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "batch/batch_store.hpp"
#include "batch/batch_time.hpp"
#include "clock/local_time.hpp"
#include "headless_browser.hpp"
#include "http/page_access.hpp"
#include "local_zone.hpp"
#include "process.hpp"
#include "scoped_env.hpp"
#include "stuck_viewer.hpp"
#include "test_certificate.hpp"
#include "temp_dir.hpp"
#include "web/day_queries.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;


// Two stored batches on 2026-03-02 (3 and 2 chickens, the second with stream
// figures), one on 2026-03-04, and a short one that is discarded; written
// by the batch store itself on video time.
void write_fixture(const TempDir& dir, const std::string& camera) {
    auto clock = RunClock::video(std::chrono::system_clock::from_time_t(
        local_time_of(2026, 3, 2, 9, 0, 0)));
    BatchStoreTiming timing;
    timing.clock = clock;
    BatchStore store(dir.file("tallygate.db"), dir.file("state.json"), camera, "ayam-potong",
                     "20:00", 1000.0f, 0.0f, 2, 0, [](const std::string&) {}, timing);
    auto at = [&](int seconds) {
        clock->advance_to(std::chrono::seconds(seconds));
        store.on_frame();
    };
    int id = 1;
    at(0);
    for (int i = 0; i < 3; ++i) store.record_ayam_crossing(id++);
    at(95);
    store.record_talenan_crossing(1000, 0.9f);
    at(200);
    store.record_ayam_crossing(id++);
    StreamHealth health;
    health.stream_drops = 1;
    health.frames_skipped = 40;
    health.seconds_without_video = 2.5;
    store.add_stream_health(health);
    store.record_ayam_crossing(id++);
    at(330);
    store.record_talenan_crossing(1001, 0.9f);
    at(400);
    store.record_ayam_crossing(id++);  // below the minimum of 2: discarded
    at(460);
    store.record_talenan_crossing(1002, 0.9f);
    at(2 * 86400);  // 2026-03-04
    for (int i = 0; i < 4; ++i) store.record_ayam_crossing(id++);
    at(2 * 86400 + 60);
    store.shutdown();
}

struct Served {
    explicit Served(const std::string& camera = "CC1",
                    const std::function<void(WebSettings&)>& adjust = {}) {
        write_fixture(dir, camera);
        WebSettings s;
        s.port = 0;
        s.db_path = dir.file("tallygate.db");
        s.camera_name = camera;
        s.object_label = "ayam-potong";
        s.source = "rtsp://cam/1";
        s.io_timeout = 2s;
        s.max_streams = 2;
        if (adjust) adjust(s);
        board = std::make_shared<LiveBoard>();
        LiveStatus status;
        status.state = "running";
        status.counting_date = "2026-03-02";
        status.batch_number = 3;
        status.batch_count = 7;
        status.day_total = 12;
        status.batches_stored_today = 2;
        status.updated = std::chrono::steady_clock::now();
        board->set_status(status);
        server = std::make_unique<WebServer>(s, board);
    }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", server->port());
        c.set_read_timeout(10, 0);
        return c;
    }
    TempDir dir;
    std::shared_ptr<LiveBoard> board;
    std::unique_ptr<WebServer> server;
};

// A frame as the live writer would hand it over.
LiveBoard::Jpeg jpeg_of(const cv::Scalar& color, int width = 320, int height = 180) {
    cv::Mat image(height, width, CV_8UC3, color);
    auto bytes = std::make_shared<std::vector<uchar>>();
    cv::imencode(".jpg", image, *bytes);
    return bytes;
}

// Every 127/8 address is this machine's own, so a connection from 127.0.0.2
// is another client than the tests' httplib clients on 127.0.0.1. The socket,
// connected with nothing sent, or -1. A `receive_buffer` makes the receive
// buffer that small, for a client that never reads.
int connect_from(const std::string& source, int port, int receive_buffer = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Sockets a test opened, closed however the test ends.
struct Sockets {
    Sockets() = default;
    Sockets(const Sockets&) = delete;
    Sockets& operator=(const Sockets&) = delete;
    ~Sockets() {
        for (int fd : fds) close(fd);
    }
    std::vector<int> fds;
};

// How many of `fds` the server has closed (a read gives end of file or a
// reset) by the time all have or `cap` has passed; what it sent before is read
// and dropped. Meanwhile each open one is sent `drip` every 200 ms or so, as
// a client that trickles its request would.
size_t closed_by_server(const std::vector<int>& fds, std::chrono::milliseconds cap,
                        const std::string& drip = "") {
    std::vector<pollfd> open;
    for (int fd : fds) open.push_back({fd, POLLIN, 0});
    size_t closed = 0;
    const auto until = std::chrono::steady_clock::now() + cap;
    std::vector<char> dropped(64 * 1024);
    while (!open.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        const int wait = static_cast<int>(drip.empty() ? left : std::min<long long>(left, 200));
        if (poll(open.data(), open.size(), wait) < 0 && errno != EINTR) break;
        for (size_t i = 0; i < open.size();) {
            if (open[i].revents != 0) {
                const ssize_t n = recv(open[i].fd, dropped.data(), dropped.size(), MSG_DONTWAIT);
                if (n == 0 ||
                    (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    ++closed;
                    open[i] = open.back();  // looked at next: its own events are still set
                    open.pop_back();
                    continue;
                }
            }
            if (!drip.empty())
                send(open[i].fd, drip.data(), drip.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            open[i].revents = 0;
            ++i;
        }
    }
    return closed;
}

// Stands in for the frame loop while it lives: a new large frame every few
// milliseconds, so that streams always have more to write than a client who
// never reads takes, and a fresh status, so that health says "ok".
class FrameFeeder {
  public:
    explicit FrameFeeder(std::shared_ptr<LiveBoard> board)
        : thread_([this, board = std::move(board)] {
              cv::Mat noise(1080, 1920, CV_8UC3);
              cv::randu(noise, 0, 255);
              auto heavy = std::make_shared<std::vector<uchar>>();
              cv::imencode(".jpg", noise, *heavy);
              const LiveBoard::Jpeg frame(heavy);
              for (int i = 0; i < 6000 && !stop_; ++i) {
                  board->put_jpeg(frame);
                  LiveStatus status = board->status();
                  status.updated = std::chrono::steady_clock::now();
                  board->set_status(status);
                  std::this_thread::sleep_for(10ms);
              }
          }) {}
    FrameFeeder(const FrameFeeder&) = delete;
    FrameFeeder& operator=(const FrameFeeder&) = delete;
    ~FrameFeeder() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

json get_json(httplib::Client& c, const std::string& path, int expected_status = 200) {
    const auto r = c.Get(path.c_str());
    EXPECT_TRUE(r) << path;
    if (!r) return json();
    EXPECT_EQ(r->status, expected_status) << path << " " << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << path;
    return json::parse(r->body, nullptr, false);
}

TEST(WebServer, DayEndpointsGiveWhatTheBatchStoreStored) {
    Served served;
    ASSERT_TRUE(served.server->ok()) << served.server->error();
    auto c = served.client();

    // Today is the service's counting day, given by the board.
    const json today = get_json(c, "/api/batches");
    EXPECT_EQ(today["counting_date"], "2026-03-02");
    EXPECT_EQ(today["total_count"], 5);
    EXPECT_EQ(today["total_batches"], 2);
    ASSERT_EQ(today["batches"].size(), 2u) << today.dump();
    EXPECT_EQ(today["batches"][0],
              json({{"batch_number", 1},
                    {"count", 3},
                    {"start_time", "2026-03-02T09:00:00"},
                    {"end_time", "2026-03-02T09:01:35"},
                    {"duration_seconds", 95},
                    {"health",
                     {{"frames_skipped", 0},
                      {"stream_drops", 0},
                      {"seconds_without_video", 0.0},
                      {"seconds_behind", 0.0},
                      {"odd_boxes", 0},
                      {"chicken_tracks", 0},
                      {"score_mean", 0.0},
                      {"fit_warnings", ""}}}}));
    EXPECT_EQ(today["batches"][1]["count"], 2);
    EXPECT_EQ(today["batches"][1]["health"],
              json({{"frames_skipped", 40},
                    {"stream_drops", 1},
                    {"seconds_without_video", 2.5},
                    {"seconds_behind", 0.0},
                    {"odd_boxes", 0},
                    {"chicken_tracks", 0},
                    {"score_mean", 0.0},
                    {"fit_warnings", ""}}));

    const json other = get_json(c, "/api/batches?date=2026-03-04");
    ASSERT_EQ(other["batches"].size(), 1u) << other.dump();
    EXPECT_EQ(other["batches"][0]["count"], 4);
    EXPECT_EQ(get_json(c, "/api/batches?date=2026-03-03")["batches"], json::array());

    const json days = get_json(c, "/api/summary?from=2026-03-01&to=2026-03-31");
    EXPECT_EQ(days["days"], json::parse(R"([
        {"counting_date": "2026-03-02", "total_count": 5, "total_batches": 2},
        {"counting_date": "2026-03-04", "total_count": 4, "total_batches": 1}])"));
    EXPECT_EQ(get_json(c, "/api/summary")["days"].size(), 1u) << "today only by default";

    const json status = get_json(c, "/api/status");
    EXPECT_EQ(status["state"], "running");
    EXPECT_EQ(status["batch_number"], 3);
    EXPECT_EQ(status["batch_count"], 7);
    EXPECT_EQ(status["day_total"], 12);
    EXPECT_EQ(status["camera_name"], "CC1");
    EXPECT_EQ(get_json(c, "/api/health")["status"], "ok");
}

// Other cameras' rows in a shared database are not this camera's.
TEST(WebServer, AnotherCamerasBatchesAreNotShown) {
    TempDir dir;
    write_fixture(dir, "line2");
    const json day = day_batches({dir.file("tallygate.db"), "line1", "ayam-potong"}, "2026-03-02");
    EXPECT_EQ(day["batches"], json::array());
    EXPECT_EQ(day["total_count"], 0);
    EXPECT_EQ(day_batches({dir.file("missing.db"), "line1", "ayam-potong"}, "2026-03-02")["batches"],
              json::array());
    EXPECT_FALSE(std::ifstream(dir.file("missing.db")).good()) << "a read never creates the file";
}

TEST(WebServer, BadRequestsGetClientErrors) {
    Served served;
    auto c = served.client();
    struct Case {
        const char* path;
        int status;
    };
    const Case cases[] = {
        {"/api/batches?date=2026-02-30", 400},
        {"/api/batches?date=2026-3-2", 400},
        {"/api/batches?date=../../etc/passwd", 400},
        {"/api/batches?date=2026-03-02'%20OR%20'1'='1", 400},
        {"/api/batches?date=", 400},
        {"/api/summary?from=2026-03-04&to=2026-03-02", 400},
        {"/api/summary?from=2024-01-01&to=2026-03-02", 400},
        {"/api/summary?from=yesterday", 400},
        {"/?date=2026-02-30", 400},
        {"/?date=", 400},
        {"/?date=..%2F..%2Ftallygate.db", 400},
        {"/?date=2026-03-02%20OR%201", 400},
        {"/../../etc/passwd", 404},
        {"/tallygate.db", 404},
        {"/api/nothing", 404},
        {"/live.jpg/../tallygate.db", 404},
    };
    for (const Case& k : cases) {
        const auto r = c.Get(k.path);
        ASSERT_TRUE(r) << k.path;
        EXPECT_EQ(r->status, k.status) << k.path << " " << r->body;
    }
    const auto post = c.Post("/api/batches", "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_GE(post->status, 400);
    EXPECT_LT(post->status, 500);
}

// A past day as the page asks for it: the summary of that one day, an idle
// day with none, and the page itself at a link to the day.
TEST(WebServer, PastDayAnswersWithItsOwnSummaryAndBatches) {
    Served served;
    LiveStatus status = served.board->status();
    status.counting_date = "2026-03-05";
    served.board->set_status(status);
    auto c = served.client();

    struct Case {
        const char* path;
        const char* days;
    };
    const Case cases[] = {
        {"/api/summary?from=2026-03-02&to=2026-03-02",
         R"([{"counting_date": "2026-03-02", "total_count": 5, "total_batches": 2}])"},
        {"/api/summary?from=2026-03-04",  // to defaults to from, not to today
         R"([{"counting_date": "2026-03-04", "total_count": 4, "total_batches": 1}])"},
        {"/api/summary?from=2026-03-03&to=2026-03-03", "[]"},
        {"/api/summary?from=2026-03-03&to=2026-03-04",
         R"([{"counting_date": "2026-03-04", "total_count": 4, "total_batches": 1}])"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(get_json(c, k.path)["days"], json::parse(k.days)) << k.path;

    // The day's batches carry the same totals as its summary.
    const json day = get_json(c, "/api/batches?date=2026-03-02");
    EXPECT_EQ(day["counting_date"], "2026-03-02");
    EXPECT_EQ(day["total_count"], 5);
    EXPECT_EQ(day["total_batches"], 2);
    ASSERT_EQ(day["batches"].size(), 2u);
    EXPECT_EQ(day["batches"][1]["start_time"], "2026-03-02T09:03:20");
    EXPECT_EQ(day["batches"][1]["end_time"], "2026-03-02T09:05:30");

    const auto page = c.Get("/?date=2026-03-02");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    const auto bad = c.Get("/?date=2026-13-01");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->body.find("<html"), std::string::npos) << "a bad date gets no page";
    EXPECT_EQ(get_json(c, "/api/summary?from=2026-03-02&to=2026-02-31", 400)["error"],
              "from and to must be calendar dates written YYYY-MM-DD");
}

TEST(WebServer, ImagesFollowTheBoardAndHealthFollowsTheLoop) {
    Served served;
    auto c = served.client();
    auto r = c.Get("/live.jpg");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << "no frame yet";

    served.board->put_jpeg(jpeg_of(cv::Scalar(0, 0, 255)));
    r = c.Get("/live.jpg");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
    const cv::Mat red = cv::imdecode(std::vector<uchar>(r->body.begin(), r->body.end()),
                                     cv::IMREAD_COLOR);
    ASSERT_FALSE(red.empty());
    EXPECT_GT(red.at<cv::Vec3b>(90, 160)[2], 200);

    // The stream: parts as the board gets frames, each a whole JPEG.
    std::thread feeder([&] {
        for (int i = 0; i < 40 && !served.board->closed(); ++i) {
            served.board->put_jpeg(jpeg_of(cv::Scalar(0, 255, 0)));
            std::this_thread::sleep_for(50ms);
        }
    });
    std::string received;
    auto streamed = served.client();
    streamed.Get("/live.mjpeg", [&](const char* data, size_t n) {
        received.append(data, n);
        return received.find("--tallygateframe", 1000) == std::string::npos;  // two parts
    });
    feeder.join();
    const auto start = received.find("\r\n\r\n");
    const auto length_at = received.find("Content-Length: ");
    ASSERT_NE(start, std::string::npos) << received.substr(0, 200);
    ASSERT_NE(length_at, std::string::npos);
    const size_t length = std::stoul(received.substr(length_at + 16));
    ASSERT_GE(received.size(), start + 4 + length);
    const cv::Mat part = cv::imdecode(
        std::vector<uchar>(received.begin() + static_cast<long>(start) + 4,
                           received.begin() + static_cast<long>(start + 4 + length)),
        cv::IMREAD_COLOR);
    EXPECT_FALSE(part.empty());

    // A loop that stopped writing is not healthy, whatever it said last.
    LiveStatus old = served.board->status();
    old.updated = std::chrono::steady_clock::now() - 60s;
    served.board->set_status(old);
    EXPECT_EQ(get_json(c, "/api/health", 503)["status"], "stalled");
    old.state = "reconnecting";
    served.board->set_status(old);
    EXPECT_EQ(get_json(c, "/api/health", 503)["status"], "reconnecting");
}

// A running loop whose counts cannot be trusted now is no healthy one: a monitor is told why,
// and is told it is healthy again once the cause is gone.
TEST(WebServer, HealthNamesWhatMakesTheCountsUntrustworthyWhileItLasts) {
    struct Case {
        const char* name;
        std::function<void(LiveStatus&)> set;
        int code;
        const char* status;
    };
    const Case cases[] = {
        {"running", [](LiveStatus&) {}, 200, "ok"},
        {"stream behind its camera",
         [](LiveStatus& s) {
             s.behind_camera = true;
             s.camera_lag_seconds = 5.4;
         },
         503, "behind_camera"},
        {"camera lag within its bound", [](LiveStatus& s) { s.camera_lag_seconds = 1.5; }, 200,
         "ok"},
        {"model does not fit", [](LiveStatus& s) { s.fit_warnings = "odd_boxes"; }, 503,
         "model_fit"},
        {"processing behind the belt", [](LiveStatus& s) { s.behind = true; }, 503, "behind"},
        {"reconnecting, whatever the lag said last",
         [](LiveStatus& s) {
             s.state = "reconnecting";
             s.behind_camera = true;
         },
         503, "reconnecting"},
    };
    Served served;
    auto c = served.client();
    const LiveStatus base = served.board->status();
    for (const Case& k : cases) {
        LiveStatus s = base;
        s.updated = std::chrono::steady_clock::now();
        k.set(s);
        served.board->set_status(s);
        const json health = get_json(c, "/api/health", k.code);
        EXPECT_EQ(health["status"], k.status) << k.name;
        EXPECT_EQ(health["behind_camera"], s.behind_camera) << k.name;
        EXPECT_DOUBLE_EQ(health["camera_lag_seconds"].get<double>(), s.camera_lag_seconds)
            << k.name;
    }
}

TEST(WebServer, ClientsThatNeverReadHoldUpNeitherTheFramesNorOthers) {
    Served served;
    std::vector<int> stuck;
    for (int i = 0; i < 3; ++i) stuck.push_back(stuck_viewer(served.server->port(), "/live.mjpeg"));
    for (int fd : stuck) ASSERT_GE(fd, 0);
    // Large frames, many of them: the frame side only swaps a pointer.
    const auto big = jpeg_of(cv::Scalar(255, 255, 255), 1920, 1080);
    cv::Mat noise(1080, 1920, CV_8UC3);
    cv::randu(noise, 0, 255);
    auto heavy = std::make_shared<std::vector<uchar>>();
    cv::imencode(".jpg", noise, *heavy);
    for (int i = 0; i < 300; ++i) served.board->put_jpeg(i % 2 ? big : LiveBoard::Jpeg(heavy));

    auto c = served.client();
    EXPECT_EQ(get_json(c, "/api/status")["state"], "running");
    const auto r = c.Get("/live.jpg");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Viewers beyond the limit are told so rather than queued.
    auto extra = served.client();
    const auto refused = extra.Get("/live.mjpeg");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    for (int fd : stuck) close(fd);
    served.server->stop();  // returns although the stuck streams were mid-write
}

// The page and the health checks are answered while another client crowds
// the server with 200 connections (sending nothing, an unfinished request,
// one that trickles in byte by byte, or one request and then nothing) and six
// stream viewers who never read; and the server closes every one of those
// 200 rather than leave it holding a thread.
TEST(WebServer, JsonEndpointsAnswerWhileAnotherClientCrowdsTheServer) {
    const std::string unfinished = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */";
    struct Case {
        const char* name;
        std::string sent;
        std::string dripped;  // and then again and again while waiting for the close
    };
    const Case cases[] = {
        {"connections that send nothing", "", ""},
        {"connections that never finish their request", unfinished, ""},
        {"connections that trickle an endless request", unfinished, "*"},
        {"connections kept alive after one request",
         "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Served served;
        ASSERT_TRUE(served.server->ok()) << served.server->error();
        const int port = served.server->port();
        FrameFeeder feeder(served.board);
        Sockets viewers, crowd;
        for (int i = 0; i < 6; ++i) {
            const int fd = connect_from("127.0.0.3", port, 1024);
            ASSERT_GE(fd, 0) << "viewer " << i << ": " << std::strerror(errno);
            viewers.fds.push_back(fd);
            ASSERT_TRUE(send_all(fd, "GET /live.mjpeg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        }
        for (int i = 0; i < 200; ++i) {
            const int fd = connect_from("127.0.0.2", port);
            ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
            crowd.fds.push_back(fd);
            if (!k.sent.empty()) send_all(fd, k.sent);  // one refused at once fails here
        }

        auto c = served.client();
        c.set_connection_timeout(5, 0);
        c.set_read_timeout(5, 0);
        c.set_write_timeout(5, 0);
        const auto asked = std::chrono::steady_clock::now();
        const auto status = c.Get("/api/status");
        const auto status_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(status) << "/api/status unanswered within 5 s: "
                            << httplib::to_string(status.error());
        EXPECT_EQ(status->status, 200);
        EXPECT_EQ(json::parse(status->body, nullptr, false)["state"], "running");
        const auto health = c.Get("/api/health");
        const auto health_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(health) << "/api/health unanswered within 5 s: "
                            << httplib::to_string(health.error());
        EXPECT_EQ(health->status, 200) << health->body;
        std::printf("[ measured ] %s: /api/status in %lld ms, /api/health in %lld ms\n", k.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               status_at - asked)
                                               .count()),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               health_at - status_at)
                                               .count()));

        EXPECT_EQ(closed_by_server(crowd.fds, 30s, k.dripped), crowd.fds.size());
    }
}

// A connection over a client's share, or any once the total is reached, is
// closed as soon as it comes (long before the idle timeout would close it),
// while the connections already open stay open; once those close, the client
// is served again.
TEST(WebServer, ConnectionsOverTheLimitsAreClosedAtOnce) {
    struct Case {
        const char* name;
        int per_client;
        int total;
        bool others_refused;  // while 127.0.0.2 holds its three
    };
    const Case cases[] = {
        {"one client's share", 3, 100, false},
        {"the total", 100, 3, true},
    };
    const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Served served("CC1", [&](WebSettings& s) {
            s.max_connections_per_client = k.per_client;
            s.max_connections = k.total;
            s.idle_timeout = 120s;
        });
        ASSERT_TRUE(served.server->ok()) << served.server->error();
        const int port = served.server->port();
        FrameFeeder feeder(served.board);
        Sockets held;
        for (int i = 0; i < 3; ++i) held.fds.push_back(connect_from("127.0.0.2", port));
        for (int fd : held.fds) ASSERT_GE(fd, 0) << std::strerror(errno);
        // The held ones were accepted first (the server takes connections in
        // order), so these come over the limit.
        Sockets over;
        over.fds.push_back(connect_from("127.0.0.2", port));
        if (k.others_refused) over.fds.push_back(connect_from("127.0.0.1", port));
        for (int fd : over.fds) ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(closed_by_server(over.fds, 30s), over.fds.size());
        // The held ones are served: a request on one is answered.
        const timeval cap{10, 0};
        setsockopt(held.fds[0], SOL_SOCKET, SO_RCVTIMEO, &cap, sizeof cap);
        ASSERT_TRUE(send_all(held.fds[0], health));
        std::string answer(12, '\0');
        ASSERT_EQ(recv(held.fds[0], answer.data(), answer.size(), MSG_WAITALL), 12);
        EXPECT_EQ(answer, "HTTP/1.1 200");
        if (!k.others_refused) {
            auto c = served.client();
            const auto r = c.Get("/api/health");
            ASSERT_TRUE(r) << httplib::to_string(r.error());
            EXPECT_EQ(r->status, 200);
        }

        for (int fd : held.fds) close(fd);
        held.fds.clear();
        // The server notices the closes on its own threads: asked until
        // answered, within a generous cap.
        bool answered = false;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!answered && std::chrono::steady_clock::now() < until) {
            auto c = served.client();
            const auto r = c.Get("/api/health");
            answered = r && r->status == 200;
            if (!answered) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(answered) << "not served again after the held connections closed";
    }
}

// The page in Debian's Chromium, headless: the live image is drawn and the
// day's table is filled from the endpoints.
TEST(WebServer, PageShowsTheLiveImageAndTheBatchTableInChromium) {
    const std::string chromium = "/usr/bin/chromium";
    if (access(chromium.c_str(), X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    Served served;
    // An orange frame with a dark band: easy to find on the screenshot.
    cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(0, 140, 255));
    cv::rectangle(frame, {0, 150}, {640, 210}, cv::Scalar(40, 40, 40), cv::FILLED);
    auto bytes = std::make_shared<std::vector<uchar>>();
    cv::imencode(".jpg", frame, *bytes);
    served.board->put_jpeg(bytes);

    TempDir out;
    const std::string url = "http://127.0.0.1:" + std::to_string(served.server->port()) + "/";
    const std::vector<std::string> common = {
        chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
        "--no-first-run", "--disable-extensions", "--user-data-dir=" + out.file("profile"),
        "--window-size=1280,800", "--virtual-time-budget=4000"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = common;
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url);
        return run_process({args, {}, {}, out.path()}, std::chrono::seconds(90));
    };
    const ProcessResult dom = with({"--dump-dom"});
    ASSERT_EQ(dom.exit_code, 0) << dom.err;
    // Both stored batches of the day, with their counts, and the open one.
    EXPECT_NE(dom.out.find("<td>#1</td><td>09:00:00</td><td>09:01:35</td><td>0:01:35</td><td>3</td>"),
              std::string::npos)
        << dom.out;
    EXPECT_NE(dom.out.find("<td>#2</td>"), std::string::npos);
    EXPECT_NE(dom.out.find("<tr class=\"open\"><td>#3</td><td>open</td>"), std::string::npos);

    const ProcessResult shot = with({"--screenshot=" + out.file("page.png")});
    ASSERT_EQ(shot.exit_code, 0) << shot.err;
    const cv::Mat page = cv::imread(out.file("page.png"), cv::IMREAD_COLOR);
    ASSERT_FALSE(page.empty()) << shot.err;
    EXPECT_EQ(page.cols, 1280);
    // The live panel is the left three fifths: find the frame's orange there.
    const cv::Mat left = page(cv::Rect(0, 60, page.cols * 3 / 5, page.rows - 60));
    cv::Mat orange;
    cv::inRange(left, cv::Scalar(0, 110, 220), cv::Scalar(50, 170, 255), orange);
    EXPECT_GT(cv::countNonZero(orange), left.total() / 10) << "the live image is not drawn";
    cv::Mat band;
    cv::inRange(left, cv::Scalar(25, 25, 25), cv::Scalar(55, 55, 55), band);
    EXPECT_GT(cv::countNonZero(band), 1000) << "the frame's own band is missing";
}

// What the page's day panel shows: the address, whether it is a past day,
// the date field, the table's rows, the summary figures (null in the live
// view), the empty-day line and the note under the day buttons.
constexpr const char* kDayView = R"JS((() => {
  const $ = (id) => document.getElementById(id);
  const text = (id) => $(id).hidden ? "" : $(id).textContent;
  return {
    address: location.search,
    past: !$("past").hidden,
    date: $("date").value,
    rows: [...document.querySelectorAll("#batches tbody tr")].map(
      (r) => [...r.cells].map((c) => c.textContent).join("|")),
    summary: $("day-summary").hidden ? null
      : ["sum-day", "sum-total", "sum-batches", "sum-first", "sum-last"].map((id) => $(id).textContent),
    empty: getComputedStyle($("empty")).display === "none" ? "" : $("empty").textContent,
    note: text("note"),
  };
})())JS";

json day_view(const std::string& address, bool past, const std::string& date,
              const std::vector<std::string>& rows, const json& summary,
              const std::string& empty = "", const std::string& note = "") {
    return {{"address", address}, {"past", past},   {"date", date},  {"rows", rows},
            {"summary", summary}, {"empty", empty}, {"note", note}};
}

// An operator in Chromium goes back from today to the stored days before it
// (skipping a day without batches), picks an idle day in the date field,
// comes forward again to today, uses the browser's back button and a link to
// a day; a past day stays as it was stored while the service's state
// changes, today follows it, and the page says when the service is gone.
TEST(WebServer, PageBrowsesPastDaysAndComesBackToTodayInChromium) {
    if (!HeadlessBrowser::available()) GTEST_SKIP() << "chromium is not installed";
    Served served;
    LiveStatus status = served.board->status();
    status.counting_date = "2026-03-05";
    status.batch_number = 1;
    status.batch_count = 7;
    status.day_total = 7;
    status.batches_stored_today = 0;
    served.board->set_status(status);

    TempDir profile;
    HeadlessBrowser browser(profile.path(), 1280, 800);
    const std::string site = "http://127.0.0.1:" + std::to_string(served.server->port());
    const auto click = [&](const char* id) {
        browser.eval(std::string("document.getElementById('") + id + "').click()");
    };
    const json today = day_view("", false, "2026-03-05", {"#1|open|||7"}, nullptr,
                                "No batch stored on this counting day yet.");
    const json march4 = day_view("?date=2026-03-04", true, "2026-03-04",
                                 {"#1|09:00:00|09:01:00|0:01:00|4"},
                                 {"2026-03-04", "4", "1", "09:00:00", "09:01:00"});
    const json march2 = day_view(
        "?date=2026-03-02", true, "2026-03-02",
        {"#1|09:00:00|09:01:35|0:01:35|3", "#2|09:03:20|09:05:30|0:02:10|2"},
        {"2026-03-02", "5", "2", "09:00:00", "09:05:30"});
    const json march3 = day_view("?date=2026-03-03", true, "2026-03-03", {},
                                 {"2026-03-03", "0", "0", "\u2013", "\u2013"},
                                 "No batch stored on 2026-03-03.");

    browser.open(site + "/");
    EXPECT_EQ(browser.wait_for(kDayView, today), today);

    click("earlier");
    EXPECT_EQ(browser.wait_for(kDayView, march4), march4);
    // The service's state moves on twice (each seen on the page, so its
    // refreshes ran): the past day stays as stored, with no open batch.
    status.batch_count = 8;
    status.state = "reconnecting";
    served.board->set_status(status);
    EXPECT_EQ(browser.wait_for("document.getElementById('state').textContent", "reconnecting"),
              "reconnecting");
    status.state = "running";
    served.board->set_status(status);
    EXPECT_EQ(browser.wait_for("document.getElementById('state').textContent", "running"),
              "running");
    EXPECT_EQ(browser.eval(kDayView), march4);

    click("earlier");  // over the 3rd, which has no batches
    EXPECT_EQ(browser.wait_for(kDayView, march2), march2);
    const json notes = {"2.5 per batch on average \u00b7 0:03:45 of counting",
                        "Stream drops 1 \u00b7 without video 2.5 s \u00b7 frames skipped 40 "
                        "\u00b7 behind the belt 0.0 s"};
    const char* kNotes =
        "[...document.querySelectorAll('#day-notes div')].map((d) => d.textContent)";
    EXPECT_EQ(browser.wait_for(kNotes, notes), notes);
    click("earlier");  // nothing stored before: stays, and says so
    json alone = march2;
    alone["note"] = "No stored batches in the 10 years before 2026-03-02.";
    EXPECT_EQ(browser.wait_for(kDayView, alone), alone);

    browser.eval(
        "(() => { const d = document.getElementById('date'); d.value = '2026-03-03';"
        " d.dispatchEvent(new Event('change')); })()");
    EXPECT_EQ(browser.wait_for(kDayView, march3), march3);

    click("later");
    EXPECT_EQ(browser.wait_for(kDayView, march4), march4);
    click("later");  // nothing stored after the 4th: today again, live
    json today8 = today;
    today8["rows"] = {"#1|open|||8"};
    EXPECT_EQ(browser.wait_for(kDayView, today8), today8);
    status.batch_count = 9;
    served.board->set_status(status);
    json today9 = today;
    today9["rows"] = {"#1|open|||9"};
    EXPECT_EQ(browser.wait_for(kDayView, today9), today9);

    browser.eval("history.back()");
    EXPECT_EQ(browser.wait_for(kDayView, march4), march4);
    click("today");
    EXPECT_EQ(browser.wait_for(kDayView, today9), today9);

    // A link to a day opens that day. Batches that do not add up to the
    // day's summary (what the plant pays on) show the summary and say so.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(served.dir.file("tallygate.db").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db,
                               "UPDATE daily_summaries SET total_count = 6"
                               " WHERE counting_date = '2026-03-04'",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    browser.open(site + "/?date=2026-03-04");
    json disagreeing = march4;
    disagreeing["summary"][1] = "6";
    EXPECT_EQ(browser.wait_for(kDayView, disagreeing), disagreeing);
    const json warned = {"4.0 per batch on average \u00b7 0:01:00 of counting",
                         "Stored batches: 4 in 1; the day's summary: 6 in 1."};
    EXPECT_EQ(browser.wait_for(kNotes, warned), warned);

    served.server->stop();
    EXPECT_EQ(browser.wait_for("document.getElementById('state').textContent", "no connection"),
              "no connection");
}

// After the evening cutoff the service counts on the next calendar date. The
// page names that counting day, keeps the clock on the calendar and says the
// two apart, and a batch of the evening shows its calendar date beside its
// times; before the cutoff the clock needs no such note.
TEST(WebServer, PageTellsTheCountingDayFromTheCalendarAfterTheCutoffInChromium) {
    if (!HeadlessBrowser::available()) GTEST_SKIP() << "chromium is not installed";
    constexpr const char* kHeader = R"JS((() => {
  const $ = (id) => document.getElementById(id);
  return [$("day").textContent,
          $("clock").textContent.replace(/ (\d\d):\d\d:\d\d/, " $1:mm:ss"),
          [...document.querySelectorAll("#batches tbody tr")].map(
            (r) => [...r.cells].map((c) => c.textContent).join("|"))];
})())JS";
    const struct {
        const char* name;
        int hour;
        bool evening;
    } sides[] = {{"before the cutoff", 11, false}, {"after the cutoff", 22, true}};
    for (const auto& side : sides) {
        SCOPED_TRACE(side.name);
        ScopedEnv env;
        const LocalZone zone = zone_where_it_is(side.hour, 30);
        env.set("TZ", zone.tz);
        tzset();
        Served served;
        // An evening batch of the counting day 2026-03-05, kept at 22:10 on the 4th.
        {
            auto clock = RunClock::video(
                std::chrono::system_clock::from_time_t(local_time_of(2026, 3, 4, 22, 10, 0)));
            BatchStoreTiming timing;
            timing.clock = clock;
            BatchStore store(
                served.dir.file("tallygate.db"), served.dir.file("evening.json"), "CC1",
                "ayam-potong", "20:00", 1000.0f, 0.0f, 2, 0, [](const std::string&) {}, timing);
            store.on_frame();
            for (int id = 1; id <= 2; ++id) store.record_ayam_crossing(id);
            clock->advance_to(std::chrono::seconds(90));
            store.on_frame();
            store.record_talenan_crossing(1000, 0.9f);
            store.shutdown();
        }
        const std::string counting_day = side.evening ? next_calendar_date(zone.date) : zone.date;
        LiveStatus status = served.board->status();
        status.counting_date = counting_day;
        status.batch_number = 0;
        served.board->set_status(status);

        TempDir profile;
        HeadlessBrowser browser(profile.path(), 1280, 800);
        const std::string site = "http://127.0.0.1:" + std::to_string(served.server->port());
        browser.open(site + "/");
        const std::string clock = zone.date + " " + std::to_string(side.hour) + ":mm:ss" +
                                  (side.evening ? " \u00b7 counting day " + counting_day : "");
        const json live = {counting_day, clock, json::array()};
        EXPECT_EQ(browser.wait_for(kHeader, live), live);

        browser.open(site + "/?date=2026-03-05");
        const json evening = {
            counting_day, clock, {"#1|2026-03-04 22:10:00|2026-03-04 22:11:30|0:01:30|2"}};
        EXPECT_EQ(browser.wait_for(kHeader, evening), evening);
        served.server->stop();
    }
    tzset();
}

}  // namespace

namespace {

// A certificate for 127.0.0.1 and its key, and a users file with the page's
// account and a scraper's.
struct Credentials {
    explicit Credentials(const TempDir& dir)
        : users(dir.file("users")), cert(dir.file("cert.pem")), key(dir.file("key.pem")) {
        write_file(users, "supervisor:" + hash_password("line one pass") +
                              "\nprometheus:" + hash_password("scrape pass") + ":metrics\n");
        made = make_test_certificate(cert, key);
    }
    void apply(WebSettings& s) const {
        s.users_file = users;
        s.tls_cert = cert;
        s.tls_key = key;
    }
    std::string users, cert, key;
    std::string made;  // "" once made
};

struct CurlAnswer {
    int exit_code = -1;
    int status = 0;
    std::string headers;
    std::string body;
    std::string err;
};

// curl as an operator runs it; `args` come before the URL.
CurlAnswer curl(const TempDir& dir, const std::vector<std::string>& args, const std::string& url) {
    ProcessOptions o;
    o.args = {"/usr/bin/curl", "-sS", "--max-time", "30", "-D", dir.file("curl.headers"), "-o",
              dir.file("curl.body"), "-w", "%{http_code}"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.args.push_back(url);
    std::remove(dir.file("curl.headers").c_str());
    std::remove(dir.file("curl.body").c_str());
    const ProcessResult r = run_process(o);
    CurlAnswer a;
    a.exit_code = r.exit_code;
    a.status = std::atoi(r.out.c_str());
    a.headers = read_file(dir.file("curl.headers"));
    a.body = read_file(dir.file("curl.body"));
    a.err = r.err;
    return a;
}

}  // namespace

// The page behind a login and TLS, asked with curl: nothing without the
// page's account (401 and a challenge a browser answers with its login
// prompt), everything with it; the scraper's account reaches /metrics and
// nothing else; plain HTTP gets no page at all.
TEST(WebServer, LoginAndTlsGuardThePageForCurl) {
    if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    TempDir keys;
    const Credentials cred(keys);
    ASSERT_EQ(cred.made, "");
    Served served("CC1", [&](WebSettings& s) { cred.apply(s); });
    ASSERT_TRUE(served.server->ok()) << served.server->error();
    const std::string base = "https://127.0.0.1:" + std::to_string(served.server->port());
    const std::vector<std::string> tls = {"--cacert", cred.cert};
    const auto as = [&](const std::string& login) {
        std::vector<std::string> a = tls;
        a.insert(a.end(), {"-u", login});
        return a;
    };
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string path;
        int status;
        const char* body;
    } cases[] = {
        {"no login", tls, "/", 401, "login required"},
        {"no login, the API", tls, "/api/status", 401, "login required"},
        {"no login, metrics", tls, "/metrics", 401, "login required"},
        {"no login, a file", tls, "/files/2026-03-02/crops/batch_1/track_1.jpg", 401, ""},
        {"a wrong password", as("supervisor:line two pass"), "/", 401, ""},
        {"an unknown account", as("visitor:line one pass"), "/", 401, ""},
        {"the page's account", as("supervisor:line one pass"), "/", 200, "<html"},
        {"the page's account, the API", as("supervisor:line one pass"), "/api/batches?date=2026-03-02",
         200, "\"total_count\":5"},
        {"the page's account, metrics", as("supervisor:line one pass"), "/metrics", 200,
         "tallygate_"},
        {"the scraper's account, metrics", as("prometheus:scrape pass"), "/metrics", 200,
         "tallygate_"},
        {"the scraper's account, the page", as("prometheus:scrape pass"), "/", 403, "/metrics only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CurlAnswer a = curl(keys, c.args, base + c.path);
        ASSERT_EQ(a.exit_code, 0) << a.err;
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_NE(a.body.find(c.body), std::string::npos) << a.body;
        if (c.status == 401) {
            EXPECT_NE(a.headers.find("WWW-Authenticate: Basic realm=\"tallygate\""),
                      std::string::npos)
                << a.headers;
        }
    }
    // Without TLS the server answers nothing; a client that does not know
    // the certificate refuses it.
    const CurlAnswer plain = curl(keys, {"-u", "supervisor:line one pass"},
                                  "http://127.0.0.1:" + std::to_string(served.server->port()) + "/");
    EXPECT_NE(plain.status, 200);
    EXPECT_EQ(plain.body.find("<html"), std::string::npos);
    const CurlAnswer unknown = curl(keys, {"-u", "supervisor:line one pass"}, base + "/");
    EXPECT_NE(unknown.exit_code, 0);
    EXPECT_EQ(unknown.body.find("<html"), std::string::npos);
}

// The same page in Chromium: the browser without a login gets the refusal
// only; with the account's Authorization on its requests the page is drawn
// and filled from the endpoints, over TLS.
TEST(WebServer, LoginAndTlsGuardThePageInChromium) {
    if (!HeadlessBrowser::available()) GTEST_SKIP() << "chromium is not installed";
    TempDir keys;
    const Credentials cred(keys);
    ASSERT_EQ(cred.made, "");
    Served served("CC1", [&](WebSettings& s) { cred.apply(s); });
    ASSERT_TRUE(served.server->ok()) << served.server->error();
    served.board->put_jpeg(jpeg_of(cv::Scalar(0, 140, 255)));
    const std::string url = "https://127.0.0.1:" + std::to_string(served.server->port()) + "/";
    const std::string rows = "document.querySelectorAll('#batches tbody tr').length";

    TempDir profile;
    HeadlessBrowser stranger(profile.path(), 1280, 800);
    stranger.open(url);
    // Headless, the login prompt is never answered: the page never comes.
    EXPECT_NE(stranger.wait_for(rows, 3, 5s), 3);
    EXPECT_EQ(stranger.eval("document.getElementById('batches') === null"), true);
    EXPECT_EQ(stranger.eval("document.documentElement.outerHTML").dump().find("Tallygate"),
              std::string::npos);

    TempDir profile2;
    HeadlessBrowser supervisor(profile2.path(), 1280, 800);
    supervisor.open(url, {{"Authorization", "Basic " + std::string("c3VwZXJ2aXNvcjpsaW5lIG9uZSBwYXNz")}});
    EXPECT_EQ(supervisor.wait_for(rows, 3), 3) << supervisor.log();
    EXPECT_EQ(supervisor.eval("location.protocol"), "https:");
    // The live image, fetched by the page itself, with the same login.
    EXPECT_EQ(supervisor.wait_for("(async () => (await fetch('/live.jpg')).status)()", 200), 200);
}

// 300 slow clients, each from an address of its own (127.0.0.2 to
// 127.0.1.45), each holding a connection open with a request that never
// ends: the page's other clients are answered all the while, and the slow
// ones are all still held (nobody was pushed out to make room).
TEST(WebServer, NormalRequestsAreAnsweredWhileThreeHundredSlowClientsHoldConnections) {
    Served served("CC1", [](WebSettings& s) { s.idle_timeout = 120s; });
    ASSERT_TRUE(served.server->ok()) << served.server->error();
    const int port = served.server->port();
    FrameFeeder feeder(served.board);
    Sockets crowd;
    for (int i = 0; i < 300; ++i) {
        const std::string from =
            "127.0." + std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256);
        const int fd = connect_from(from, port);
        ASSERT_GE(fd, 0) << from << ": " << std::strerror(errno);
        crowd.fds.push_back(fd);
        ASSERT_TRUE(send_all(fd, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    }
    std::vector<long long> ms;
    for (int i = 0; i < 20; ++i) {
        auto c = served.client();
        c.set_connection_timeout(10, 0);
        const auto asked = std::chrono::steady_clock::now();
        const auto r = c.Get(i % 2 ? "/api/health" : "/");
        ASSERT_TRUE(r) << "request " << i << " unanswered: " << httplib::to_string(r.error());
        EXPECT_EQ(r->status, 200);
        ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - asked)
                         .count());
        for (int fd : crowd.fds) send(fd, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("[ measured ] 20 requests beside 300 slow clients: median %lld ms, max %lld ms\n",
                ms[ms.size() / 2], ms.back());
    // Every slow connection is still open: none was closed to serve the rest.
    EXPECT_EQ(closed_by_server(crowd.fds, 200ms), 0u);
}
