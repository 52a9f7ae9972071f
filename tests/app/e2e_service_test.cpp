// The service as a plant runs it: the configuration check, the shipped
// example configuration, and the supervisor's notifications.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "http/page_access.hpp"
#include "pipeline/notify.hpp"
#include "notify_socket.hpp"
#include "process.hpp"
#include "service_binary.hpp"
#include "test_certificate.hpp"
#include "temp_dir.hpp"

namespace {

using ::testing::HasSubstr;

const std::string kExample = std::string(TALLYGATE_SOURCE_DIR) + "/packaging/tallygate.env.example";

// A bad value is named with its key and what is allowed, and nothing is
// created or opened: the check runs on a board beside the running service.
TEST(CheckConfig, RefusesEachBadValueNamingItsKey) {
    struct Case {
        const char* line;
        const char* says;
    };
    const Case cases[] = {
        {"CONF=1.5", "Invalid value for CONF: \"1.5\" (allowed: 0 to 1)"},
        {"TRACK_HIGH_THRESH_0=1.5", "Invalid value for TRACK_HIGH_THRESH_0: \"1.5\""},
        {"IMGSZ=-320", "Invalid value for IMGSZ: \"-320\" (allowed: 32 to 4096)"},
        {"TRACK_BUFFER_0=-1", "Invalid value for TRACK_BUFFER_0"},
        {"LINE_X=10000", "Invalid value for LINE_X: \"10000\""},
        {"LINE_X_FRAC=1", "Invalid value for LINE_X_FRAC"},
        {"CROSS_DIRECTION=up",
         "Invalid value for CROSS_DIRECTION: \"up\" (allowed: rtl, ltr or both)"},
        {"IMGSZ=320px", "Invalid value for IMGSZ: \"320px\" (not a number; allowed: 32 to 4096)"},
        {"DAILY_CUTOFF_TIME=8pm", "Invalid value for DAILY_CUTOFF_TIME"},
        {"TALENAN_CLASS_ID=0", "Invalid value for TALENAN_CLASS_ID"},
        {"LIVE_STREAM_QUALITY=120", "Invalid value for LIVE_STREAM_QUALITY"},
        {"HTTP_PORT=70000", "Invalid value for HTTP_PORT: \"70000\" (allowed: 0 to 65535)"},
        {"HTTP_PORT=8080\nHTTP_BIND=", "Invalid value for HTTP_BIND"},
        {"HTTP_PORT=8080\nHTTP_BIND=0.0.0.0",
         "HTTP_BIND=0.0.0.0 is not a loopback address: the page, its recordings, crops and "
         "metrics would be open to the network without a login (HTTP_USERS_FILE) and TLS"},
        {"HTTP_PORT=8080\nHTTP_TLS_CERT=/nonexistent/page.crt",
         "HTTP_TLS_CERT and HTTP_TLS_KEY go together"},
        {"HTTP_PORT=8080\nHTTP_USERS_FILE=/nonexistent/users",
         "HTTP_USERS_FILE: users file /nonexistent/users not read"},
        {"MQTT_HOST=broker\nMQTT_PORT=0", "Invalid value for MQTT_PORT"},
        {"MQTT_HOST=broker\nMQTT_TOPIC_PREFIX=plant/#", "MQTT_TOPIC_PREFIX must not contain"},
        {"MQTT_HOST=broker\nMQTT_PASSWORD=s3cret", "MQTT_USERNAME must be set"},
        {"MQTT_HOST=broker\nMQTT_CA_FILE=/nonexistent/ca.pem", "MQTT_CA_FILE"},
        {"MQTT_HOST=broker\nMQTT_USERNAME=u\nMQTT_PASSWORD=s3\tcret",
         "Invalid value for MQTT_PASSWORD: \"(hidden)\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        write_file(dir.file("line.env"), "OUTPUT_DIR=" + dir.file("out") +
                                             "\nSHM_DIR=" + dir.file("shm") + "\n" + c.line + "\n");
        const auto r = run_tallygate({"--check-config", dir.file("line.env")}, dir.path());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err.rfind(std::string("Error: ") + c.says, 0), 0u) << r.err;
        EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.find("s3"), std::string::npos) << "a password is never repeated";
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(file_exists(dir.file("out")));
        EXPECT_FALSE(file_exists(dir.file("shm")));
    }
}

