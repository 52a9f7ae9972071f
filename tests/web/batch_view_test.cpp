// The view of one stored batch, served for real on 127.0.0.1 over a batch
// database and an output folder written here (batch rows, crossings, crop
// JPEGs and a playable MP4 recording): its JSON, the files route with byte
// ranges, every way of reaching a file it must not serve, and the view in
// Chromium, reached from the day's table.
//
// The picture of the view in the README comes from the Chromium test: with
// TALLYGATE_PROOF_CLIP and TALLYGATE_PROOF_TRUTH naming a clip and ground
// truth of tallygate_scenegen, its first batch's birds are cut from the clip
// at their crossing frames and the clip is the recording; with
// TALLYGATE_BATCH_VIEW_PNG set, the screenshot is kept there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "headless_browser.hpp"
#include "process.hpp"
#include "record/record_rules.hpp"
#include "temp_dir.hpp"
#include "web/proof_files.hpp"
#include "web/web_server.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDay = "2026-03-02";
constexpr const char* kSecret = "outside-the-output-folder";

void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string why = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error(why + " in " + sql);
    }
}

// The batch database as the service lays it out; `crossings` false gives one
// from before crossings were kept.
void create_schema(sqlite3* db, bool crossings) {
    exec(db,
         "CREATE TABLE batches (id INTEGER PRIMARY KEY AUTOINCREMENT, counting_date TEXT NOT NULL,"
         " batch_number INTEGER NOT NULL, camera_name TEXT NOT NULL, object_label TEXT NOT NULL,"
         " count INTEGER NOT NULL, start_time TEXT NOT NULL, end_time TEXT NOT NULL,"
         " created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
         " UNIQUE(counting_date, batch_number, camera_name, object_label))");
    exec(db,
         "CREATE TABLE daily_summaries (id INTEGER PRIMARY KEY AUTOINCREMENT,"
         " counting_date TEXT NOT NULL, camera_name TEXT NOT NULL, object_label TEXT NOT NULL,"
         " total_count INTEGER NOT NULL DEFAULT 0, total_batches INTEGER NOT NULL DEFAULT 0,"
         " updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
         " UNIQUE(counting_date, camera_name, object_label))");
    exec(db,
         "CREATE TABLE batch_health (batch_id INTEGER PRIMARY KEY REFERENCES batches(id),"
         " frames_skipped INTEGER NOT NULL DEFAULT 0, stream_drops INTEGER NOT NULL DEFAULT 0,"
         " seconds_without_video REAL NOT NULL DEFAULT 0,"
         " seconds_behind REAL NOT NULL DEFAULT 0)");
    if (crossings)
        exec(db,
             "CREATE TABLE crossings (batch_id INTEGER NOT NULL REFERENCES batches(id),"
             " seq INTEGER NOT NULL, track_id INTEGER NOT NULL, crossed_at TEXT NOT NULL,"
             " score REAL NOT NULL, crop_file TEXT, PRIMARY KEY (batch_id, seq))");
}

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// A crop of a bird: a distinct colour per bird, so a screenshot shows which
// one is where.
cv::Mat drawn_crop(int seq) {
    cv::Mat hsv(96, 96, CV_8UC3, cv::Scalar(static_cast<double>((seq * 37) % 180), 200, 230));
    cv::Mat crop;
    cv::cvtColor(hsv, crop, cv::COLOR_HSV2BGR);
    cv::ellipse(crop, {48, 48}, {30, 20}, 20.0 * seq, 0, 360, cv::Scalar(235, 235, 250),
                cv::FILLED);
    return crop;
}

// A short H.264 recording, as the recorder keeps one; "" when this OpenCV
// cannot write H.264.
std::string write_recording(const std::string& path, int frames) {
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), 25.0, {320, 180});
    if (!writer.isOpened()) return "";
    for (int i = 0; i < frames; ++i) {
        cv::Mat frame(180, 320, CV_8UC3, cv::Scalar(60, 70, 80));
        cv::circle(frame, {300 - i * 5, 90}, 24, cv::Scalar(200, 220, 240), cv::FILLED);
        writer.write(frame);
    }
    writer.release();
    return path;
}

struct Crossing {
    int seq;
    long long track_id;
    std::string crossed_at;
    double score;
    std::string crop_file;  // "" is NULL
    cv::Mat image;          // empty: the file is not there
};