TEST(CheckConfig, ReportsEveryBadKeyAndAFileNotRead) {
    TempDir dir;
    write_file(dir.file("bad.env"), "CONF=2\nCROSS_DIRECTION=RTL\nRECORD_PRESET=fastest\n");
    const auto bad = run_tallygate({"--check-config", dir.file("bad.env")}, dir.path());
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(split_lines(bad.err).size(), 3u) << bad.err;
    for (const char* key : {"CONF", "CROSS_DIRECTION", "RECORD_PRESET"})
        EXPECT_THAT(bad.err, HasSubstr(std::string("Invalid value for ") + key + ":"));

    // A value that cannot even be read does not hide the others, and neither
    // does a switch spelled in an unknown way.
    write_file(dir.file("worse.env"),
               "CONF=1.5\nCROSS_DIRECTION=left\nMIN_OBJECT_PER_BATCH=60x\nRECORD_VIDEO=maybe\n");
    const auto worse = run_tallygate({"--check-config", dir.file("worse.env")}, dir.path());
    EXPECT_EQ(worse.exit_code, 1);
    EXPECT_EQ(split_lines(worse.err).size(), 4u) << worse.err;
    for (const char* key : {"CONF", "CROSS_DIRECTION", "MIN_OBJECT_PER_BATCH", "RECORD_VIDEO"})
        EXPECT_THAT(worse.err, HasSubstr(std::string("Invalid value for ") + key + ":"));

    // A run goes on without its file; a check of a file that is not there
    // must not pass.
    const auto missing = run_tallygate({"--check-config", dir.file("missing.env")}, dir.path());
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_THAT(missing.err, HasSubstr("Error: configuration file " + dir.file("missing.env")));
    const auto no_file = run_tallygate({"--check-config"}, dir.path());
    EXPECT_EQ(no_file.exit_code, 1);
    EXPECT_EQ(no_file.err, "Error: --check-config requires a configuration file\n");
}

// The effective settings are what a run would use: the file, the paths
// derived from OUTPUT_DIR, and the defaults.
// A typo in a key name runs the plant on the default without a word: every
// key the service does not read is named with the nearest one it does, a
// warning for the check and a run, an error for the service unit's --strict.
TEST(CheckConfig, UnknownKeysAreNamedWithTheNearestKnownOne) {
    TempDir dir;
    write_file(dir.file("typo.env"), "OUTPUT_DIR=" + dir.file("out") + "\nSHM_DIR=" +
                                         dir.file("shm") +
                                         "\nBATCH_TIMEOUT_SECOND=300\nCAMREA_NAME=x\nCOLOUR=red\n"
                                         "MODEL_PATH=" MODEL_FILE "\n");
    const std::vector<std::string> said = {
        "unknown key BATCH_TIMEOUT_SECOND in " + dir.file("typo.env") +
            " (did you mean BATCH_TIMEOUT_SECONDS?)",
        "unknown key CAMREA_NAME in " + dir.file("typo.env") + " (did you mean CAMERA_NAME?)",
        "unknown key COLOUR in " + dir.file("typo.env") + " (not a setting of this service)"};
    const auto lenient = run_tallygate({"--check-config", dir.file("typo.env")}, dir.path());
    EXPECT_EQ(lenient.exit_code, 0) << lenient.err;
    const auto strict =
        run_tallygate({"--check-config", "--strict", dir.file("typo.env")}, dir.path());
    EXPECT_EQ(strict.exit_code, 1);
    std::vector<std::string> warnings, errors;
    for (const auto& line : said) {
        warnings.push_back("Warning: " + line);
        errors.push_back("Error: " + line);
    }
    EXPECT_EQ(split_lines(lenient.err), warnings);
    EXPECT_EQ(split_lines(strict.err), errors);
    EXPECT_EQ(strict.out, "");
    // The installed unit's check is the strict one.
    EXPECT_THAT(read_file(std::string(TALLYGATE_SOURCE_DIR) + "/packaging/tallygate@.service"),
                HasSubstr("--check-config --strict"));
}

TEST(CheckConfig, PrintsTheEffectiveSettings) {
    TempDir dir;
    write_file(
        dir.file("good.env"),
        "OUTPUT_DIR=/data/line1\nCONF=0.25\nCROSS_DIRECTION=both\nRECORD_SHM_DIR=/dev/shm/a\n"
        "MQTT_USERNAME=line\nMQTT_PASSWORD=s3cret\nMODEL_PATH=" MODEL_FILE "\n");
    const auto r = run_tallygate({"--check-config", dir.file("good.env")}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = split_lines(r.out);
    for (const char* want :
         {"OUTPUT_DIR=/data/line1", "DB_PATH=/data/line1/tallygate.db",
          "STATE_FILE=/data/line1/current_batch.json", "CONF=0.25", "CROSS_DIRECTION=both",
          "SHM_DIR=/dev/shm/a", "IMGSZ=320", "EXPORT_CSV=true", "RECORD_VIDEO=false",
          "MQTT_USERNAME=line", "MQTT_PASSWORD=(set, hidden)",
          // What the encoder will be given, not the "use the default" markers.
          "RECORD_CRF=23", "RECORD_PRESET=ultrafast", "MODEL_PATH=" MODEL_FILE})
        EXPECT_THAT(lines, ::testing::Contains(want));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("s3cret")));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("RECORD_SHM_DIR="))) << "one setting, shown once";
}

// A page off the machine: the start refuses it unguarded, as the check does;
// guarded by a login and TLS it passes, and an explicit opt-out passes with a
// warning at the check and at the start. Neither the users file's hashes nor
// the key is printed anywhere.
TEST(CheckConfig, PageOffTheMachineNeedsLoginAndTlsOrAnOptOut) {
    TempDir dir;
    const std::string hash = hash_password("line one pass");
    write_file(dir.file("users"), "supervisor:" + hash + "\n");
    ASSERT_EQ(make_test_certificate(dir.file("page.crt"), dir.file("page.key")), "");
    const std::string key_text = read_file(dir.file("page.key"));
    const std::string key_body = key_text.substr(key_text.find('\n') + 1, 40);
    const std::string base = "OUTPUT_DIR=" + dir.file("out") + "\nSHM_DIR=" + dir.file("shm") +
                             "\nMODEL_PATH=" MODEL_FILE "\nSOURCE=" + dir.file("none.mp4") +
                             "\nHTTP_PORT=8080\nHTTP_BIND=0.0.0.0\n";
    const auto shown_nowhere = [&](const ProcessResult& r) {
        EXPECT_EQ((r.out + r.err).find(hash), std::string::npos);
        EXPECT_EQ((r.out + r.err).find(key_body), std::string::npos);
    };

    write_file(dir.file("open.env"), base);
    const auto refused = run_tallygate({dir.file("open.env")}, dir.path());
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.err, HasSubstr("Error: HTTP_BIND=0.0.0.0 is not a loopback address"));
    EXPECT_FALSE(file_exists(dir.file("out")));

    write_file(dir.file("guarded.env"), base + "HTTP_USERS_FILE=" + dir.file("users") +
                                            "\nHTTP_TLS_CERT=" + dir.file("page.crt") +
                                            "\nHTTP_TLS_KEY=" + dir.file("page.key") + "\n");
    const auto guarded = run_tallygate({"--check-config", dir.file("guarded.env")}, dir.path());
    // The check goes on to the paths: only the missing clip is an error.
    EXPECT_THAT(guarded.err, ::testing::Not(HasSubstr("HTTP_")));
    EXPECT_THAT(guarded.err, HasSubstr("SOURCE"));
    shown_nowhere(guarded);

    write_file(dir.file("optout.env"), base + "HTTP_OPEN_TO_NETWORK=true\n");
    const auto warned = run_tallygate({"--check-config", dir.file("optout.env")}, dir.path());
    EXPECT_THAT(warned.err, HasSubstr("Warning: THE PAGE IS OPEN TO THE NETWORK: "
                                      "HTTP_BIND=0.0.0.0 without a login (HTTP_USERS_FILE) and TLS"));
    const auto started = run_tallygate({dir.file("optout.env")}, dir.path());
    EXPECT_THAT(started.err, HasSubstr("Warning: THE PAGE IS OPEN TO THE NETWORK"));
    shown_nowhere(started);
}