// A clip of tallygate_scenegen and its truth, made into the batch before its
// first cutting board: each bird cut from the clip where it crossed the line.
bool crossings_from_clip(const std::string& clip, const std::string& truth,
                         std::vector<Crossing>& out, double& fps) {
    std::ifstream in(truth);
    if (!clip.size() || !in) return false;
    std::map<int, int> crossing_frame;              // object -> frame, chickens of the first batch
    std::map<std::pair<int, int>, cv::Rect> boxes;  // (frame, object) -> box
    int first_board = -1;
    std::string line;
    fps = 25.0;
    std::vector<std::pair<int, int>> objects;  // (crossing frame, object), class 0
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string part; std::getline(ss, part, ',');) f.push_back(part);
        if (f.empty()) continue;
        if (f[0] == "scene" && f.size() > 3) fps = std::stod(f[3]);
        if (f[0] == "object" && f.size() >= 4 && std::stoi(f[3]) >= 0) {
            if (f[2] == "1" && first_board < 0) first_board = std::stoi(f[3]);
            if (f[2] == "0") objects.push_back({std::stoi(f[3]), std::stoi(f[1])});
        }
        if (f[0] == "box" && f.size() >= 9)
            boxes[{std::stoi(f[1]), std::stoi(f[2])}] =
                cv::Rect(cv::Point(std::stoi(f[4]), std::stoi(f[5])),
                         cv::Point(std::stoi(f[6]), std::stoi(f[7])));
    }
    std::sort(objects.begin(), objects.end());
    for (const auto& [frame, object] : objects)
        if (first_board < 0 || frame < first_board) crossing_frame[frame] = object;
    cv::VideoCapture capture(clip);
    if (!capture.isOpened() || crossing_frame.empty()) return false;
    cv::Mat frame;
    int seq = 0;
    for (int index = 0; capture.read(frame) && seq < static_cast<int>(crossing_frame.size());
         ++index) {
        const auto hit = crossing_frame.find(index);
        if (hit == crossing_frame.end()) continue;
        const cv::Rect box = boxes.at({index, hit->second});
        // A square around the bird with some belt around it, as the crops are.
        const int side = std::max(box.width, box.height) * 5 / 4;
        cv::Rect square(box.x + box.width / 2 - side / 2, box.y + box.height / 2 - side / 2, side,
                        side);
        square &= cv::Rect(0, 0, frame.cols, frame.rows);
        ++seq;
        const double at = index / fps;
        char stamp[64];
        const int whole = static_cast<int>(at);
        std::snprintf(stamp, sizeof stamp, "%s 10:%02d:%02d.%03d", kDay, 12 + whole / 60,
                      whole % 60, static_cast<int>((at - whole) * 1000));
        out.push_back({seq, 100 + hit->second, stamp, 0.78 + 0.17 * ((seq * 7) % 10) / 9.0,
                       std::string(kDay) + "/crops/batch_2/track_" +
                           std::to_string(100 + hit->second) + ".jpg",
                       frame(square).clone()});
    }
    return true;
}