// systemd's Environment= and a container's settings win over the file, for
// the example file too, which sets every key; the check says which keys came
// from where, never a secret's value.
TEST(CheckConfig, TheEnvironmentWinsOverTheFileAndTheCheckSaysSo) {
    TempDir dir;
    write_file(dir.file("line1.env"), read_file(kExample) + "OUTPUT_DIR=" + dir.file("out") +
                                          "\nSHM_DIR=" + dir.file("shm") +
                                          "\nMODEL_PATH=" MODEL_FILE "\n");
    const auto r = run_tallygate({"--check-config", dir.file("line1.env")}, dir.path(),
                             {{"CAMERA_NAME", "Line 2"},
                              {"HTTP_PORT", "8081"},
                              {"SOURCE", "rtsp://admin:s3cret@127.0.0.1:1/cam"},
                              {"SHM_DIR", dir.file("cam2")}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto lines = split_lines(r.out);
    for (const std::string& want : std::vector<std::string>{
             "HTTP_PORT=8081", "CAMERA_NAME=Line 2", "SHM_DIR=" + dir.file("cam2"),
             // Derived from SHM_DIR, which the environment moved.
             "LIVE_STREAM_FRAME_PATH=" + dir.file("cam2") + "/live_frame.jpg",
             "# Settings from the environment: SOURCE=rtsp://admin:***@127.0.0.1:1/cam, "
             "CAMERA_NAME=Line 2, SHM_DIR=" +
                 dir.file("cam2") +
                 ", HTTP_PORT=8081 (over the file's SOURCE, CAMERA_NAME, SHM_DIR, HTTP_PORT)"})
        EXPECT_THAT(lines, ::testing::Contains(want)) << r.out;
    EXPECT_THAT(r.out, HasSubstr("\n# Settings from " + dir.file("line1.env") + " ("));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("s3cret")));
}

// One source of truth: the committed example is what the binary prints from
// its table of keys, and it passes the check.
TEST(ExampleConfig, CommittedFileIsTheGeneratedOneAndPassesTheCheck) {
    TempDir dir;
    const auto printed = run_tallygate({"--print-example-config"}, dir.path());
    ASSERT_EQ(printed.exit_code, 0);
    EXPECT_EQ(read_file(kExample), printed.out)
        << "regenerate: tallygate --print-example-config > packaging/tallygate.env.example";
    // The model where the package installs it; the check loads the model,
    // so here it is pointed at the one in the tree (a later line wins).
    EXPECT_THAT(printed.out, HasSubstr("\nMODEL_PATH=/usr/share/tallygate/tallygate_yolo320.onnx\n"));
    write_file(dir.file("example.env"), read_file(kExample) + "MODEL_PATH=" MODEL_FILE "\n");
    const auto checked = run_tallygate({"--check-config", dir.file("example.env")}, dir.path());
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_EQ(checked.err, "");
}

#ifdef SCENEGEN_BIN

// A five-second belt of three chickens and a board, as dir/belt.mp4 with its
// ground truth in dir/belt.csv; returns the chickens that cross the line.
int make_clip(const TempDir& dir) {
    const ProcessResult made = run_process(
        {{SCENEGEN_BIN, "video", "--out", dir.file("belt.mp4"), "--truth", dir.file("belt.csv"),
          "--chickens", "3", "--boards", "1", "--seed", "5", "--width", "640", "--height", "360"},
         {},
         {},
         ""},
        std::chrono::seconds(120));
    EXPECT_EQ(made.exit_code, 0) << made.err;
    int chickens = 0;
    for (const std::string& line : split_lines(read_file(dir.file("belt.csv")))) {
        int id = 0, cls = 0, frame = -1;
        if (std::sscanf(line.c_str(), "object,%d,%d,%d", &id, &cls, &frame) == 3 && cls == 0 &&
            frame >= 0)
            ++chickens;
    }
    return chickens;
}

// The settings of a run on the clip with every path inside `dir`.
std::string clip_settings(const TempDir& dir, const std::string& model) {
    return "SOURCE=" + dir.file("belt.mp4") + "\nMODEL_PATH=" + model +
           "\nOUTPUT_DIR=" + dir.file("out") + "\nSHM_DIR=" + dir.file("shm") +
           "\nLIVE_STREAM_FRAME_PATH=" + dir.file("shm/live.jpg") + "\n";
}