// OUTPUT_DIR with one stored batch of camera CC1 on 2026-03-02, number 2, and
// its proof; the database beside OUTPUT_DIR, a file outside it that must
// never be served, and files inside it that are not proof.
struct ProofFixture {
    explicit ProofFixture(bool with_crossings = true, bool from_clip = false) {
        out = dir.file("out");
        day = out + "/" + kDay;
        fs::create_directories(day + "/crops/batch_2");
        write_file(dir.file("secret.txt"), kSecret);
        write_file(out + "/state.json", kSecret);

        double fps = 25.0;
        const char* clip = std::getenv("TALLYGATE_PROOF_CLIP");
        const char* truth = std::getenv("TALLYGATE_PROOF_TRUTH");
        cut_from_clip =
            from_clip && clip && truth && crossings_from_clip(clip, truth, crossings, fps);
        if (!cut_from_clip) {
            // Stored out of order, so only an ordered read shows them in order;
            // bird 4's crop went missing, bird 5 had none.
            crossings = {
                {1, 11, "2026-03-02 10:12:03.120", 0.91, "", drawn_crop(1)},
                {2, 12, "2026-03-02 10:12:04.480", 0.88, "", drawn_crop(2)},
                {3, 14, "2026-03-02 10:12:09.004", 0.67, "", drawn_crop(3)},
                {4, 15, "2026-03-02 10:13:40.500", 0.73, "", cv::Mat()},
                {5, 17, "2026-03-02 10:14:58.999", 0.95, "", cv::Mat()},
            };
            for (Crossing& c : crossings)
                if (c.seq != 5) c.crop_file = crop_file_path(kDay, 2, c.track_id);
        }
        for (const Crossing& c : crossings)
            if (!c.image.empty()) cv::imwrite(out + "/" + c.crop_file, c.image);

        db_path = dir.file("tallygate.db");
        sqlite3* db = nullptr;
        if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open db");
        create_schema(db, with_crossings);
        const std::string count = std::to_string(crossings.size());
        exec(db,
             "INSERT INTO batches (counting_date, batch_number, camera_name, object_label, count,"
             " start_time, end_time) VALUES"
             " ('2026-03-02', 1, 'CC1', 'ayam', 3, '2026-03-02T09:00:00', '2026-03-02T09:05:00'),"
             " ('2026-03-02', 2, 'CC2', 'ayam', 9, '2026-03-02T10:00:00', '2026-03-02T10:30:00'),"
             " ('2026-03-02', 2, 'CC1', 'ayam', " +
                 count + ", '2026-03-02T10:12:00', '2026-03-02T10:15:00')");
        exec(db,
             "INSERT INTO batch_health VALUES (3, 40, 1, 2.5, 0.0);"
             "INSERT INTO daily_summaries (counting_date, camera_name, object_label, total_count,"
             " total_batches) VALUES ('2026-03-02', 'CC1', 'ayam', 3 + " +
                 count + ", 2)");
        if (with_crossings) {
            // The other camera's batch has a crossing of its own.
            exec(db,
                 "INSERT INTO crossings VALUES (2, 1, 99, '2026-03-02 10:00:01.000', 0.5, NULL)");
            for (size_t i = 0; i < crossings.size(); ++i) {
                // The last first: rows out of crossing order.
                const Crossing& c = crossings[crossings.size() - 1 - i];
                exec(db, "INSERT INTO crossings VALUES (3, " + std::to_string(c.seq) + ", " +
                             std::to_string(c.track_id) + ", " + quoted(c.crossed_at) + ", " +
                             std::to_string(c.score) + ", " +
                             (c.crop_file.empty() ? "NULL" : quoted(c.crop_file)) + ")");
            }
        }
        sqlite3_close(db);

        // Batch 2's own recording; an earlier one of a discarded batch 2 of
        // the same day, and one of batch 12.
        recording = std::string(kDay) + "/batch_2_20260302_101502.mp4";
        if (cut_from_clip) {
            fs::copy_file(clip, out + "/" + recording);
        } else if (write_recording(out + "/" + recording, 50).empty()) {
            write_file(out + "/" + recording, std::string(5000, 'v'));
        }
        write_file(day + "/batch_2_20260302_091001.mp4", "discarded batch");
        write_file(day + "/batch_12_20260302_101500.mp4", "batch twelve");

        WebSettings s;
        s.port = 0;
        s.db_path = db_path;
        s.output_dir = out;
        s.camera_name = "CC1";
        s.object_label = "ayam";
        s.io_timeout = 5s;
        board = std::make_shared<LiveBoard>();
        LiveStatus status;
        status.state = "running";
        status.counting_date = "2026-03-04";
        status.updated = std::chrono::steady_clock::now();
        board->set_status(status);
        server = std::make_unique<WebServer>(s, board);
        if (!server->ok()) throw std::runtime_error(server->error());
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", server->port());
        c.set_read_timeout(20, 0);
        return c;
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server->port()) + path;
    }

    TempDir dir;
    std::string out, day, db_path, recording;
    std::vector<Crossing> crossings;
    bool cut_from_clip = false;
    std::shared_ptr<LiveBoard> board;
    std::unique_ptr<WebServer> server;
};

json get_json(const ProofFixture& f, const std::string& path, int expected_status = 200) {
    auto r = f.client().Get(path.c_str());
    if (!r) throw std::runtime_error("no answer to " + path);
    EXPECT_EQ(r->status, expected_status) << path << ": " << r->body;
    return json::parse(r->body);
}

// One request sent as these very bytes, so that no client library tidies the
// path first; the status and the whole answer.
std::pair<int, std::string> raw_get(int port, const std::string& target) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) close(fd);
        return {-1, ""};
    }
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    int status = -1;
    std::sscanf(answer.c_str(), "HTTP/1.1 %d", &status);
    return {status, answer};
}