int query_int(const std::string& db_path, const char* sql) {
    sqlite3* db = nullptr;
    int total = -1;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            total = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return total;
}

int stored_count(const std::string& db_path) {
    return query_int(db_path, "SELECT COALESCE(SUM(count), 0) FROM batches");
}

// Ready after the first frame with the source and the batch in its status,
// watchdog pings from the frame loop while it runs, stopping at the end.
TEST(ServiceManager, HearsReadyStatusWatchdogAndStopping) {
    TempDir dir;
    ASSERT_EQ(make_clip(dir), 3);
    write_file(dir.file("line.env"), clip_settings(dir, MODEL_FILE));
    NotifySocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound());

    ProcessOptions opts;
    opts.args = {TALLYGATE_BIN, dir.file("line.env"), "--realtime"};
    opts.env_unset = {"ENV_FILE", "WATCHDOG_PID"};
    // A 0.2 s watchdog: pings every 0.1 s over the clip's five seconds.
    opts.env_set = {{"NOTIFY_SOCKET", dir.file("notify")}, {"WATCHDOG_USEC", "200000"}};
    opts.cwd = dir.path();
    Process service(opts);
    std::vector<std::string> messages;
    while (service.running()) manager.receive(messages, std::chrono::milliseconds(200));
    while (manager.receive(messages, std::chrono::milliseconds(200))) {
    }
    const ProcessResult r = service.wait();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    const auto first = [&](const std::string& text) {
        return std::find_if(
                   messages.begin(), messages.end(),
                   [&](const std::string& m) { return m.find(text) != std::string::npos; }) -
               messages.begin();
    };
    const auto count = [&](const std::string& text) {
        return std::count(messages.begin(), messages.end(), text);
    };
    const long ready = first("READY=1"), stopping = first("STOPPING=1");
    const long total = static_cast<long>(messages.size());
    ASSERT_LT(ready, total) << ::testing::PrintToString(messages);
    ASSERT_LT(stopping, total) << ::testing::PrintToString(messages);
    EXPECT_EQ(ready, 0) << "nothing before ready";
    EXPECT_EQ(stopping, total - 1) << "nothing after stopping";
    EXPECT_THAT(messages[ready], HasSubstr("STATUS=" + dir.file("belt.mp4")));
    EXPECT_GE(count("WATCHDOG=1"), 10) << ::testing::PrintToString(messages);
    // The batch the clip opens is shown while it is open.
    EXPECT_LT(first("| batch #1: "), total) << ::testing::PrintToString(messages);
    EXPECT_LT(first(" fps | "), total) << ::testing::PrintToString(messages);
}

// The metrics file after a run: well-formed Prometheus text (help and type
// before every sample, one sample per metric, numbers only), the frames of the
// clip, the counts of the database, and up 0 once the loop stopped.
TEST(Metrics, FileParsesAndMatchesTheRunAndTheDatabase) {
    TempDir dir;
    const int chickens = make_clip(dir);
    int frames = 0;
    for (const std::string& line : split_lines(read_file(dir.file("belt.csv"))))
        std::sscanf(line.c_str(), "scene,%*d,%*d,%*d,%d", &frames);
    ASSERT_GT(frames, 0);
    const std::string out = dir.file("out");
    write_file(dir.file("line.env"),
               clip_settings(dir, MODEL_FILE) +
                   "CAMERA_NAME=line \"1\"\nMETRICS_FILE=" + dir.file("shm/line1.prom") +
                   "\nMIN_OBJECT_PER_BATCH=1\nMIN_DURATION_PER_BATCH=0\n");
    const auto r = run_process(
        {{TALLYGATE_BIN, dir.file("line.env")}, {}, {"ENV_FILE", "NOTIFY_SOCKET"}, dir.path()},
        std::chrono::seconds(120));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(file_exists(dir.file("shm/line1.prom.tmp")));

    std::map<std::string, double> values;
    std::map<std::string, std::string> types;
    std::string helped;
    // A series may carry one more label after the camera (the model-fit signal's name).
    const std::regex sample(
        R"(([a-z_]+)\{camera="line \\"1\\""(,[a-z_]+="[a-z_]+")?\} (-?[0-9.e+-]+))");
    for (const std::string& line : split_lines(read_file(dir.file("shm/line1.prom")))) {
        std::smatch m;
        if (line.rfind("# HELP ", 0) == 0) {
            helped = line.substr(7, line.find(' ', 7) - 7);
        } else if (line.rfind("# TYPE ", 0) == 0) {
            const auto name = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_EQ(name, helped) << line;
            types[name] = line.substr(line.find(' ', 7) + 1);
        } else if (std::regex_match(line, m, sample)) {
            EXPECT_EQ(types.count(m[1]), 1u) << "no TYPE before " << line;
            const std::string series = m[1].str() + m[2].str();
            EXPECT_EQ(values.count(series), 0u) << "twice: " << line;
            values[series] = std::stod(m[3]);
        } else {
            ADD_FAILURE() << "not Prometheus text: " << line;
        }
    }
    for (const auto& [name, type] : types)
        EXPECT_TRUE(type == "gauge" || type == "counter") << name << " " << type;
    EXPECT_EQ(types["tallygate_frames_processed_total"], "counter");
    EXPECT_EQ(values["tallygate_up"], 0);
    EXPECT_EQ(values["tallygate_frames_read_total"], frames);
    EXPECT_EQ(values["tallygate_frames_processed_total"], frames);
    EXPECT_EQ(values["tallygate_frames_skipped_total"], 0) << "a file skips nothing";
    EXPECT_EQ(values["tallygate_frames_still_total"], 0) << "no motion gate configured";
    EXPECT_EQ(values["tallygate_stream_drops_total"], 0);
    EXPECT_EQ(values["tallygate_reconnects_total"], 0);
    EXPECT_EQ(values["tallygate_counted_today"], chickens);
    EXPECT_EQ(values["tallygate_counted_today"], stored_count(out + "/tallygate.db"));
    // The clip's board closes one batch, the end of the file the other.
    EXPECT_EQ(values["tallygate_batches_stored_today"], 2);
    EXPECT_EQ(values["tallygate_batches_stored_today"],
              query_int(out + "/tallygate.db", "SELECT COUNT(*) FROM batches"));
    EXPECT_EQ(values["tallygate_open_batch_count"], 0) << "stored at the stop";
    EXPECT_GT(values["tallygate_inference_ms"], 0);
    EXPECT_GT(values["tallygate_loop_ms"], 0);
    EXPECT_GE(values["tallygate_seconds_since_last_count"], 0);
    EXPECT_LT(values["tallygate_seconds_since_last_count"], 60);
    // The demo's belt fits the bundled model: no model-fit signal stands raised.
    for (const char* signal : {"no_board", "odd_box", "low_score", "broken_tracks", "unseen"})
        EXPECT_EQ(values[std::string("tallygate_model_fit_warning,signal=\"") + signal + "\""], 0)
            << signal;
}

// What `cmake --install` puts in place (the .deb holds the same tree, see
// tools/package_deb.sh) counts a clip: the installed binary, run on the
// installed example with only the paths of this machine and the batch
// minimums changed, finds the installed model.
TEST(Installed, ServiceCountsWithTheInstalledExample) {
    TempDir dir;
    const std::string root = dir.file("root");
    const auto installed =
        run_process({{CMAKE_BIN, "--install", TALLYGATE_BUILD_DIR, "--prefix", "/usr"},
                     {{"DESTDIR", root}},
                     {},
                     dir.path()},
                    std::chrono::seconds(120));
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    for (const char* file :
         {"/usr/bin/tallygate", "/usr/share/tallygate/tallygate_yolo320.onnx",
          "/usr/share/tallygate/tallygate_yolo640.onnx", "/etc/tallygate/tallygate.env.example",
          "/usr/lib/systemd/system/tallygate@.service", "/usr/lib/tmpfiles.d/tallygate.conf",
          "/usr/bin/tallygate-recount", "/usr/bin/tallygate-harvest", "/usr/bin/tallygate-eval",
          "/usr/share/tallygate/prometheus/tallygate-alerts.yml"})
        EXPECT_TRUE(file_exists(root + file)) << file;
    EXPECT_FALSE(file_exists(root + "/usr/bin/tallygate-train"));

    const int chickens = make_clip(dir);
    const std::string out = dir.file("out");
    write_file(dir.file("line1.env"),
               read_file(root + "/etc/tallygate/tallygate.env.example") + "\n# This machine\n" +
                   clip_settings(dir, root + "/usr/share/tallygate/tallygate_yolo320.onnx") +
                   "MIN_OBJECT_PER_BATCH=1\nMIN_DURATION_PER_BATCH=0\n");
    const auto checked =
        run_process({{root + "/usr/bin/tallygate", "--check-config", dir.file("line1.env")},
                     {},
                     {"ENV_FILE"},
                     dir.path()});
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    const auto r = run_process({{root + "/usr/bin/tallygate", dir.file("line1.env")},
                                {},
                                {"ENV_FILE", "NOTIFY_SOCKET"},
                                dir.path()},
                               std::chrono::seconds(120));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(stored_count(out + "/tallygate.db"), chickens) << r.out;
}