TEST(BatchView, JsonGivesTheBatchItsCrossingsInOrderAndItsFiles) {
    ProofFixture f;
    const json b = get_json(f, "/api/batch?date=2026-03-02&number=2");
    EXPECT_EQ(b["counting_date"], kDay);
    EXPECT_EQ(b["batch_number"], 2);
    EXPECT_EQ(b["count"], 5);  // camera CC1's, not CC2's batch 2 of 9
    EXPECT_EQ(b["start_time"], "2026-03-02T10:12:00");
    EXPECT_EQ(b["end_time"], "2026-03-02T10:15:00");
    EXPECT_EQ(b["duration_seconds"], 180);
    EXPECT_EQ(b["outcome"], "stored");
    EXPECT_EQ(b["health"], json({{"frames_skipped", 40},
                                 {"stream_drops", 1},
                                 {"seconds_without_video", 2.5},
                                 {"seconds_behind", 0.0}}));
    EXPECT_EQ(b["crossings_recorded"], true);
    ASSERT_EQ(b["crossings"].size(), 5u) << b.dump(1);
    const char* urls[] = {"/files/2026-03-02/crops/batch_2/track_11.jpg",
                          "/files/2026-03-02/crops/batch_2/track_12.jpg",
                          "/files/2026-03-02/crops/batch_2/track_14.jpg", nullptr, nullptr};
    for (size_t i = 0; i < 5; ++i) {
        const json& c = b["crossings"][i];
        const Crossing& want = f.crossings[i];
        EXPECT_EQ(c["seq"], want.seq);
        EXPECT_EQ(c["track_id"], want.track_id);
        EXPECT_EQ(c["crossed_at"], want.crossed_at);
        EXPECT_NEAR(c["score"].get<double>(), want.score, 1e-6);
        // A crop that is not there (gone, or never kept) has no URL.
        EXPECT_EQ(c["crop_url"], urls[i] ? json(urls[i]) : json()) << c;
        EXPECT_FALSE(c.contains("crop_file"));
    }
    // Of three recordings named batch 2 or 12, the one ending with this batch.
    EXPECT_EQ(b["recording_url"], "/files/" + f.recording);

    // Each URL it gives is served.
    for (const char* url : urls) {
        if (!url) continue;
        EXPECT_EQ(f.client().Get(url)->status, 200) << url;
    }
    EXPECT_EQ(f.client().Get(b["recording_url"].get<std::string>().c_str())->status, 200);
}