#endif

// systemd's own check of the template unit, for an instance, with the
// program path pointed at this build (the check wants an executable there).
// It reports unknown keys and bad values as warnings with exit code 0, so any
// line about the unit fails the test.
TEST(ServiceUnit, SystemdAcceptsTheTemplateUnit) {
    const std::string analyze = "/usr/bin/systemd-analyze";
    if (!file_exists(analyze)) GTEST_SKIP() << "systemd-analyze is not installed";
    TempDir dir;
    const std::string unit =
        read_file(std::string(TALLYGATE_SOURCE_DIR) + "/packaging/tallygate@.service");
    ASSERT_THAT(unit, HasSubstr("ExecStart=/usr/bin/tallygate /etc/tallygate/%i.env"));
    write_file(dir.file("tallygate@line1.service"),
               std::regex_replace(unit, std::regex("/usr/bin/tallygate"), TALLYGATE_BIN));
    const auto r =
        run_process({{analyze, "verify", dir.file("tallygate@line1.service")}, {}, {}, dir.path()},
                    std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("tallygate@"))) << r.out << r.err;
}

TEST(ServiceManager, StatusNeverShowsTheStreamPassword) {
    const std::pair<std::string, std::string> cases[] = {
        {"rtsp://admin:s3cret@10.0.0.5:554/Streaming/Channels/101",
         "rtsp://admin:***@10.0.0.5:554/Streaming/Channels/101"},
        {"rtsp://10.0.0.5:554/a@b", "rtsp://10.0.0.5:554/a@b"},
        {"rtsp://viewer@10.0.0.5/live", "rtsp://viewer@10.0.0.5/live"},
        {"/data/clips/a:b@c.mp4", "/data/clips/a:b@c.mp4"},
        {"rtsp://admin:p@ss:w0rd@10.0.0.5/live", "rtsp://admin:***@10.0.0.5/live"},
        {"http://cam:s3cret@10.0.0.6:8080", "http://cam:***@10.0.0.6:8080"},
    };
    for (const auto& [source, shown] : cases)
        EXPECT_EQ(ServiceNotifier::shown_source(source), shown) << source;
}

// A camera's password is never printed: not by the check, not in the start
// banner, not when the camera cannot be reached.
TEST(ServiceManager, NoLineShowsTheStreamPassword) {
    TempDir dir;
    write_file(dir.file("line.env"),
               "OUTPUT_DIR=" + dir.file("out") + "\nSHM_DIR=" + dir.file("shm") +
                   "\nMODEL_PATH=" MODEL_FILE "\nSOURCE=rtsp://admin:s3cret@127.0.0.1:9/live\n"
                   "MAX_RECONNECT_ATTEMPTS=1\nRECONNECT_DELAY_SEC=0\n");
    const auto check = run_tallygate({"--check-config", dir.file("line.env")}, dir.path());
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_THAT(check.out, HasSubstr("SOURCE=rtsp://admin:***@127.0.0.1:9/live"));
    const auto run = run_tallygate({dir.file("line.env")}, dir.path());
    EXPECT_THAT(run.out, HasSubstr("Source: rtsp://admin:***@127.0.0.1:9/live"));
    for (const auto* text : {&check.out, &check.err, &run.out, &run.err})
        EXPECT_EQ(text->find("s3cret"), std::string::npos) << *text;
}

}  // namespace