TEST(BatchView, BatchesThatAreNotThereOrAskedWronglyGetClientErrors) {
    ProofFixture f;
    const struct {
        const char* path;
        int status;
    } cases[] = {
        {"/api/batch?date=2026-03-02&number=3", 404},  // not stored
        {"/api/batch?date=2026-03-03&number=2", 404},  // another day
        {"/api/batch?number=2", 404},                  // today (2026-03-04) has none
        {"/api/batch?date=2026-03-02", 400},           // no number
        {"/api/batch?date=2026-03-02&number=0", 400},
        {"/api/batch?date=2026-03-02&number=-2", 400},
        {"/api/batch?date=2026-03-02&number=02", 400},
        {"/api/batch?date=2026-03-02&number=2x", 400},
        {"/api/batch?date=2026-03-02&number=99999999999", 400},
        {"/api/batch?date=2026-02-30&number=2", 400},
        {"/api/batch?date=2026-03-02'--&number=2", 400},
        {"/batch?date=2026-03-02&number=abc", 400},
        {"/batch?date=03/02/2026&number=2", 400},
    };
    for (const auto& c : cases) {
        auto r = f.client().Get(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path << ": " << r->body;
    }
    EXPECT_EQ(f.client().Get("/batch?date=2026-03-02&number=2")->status, 200);
}

TEST(BatchView, DatabaseFromBeforeCrossingsShowsTheBatchWithoutCrops) {
    ProofFixture f(false);
    const json b = get_json(f, "/api/batch?date=2026-03-02&number=2");
    EXPECT_EQ(b["count"], 5);
    EXPECT_EQ(b["crossings_recorded"], false);
    EXPECT_EQ(b["crossings"], json::array());
    EXPECT_EQ(b["recording_url"], "/files/" + f.recording);
    // Batch 1 has no recording and no health row.
    const json first = get_json(f, "/api/batch?date=2026-03-02&number=1");
    EXPECT_EQ(first["recording_url"], json());
    EXPECT_FALSE(first.contains("health"));
}

TEST(BatchView, RecordingIsServedInByteRanges) {
    ProofFixture f;
    const std::string whole = read_file(f.out + "/" + f.recording);
    const size_t size = whole.size();
    ASSERT_GT(size, 300u);
    const std::string n = std::to_string(size);
    const struct {
        std::string range;  // "" asks for the whole file
        int status;
        size_t begin, length;  // of the bytes expected
        std::string content_range;
    } cases[] = {
        {"", 200, 0, size, ""},
        {"bytes=0-99", 206, 0, 100, "bytes 0-99/" + n},
        {"bytes=100-199", 206, 100, 100, "bytes 100-199/" + n},
        {"bytes=-100", 206, size - 100, 100,
         "bytes " + std::to_string(size - 100) + "-" + std::to_string(size - 1) + "/" + n},
        {"bytes=-" + std::to_string(size + 50), 206, 0, size,
         "bytes 0-" + std::to_string(size - 1) + "/" + n},
        {"bytes=200-", 206, 200, size - 200, "bytes 200-" + std::to_string(size - 1) + "/" + n},
        // A range past the end is cut to the file, never read beyond it.
        {"bytes=10-" + std::to_string(size + 100000), 206, 10, size - 10,
         "bytes 10-" + std::to_string(size - 1) + "/" + n},
        {"bytes=" + n + "-", 416, 0, 0, "bytes */" + n},
        {"bytes=" + std::to_string(size + 5000) + "-" + std::to_string(size + 6000), 416, 0, 0,
         "bytes */" + n},
    };
    for (const auto& c : cases) {
        httplib::Headers headers;
        if (!c.range.empty()) headers.emplace("Range", c.range);
        auto r = f.client().Get(("/files/" + f.recording).c_str(), headers);
        ASSERT_TRUE(r) << c.range;
        EXPECT_EQ(r->status, c.status) << c.range;
        EXPECT_EQ(r->get_header_value("Accept-Ranges"), "bytes") << c.range;
        EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.range;
        if (c.status == 416) continue;
        EXPECT_EQ(r->get_header_value("Content-Type"), "video/mp4");
        EXPECT_TRUE(r->body == whole.substr(c.begin, c.length))
            << c.range << ": " << r->body.size() << " bytes";
    }
    // A crop: whole, as an image that may be kept a while.
    auto crop = f.client().Get("/files/2026-03-02/crops/batch_2/track_11.jpg");
    ASSERT_TRUE(crop);
    EXPECT_EQ(crop->status, 200);
    EXPECT_EQ(crop->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_NE(crop->get_header_value("Cache-Control").find("max-age="), std::string::npos);
    EXPECT_EQ(crop->body, read_file(f.out + "/2026-03-02/crops/batch_2/track_11.jpg"));
}

TEST(BatchView, FilesRouteServesNothingButProofInsideTheOutputFolder) {
    ProofFixture f;
    const std::string secret = f.dir.file("secret.txt");
    // Links of the right shape that lead out: a crop, a recording, and a
    // whole day folder.
    fs::create_symlink(secret, f.day + "/crops/batch_2/track_90.jpg");
    fs::create_symlink(secret, f.day + "/batch_2_20260302_101503.mp4");
    fs::create_directories(f.dir.file("elsewhere/crops/batch_1"));
    write_file(f.dir.file("elsewhere/crops/batch_1/track_1.jpg"), kSecret);
    write_file(f.dir.file("elsewhere/batch_1_20260305_101500.mp4"), kSecret);
    fs::create_directory_symlink(f.dir.file("elsewhere"), f.out + "/2026-03-05");
    // Files inside OUTPUT_DIR that are not proof, or not of the right shape.
    write_file(f.day + "/notes.txt", kSecret);
    write_file(f.day + "/crops/batch_2/track_11.jpg.bak", kSecret);
    write_file(f.day + "/crops/batch_2/track_011.jpg", kSecret);
    write_file(f.day + "/batch_2_20260303_101502.mp4", kSecret);  // another day's name
    fs::create_directories(f.out + "/2026-13-02/crops/batch_1");
    write_file(f.out + "/2026-13-02/crops/batch_1/track_1.jpg", kSecret);
    fs::create_directories(f.day + "/crops/batch_2/track_80.jpg");  // a directory
    ASSERT_EQ(mkfifo((f.day + "/crops/batch_2/track_81.jpg").c_str(), 0644), 0);
    // Hard links to the file outside: under names of the right shape that no
    // stored crossing or batch names, and in place of a crop the database
    // does name (bird 3's).
    fs::create_hard_link(secret, f.day + "/crops/batch_2/track_91.jpg");
    fs::create_hard_link(secret, f.day + "/batch_2_20260302_101504.mp4");
    fs::create_directories(f.day + "/crops/batch_1");
    fs::create_hard_link(secret, f.day + "/crops/batch_1/track_1.jpg");
    fs::remove(f.day + "/crops/batch_2/track_14.jpg");
    fs::create_hard_link(secret, f.day + "/crops/batch_2/track_14.jpg");
    // Files of the right shape written into OUTPUT_DIR by someone else: of a
    // crossing that was never stored, of a batch that was never stored.
    write_file(f.day + "/crops/batch_2/track_92.jpg", kSecret);
    fs::create_directories(f.day + "/crops/batch_3");
    write_file(f.day + "/crops/batch_3/track_1.jpg", kSecret);

    const std::string absolute = secret.substr(1);
    const std::vector<std::string> refused = {
        "/files/../secret.txt",
        "/files/%2e%2e/secret.txt",
        "/files/%2E%2E%2Fsecret.txt",
        "/files/2026-03-02/../../secret.txt",
        "/files/2026-03-02/%2e%2e/%2e%2e/secret.txt",
        "/files/2026-03-02/crops/batch_2/..%2f..%2f..%2f..%2fsecret.txt",
        "/files/2026-03-02%2f..%2f..%2fsecret.txt",
        "/files/2026-03-02/crops/batch_2/../../../../secret.txt",
        "/files/" + secret,
        "/files//" + absolute,
        "/files/%2f" + absolute,
        "/files/%2F" + absolute,
        "/files/state.json",
        "/files/../tallygate.db",
        "/files/2026-03-02/crops/batch_2/track_90.jpg",
        "/files/2026-03-02/batch_2_20260302_101503.mp4",
        "/files/2026-03-05/crops/batch_1/track_1.jpg",
        "/files/2026-03-05/batch_1_20260305_101500.mp4",
        "/files/2026-03-02/notes.txt",
        "/files/2026-03-02/crops/batch_2/track_11.jpg.bak",
        "/files/2026-03-02/crops/batch_2/track_011.jpg",
        "/files/2026-03-02/batch_2_20260303_101502.mp4",
        "/files/2026-13-02/crops/batch_1/track_1.jpg",
        "/files/2026-03-02/crops/batch_2/track_80.jpg",
        "/files/2026-03-02/crops/batch_2/track_81.jpg",
        "/files/2026-03-02/crops/batch_2/track_91.jpg",
        "/files/2026-03-02/batch_2_20260302_101504.mp4",
        "/files/2026-03-02/crops/batch_1/track_1.jpg",
        "/files/2026-03-02/crops/batch_2/track_14.jpg",
        "/files/2026-03-02/crops/batch_2/track_92.jpg",
        "/files/2026-03-02/crops/batch_3/track_1.jpg",
        "/files/2026-03-02/batch_12_20260302_101500.mp4",
        "/files/2026-03-02/batch_2_20260302_091001.mp4",
        "/files/2026-03-02/crops/batch_2/track_11.jpg%00",
        "/files/2026-03-02/crops/batch_2/track_11.jpg%00.txt",
        "/files/2026-03-02/crops/batch_2/./track_11.jpg",
        "/files/2026-03-02//crops/batch_2/track_11.jpg",
        "/files/./2026-03-02/crops/batch_2/track_11.jpg",
        "/files/2026-03-02/crops/batch_2/track_11.jpg/",
        "/files/2026-03-02/crops/batch_2/",
        "/files/2026-03-02",
        "/files/",
        "/files/..",
        "/files/%2e",
    };
    for (const std::string& target : refused) {
        const auto [status, answer] = raw_get(f.server->port(), target);
        EXPECT_TRUE(status == 404 || status == 400) << target << " gave " << status;
        EXPECT_EQ(answer.find(kSecret), std::string::npos) << target;
    }
    // The same paths through the URL a browser would send are just as refused,
    // and the file that is proof is served, so nothing above passed by luck.
    EXPECT_EQ(raw_get(f.server->port(), "/files/2026-03-02/crops/batch_2/track_11.jpg").first, 200);
    EXPECT_EQ(raw_get(f.server->port(), "/files/" + f.recording).first, 200);
    // The batch's view leaves out the crop that is no longer the service's.
    const json batch = get_json(f, "/api/batch?date=2026-03-02&number=2");
    EXPECT_TRUE(batch["crossings"][2]["crop_url"].is_null()) << batch.dump();
    EXPECT_EQ(raw_get(f.server->port(), "/files/2026-03-02%2Fcrops%2Fbatch_2%2Ftrack_11.jpg").first,
              200);
}

// Which proof paths have a shape that may be served, apart from the server.
TEST(BatchView, OnlyTheTwoProofShapesAreProof) {
    const struct {
        const char* path;
        ProofKind kind;
    } cases[] = {
        {"2026-03-02/crops/batch_2/track_11.jpg", ProofKind::Crop},
        {"2026-03-02/crops/batch_1234567890/track_0.jpg", ProofKind::Crop},
        {"2026-03-02/batch_2_20260302_101502.mp4", ProofKind::Recording},
        {"2026-03-02/batch_2_20260302_20260301T221502.mp4", ProofKind::Recording},
        {"2026-03-02/batch_2_20260302_20260301_221502.mp4", ProofKind::None},
        {"2026-03-02/batch_2_20260302_20260301T241502.mp4", ProofKind::None},
        {"2026-03-02/batch_2_20260302_235960.mp4", ProofKind::Recording},  // a leap second
        {"2026-03-02/batch_2_20260302_240000.mp4", ProofKind::None},
        {"2026-03-02/batch_2_20260301_101502.mp4", ProofKind::None},
        {"2026-03-02/batch_0_20260302_101502.mp4", ProofKind::None},
        {"2026-03-02/batch__20260302_101502.mp4", ProofKind::None},
        {"2026-03-02/batch_pending_20260302_101502.mp4", ProofKind::None},
        {"2026-02-29/crops/batch_2/track_11.jpg", ProofKind::None},
        {"2026-03-02/crops/batch_02/track_11.jpg", ProofKind::None},
        {"2026-03-02/crops/batch_2/track_-1.jpg", ProofKind::None},
        {"2026-03-02/crops/batch_2/track_11.JPG", ProofKind::None},
        {"2026-03-02/crops/batch_2/sub/track_11.jpg", ProofKind::None},
        {"/2026-03-02/crops/batch_2/track_11.jpg", ProofKind::None},
        {"../2026-03-02/crops/batch_2/track_11.jpg", ProofKind::None},
        {"2026-03-02/crops/batch_2/track_11.jpg\n", ProofKind::None},
        {"", ProofKind::None},
    };
    for (const auto& c : cases) EXPECT_EQ(proof_file_kind(c.path), c.kind) << c.path;
}

// The crops the page shows: seq, time and score of each caption, and the
// width of its image once loaded (0 while loading, -1 without an image).
constexpr const char* kCrops = R"JS(
[...document.querySelectorAll("#crops .crop")].map((card) => {
  const img = card.querySelector("img");
  return [...card.querySelectorAll(".caption span")].map((s) => s.textContent).join("|") + "|" +
         (img ? (img.complete ? img.naturalWidth : 0) : -1);
}))JS";

// An operator opens a past day, clicks a batch in its table and sees the
// batch's birds in crossing order and its recording, which the browser
// loads and can play.
TEST(BatchView, ReachedFromTheDayTableShowsCropsAndPlaysTheRecordingInChromium) {
    if (!HeadlessBrowser::available()) GTEST_SKIP() << "chromium is not installed";
    ProofFixture f(true, true);
    TempDir profile;
    HeadlessBrowser browser(profile.path(), 1280, 900);
    browser.open(f.url("/?date=2026-03-02"));
    const char* rows = "[...document.querySelectorAll('#batches tbody tr.stored')].length";
    ASSERT_EQ(browser.wait_for(rows, 2), 2) << browser.log();
    browser.eval("document.querySelector('#batches tr[data-href$=\"number=2\"]').click()");
    EXPECT_EQ(
        browser.wait_for("location.pathname + location.search", "/batch?date=2026-03-02&number=2"),
        "/batch?date=2026-03-02&number=2");

    json expected = json::array();
    for (const Crossing& c : f.crossings) {
        char score[16];
        std::snprintf(score, sizeof score, "%.2f", c.score);
        expected.push_back("#" + std::to_string(c.seq) + "|" + c.crossed_at.substr(11, 10) + "|" +
                           score + "|" + (c.image.empty() ? "-1" : std::to_string(c.image.cols)));
    }
    EXPECT_EQ(browser.wait_for(kCrops, expected), expected);
    EXPECT_EQ(browser.wait_for("document.getElementById('count').textContent",
                               std::to_string(f.crossings.size())),
              std::to_string(f.crossings.size()));

    // The recording: its length read through the files route, so the
    // browser fetched the MP4 and understood it. (A finished fetch need not
    // be listed: with a long recording the browser stops after the metadata.)
    const char* video =
        "(() => { const v = document.getElementById('recording');"
        " return !v.hidden && v.readyState >= 2 && v.duration > 0; })()";
    EXPECT_EQ(browser.wait_for(video, true), true) << browser.log();
    // Back to the day it came from.
    EXPECT_EQ(browser.eval("document.getElementById('back').getAttribute('href')"),
              "/?date=2026-03-02");

    // The view as a picture: the crops are drawn in the right-hand panel.
    const cv::Mat page = cv::imdecode(browser.picture(), cv::IMREAD_COLOR);
    ASSERT_FALSE(page.empty());
    if (!f.cut_from_clip) {
        // The first crop's own colour, which nothing else on the page has.
        const cv::Vec3b c = f.crossings[0].image.at<cv::Vec3b>(2, 2);
        const cv::Scalar colour(c[0], c[1], c[2]);
        const cv::Mat right = page(cv::Rect(page.cols * 2 / 5, 60, page.cols * 3 / 5, 400));
        cv::Mat like;
        cv::inRange(right, colour - cv::Scalar(25, 25, 25), colour + cv::Scalar(25, 25, 25), like);
        EXPECT_GT(cv::countNonZero(like), 1000) << "the first crop is not drawn";
    }
    if (const char* keep = std::getenv("TALLYGATE_BATCH_VIEW_PNG")) cv::imwrite(keep, page);
}

// A recording as the recorder writes it (its own GStreamer pipeline, index
// first) shows a frame in the batch view at once: the browser decodes the
// picture at a tenth of a second from the file's head, and the page shows it.
TEST(BatchView, RecorderRecordingShowsAFrameInChromium) {
    if (!HeadlessBrowser::available()) GTEST_SKIP() << "chromium is not installed";
    ProofFixture f(true, false);
    const std::string path = f.out + "/" + f.recording;
    fs::remove(path);
    const cv::Scalar colour(40, 180, 230);  // BGR: an orange nothing else on the page has
    {
        cv::VideoWriter writer(encoder_pipeline(EncoderSettings{}, path), cv::CAP_GSTREAMER, 0,
                               25.0, {320, 180}, true);
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 75; ++i) {
            cv::Mat frame(180, 320, CV_8UC3, colour);
            cv::rectangle(frame, {i * 4, 0}, {i * 4 + 20, 20}, cv::Scalar(250, 250, 250),
                          cv::FILLED);
            writer.write(frame);
        }
    }
    // The index comes before the frames.
    std::ifstream in(path, std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    const size_t moov = head.find("moov"), mdat = head.find("mdat");
    ASSERT_NE(moov, std::string::npos) << "no index in the file's first 4 KiB";
    EXPECT_TRUE(mdat == std::string::npos || moov < mdat);

    TempDir profile;
    HeadlessBrowser browser(profile.path(), 1280, 720);
    browser.open(f.url("/batch?date=2026-03-02&number=2"));
    // The frame the video element shows, drawn into a canvas and read back.
    const char* frame = R"JS((() => {
  const v = document.getElementById("recording");
  if (v.hidden || v.readyState < 2 || v.seeking || v.currentTime < 0.05) return "not yet";
  const c = document.createElement("canvas");
  c.width = v.videoWidth; c.height = v.videoHeight;
  const g = c.getContext("2d");
  g.drawImage(v, 0, 0);
  const p = g.getImageData(c.width / 2, c.height - 20, 1, 1).data;
  const near = (a, b) => Math.abs(a - b) < 30;
  return [v.videoWidth, v.videoHeight, near(p[0], 230) && near(p[1], 180) && near(p[2], 40)];
})())JS";
    const json shown = {320, 180, true};
    EXPECT_EQ(browser.wait_for(frame, shown), shown) << browser.log();

    // The page as a picture, taken once the frame is shown: its orange fills
    // the video's place.
    const cv::Mat page = cv::imdecode(browser.picture(), cv::IMREAD_COLOR);
    ASSERT_FALSE(page.empty());
    cv::Mat like;
    cv::inRange(page, colour - cv::Scalar(30, 30, 30), colour + cv::Scalar(30, 30, 30), like);
    EXPECT_GT(cv::countNonZero(like), 20000) << "no frame of the recording on the page";
    if (const char* keep = std::getenv("TALLYGATE_RECORDING_FRAME_PNG")) cv::imwrite(keep, page);
}

}  // namespace
