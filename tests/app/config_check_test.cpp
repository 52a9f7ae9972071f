// The configuration check's look at files and folders: what the service
// reads must be there and usable, what it writes must be writable or
// creatable, and the check itself creates nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <regex>
#include <string>
#include <vector>

#include "app/config_check.hpp"
#include "config/app_config.hpp"
#include "mqtt_test_broker.hpp"
#include "process.hpp"
#include "service_binary.hpp"
#include "small_fs.hpp"
#include "temp_dir.hpp"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// A short real video, written in-process.
void write_clip(const std::string& path) {
    cv::VideoWriter w(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                      cv::Size(64, 48));
    ASSERT_TRUE(w.isOpened()) << path;
    for (int i = 0; i < 3; ++i) w.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(20 * i, 80, 160)));
}

void write_database(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Every path of the record inside `dir`: an output folder that is there,
// a shared-memory folder that is not yet, the bundled model and a real clip.
AppConfig config_in(const TempDir& dir) {
    AppConfig c;
    c.OUTPUT_DIR = dir.file("out");
    c.DB_PATH = dir.file("out/tallygate.db");
    c.STATE_FILE = dir.file("out/current_batch.json");
    c.CROSS_CSV = dir.file("out/batch_crossings.csv");
    c.SHM_DIR = dir.file("shm");
    c.LIVE_STREAM_FRAME_PATH = dir.file("shm/live.jpg");
    c.MODEL_PATH = MODEL_FILE;
    c.SOURCE = dir.file("clip.avi");
    fs::create_directories(c.OUTPUT_DIR);
    write_clip(c.SOURCE);
    return c;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

TEST(ConfigCheckPaths, AUsableRecordPassesAndSaysWhatWasChecked) {
    TempDir dir;
    AppConfig c = config_in(dir);
    write_database(c.DB_PATH);
    write_file(c.STATE_FILE, "{}");
    const PathCheckReport r = check_config_paths(c);
    EXPECT_THAT(r.errors, IsEmpty()) << joined(r.errors);
    EXPECT_THAT(r.warnings, IsEmpty()) << joined(r.warnings);
    const std::string out = dir.file("out"), shm = dir.file("shm");
    EXPECT_THAT(
        r.checked,
        Contains(std::string("MODEL_PATH ") + MODEL_FILE +
                 ": readable, loads, input 320x320, 2 classes, ayam 0, talenan 1, 2100 "
                 "predictions per frame"));
    EXPECT_THAT(r.checked, Contains("SOURCE " + c.SOURCE + ": readable, the decoder opens it"));
    EXPECT_THAT(r.checked, Contains("OUTPUT_DIR, DB_PATH, STATE_FILE, CROSS_CSV folder " + out +
                                    ": writable"));
    EXPECT_THAT(r.checked, Contains("SHM_DIR, LIVE_STREAM_FRAME_PATH folder " + shm +
                                    ": will be created (in " + dir.path() + ")"));
    EXPECT_THAT(r.checked, Contains("DB_PATH " + c.DB_PATH + ": an SQLite database, writable"));
    EXPECT_THAT(r.checked, Contains(HasSubstr("STATE_FILE " + c.STATE_FILE + ": exists")));
}

// One change to a usable record, and the one line it must give (an empty
// text: none of that kind).
struct PathCase {
    const char* name;
    std::function<void(AppConfig&, const TempDir&)> change;
    std::string error;    // text of the one error line, or "" for none
    std::string warning;  // text of the one warning line, or "" for none
};

TEST(ConfigCheckPaths, EachUnusablePathIsOneLineNamingItsKey) {
    const std::vector<PathCase> cases = {
        {"missing model",
         [](AppConfig& c, const TempDir& d) { c.MODEL_PATH = d.file("none.onnx"); },
         "MODEL_PATH ${dir}/none.onnx: No such file or directory", ""},
        // Root reads any file whatever its mode: a directory is unreadable
        // as a model for everyone.
        {"directory as the model",
         [](AppConfig& c, const TempDir& d) { c.MODEL_PATH = d.file("out"); },
         "MODEL_PATH ${dir}/out: is a directory, not a file", ""},
        {"file that is no model",
         [](AppConfig& c, const TempDir& d) {
             write_file(d.file("text.onnx"), "not a network\n");
             c.MODEL_PATH = d.file("text.onnx");
         },
         "MODEL_PATH ${dir}/text.onnx: readable, but does not load as a model", ""},
        {"model with other classes",
         [](AppConfig& c, const TempDir&) {
             c.NUM_CLASSES = 3;
             c.TALENAN_CLASS_ID = 2;
         },
         "NUM_CLASSES=3 does not fit the model", ""},
        {"model of another input size", [](AppConfig& c, const TempDir&) { c.IMGSZ = 416; },
         "IMGSZ=416 does not fit the model", ""},
        // The start refuses classes the model does not have: the check must
        // not pass them.
        {"class named on a model that names none",
         [](AppConfig& c, const TempDir&) { c.AYAM_CLASS_NAME = "ayam"; },
         "Invalid value for AYAM_CLASS_NAME: \"ayam\"", ""},
        {"class name a named model does not have",
         [](AppConfig& c, const TempDir&) {
             c.MODEL_PATH = std::string(TALLYGATE_SOURCE_DIR) + "/models/tallygate_yolo640.onnx";
             c.IMGSZ = 640;
             c.TALENAN_CLASS_NAME = "board";
         },
         "Invalid value for TALENAN_CLASS_NAME: \"board\"", ""},
        {"missing file source",
         [](AppConfig& c, const TempDir& d) { c.SOURCE = d.file("gone.mp4"); },
         "SOURCE ${dir}/gone.mp4: cannot open video file: No such file or directory", ""},
        {"source that is no video",
         [](AppConfig& c, const TempDir& d) {
             write_file(d.file("notes.mp4"), "shift notes\n");
             c.SOURCE = d.file("notes.mp4");
         },
         "SOURCE ${dir}/notes.mp4: cannot open video file: not a video the decoder can read", ""},
        {"output folder under a regular file",
         [](AppConfig& c, const TempDir& d) {
             write_file(d.file("plain"), "x");
             c.OUTPUT_DIR = d.file("plain/out");
         },
         "OUTPUT_DIR folder ${dir}/plain/out: does not exist and cannot be created: ${dir}/plain "
         "is not a directory",
         ""},
        {"output folder that is a file",
         [](AppConfig& c, const TempDir& d) {
             write_file(d.file("plain"), "x");
             c.OUTPUT_DIR = d.file("plain");
         },
         "OUTPUT_DIR folder ${dir}/plain: is not a directory", ""},
        {"shared-memory folder under a regular file",
         [](AppConfig& c, const TempDir& d) {
             write_file(d.file("plain"), "x");
             c.SHM_DIR = d.file("plain/shm");
         },
         "SHM_DIR folder ${dir}/plain/shm: does not exist and cannot be created", ""},
        {"database that is not SQLite",
         [](AppConfig& c, const TempDir&) { write_file(c.DB_PATH, "batch,count\n1,60\n"); },
         "DB_PATH ${dir}/out/tallygate.db: is not an SQLite database", ""},
        {"database cut shorter than its header",
         [](AppConfig& c, const TempDir&) { write_file(c.DB_PATH, "SQLite format"); },
         "DB_PATH ${dir}/out/tallygate.db: is not an SQLite database", ""},
        {"database that is a directory",
         [](AppConfig& c, const TempDir&) { fs::create_directories(c.DB_PATH); },
         "DB_PATH ${dir}/out/tallygate.db: is a directory, not a database", ""},
        {"state file that is a directory",
         [](AppConfig& c, const TempDir&) { fs::create_directories(c.STATE_FILE); },
         "STATE_FILE ${dir}/out/current_batch.json: is a directory, not a file", ""},
        {"crossing log folder under a regular file",
         [](AppConfig& c, const TempDir& d) {
             write_file(d.file("plain"), "x");
             c.CROSS_CSV = d.file("plain/log/crossings.csv");
         },
         "CROSS_CSV folder ${dir}/plain/log: does not exist and cannot be created", ""},
        {"live frame folder under a regular file",
         [](AppConfig& c, const TempDir& d) {
             write_file(d.file("plain"), "x");
             c.LIVE_STREAM_FRAME_PATH = d.file("plain/live.jpg");
         },
         "LIVE_STREAM_FRAME_PATH folder ${dir}/plain: is not a directory", ""},
        {"recordings folder under a regular file",
         [](AppConfig& c, const TempDir& d) {
             write_file(d.file("plain"), "x");
             c.RECORD_VIDEO = true;
             c.SHM_DIR = d.file("plain/shm");
             c.LIVE_STREAM_FRAME_PATH = d.file("live.jpg");
         },
         "SHM_DIR, recordings (pending) folder ${dir}/plain/shm: does not exist and cannot be "
         "created",
         ""},
        {"metrics folder that is a file is unusable",
         [](AppConfig& c, const TempDir& d) {
             write_file(d.file("plain"), "x");
             c.METRICS_FILE = d.file("plain/line.prom");
         },
         "METRICS_FILE folder ${dir}/plain: is not a directory", ""},
        {"metrics file that is a directory",
         [](AppConfig& c, const TempDir&) {
             c.METRICS_FILE = c.OUTPUT_DIR + "/line.prom";
             fs::create_directories(c.METRICS_FILE);
         },
         "METRICS_FILE ${dir}/out/line.prom: is a directory", ""},
        {"CA certificate that is not there",
         [](AppConfig& c, const TempDir& d) {
             c.MQTT_HOST = "broker";
             c.MQTT_CA_FILE = d.file("ca.pem");
         },
         "MQTT_CA_FILE ${dir}/ca.pem: No such file or directory", ""},
        // The service makes no folder for its metrics: a folder that is not
        // there yet is said, but the count goes on without metrics.
        {"metrics folder not there",
         [](AppConfig& c, const TempDir& d) { c.METRICS_FILE = d.file("metrics/line.prom"); }, "",
         "METRICS_FILE folder ${dir}/metrics: does not exist, and the service does not create "
         "it"},
        // What the service does not use or will make itself is no problem.
        {"metrics folder made with the shared-memory folder",
         [](AppConfig& c, const TempDir& d) {
             c.SHM_DIR = d.file("shm/line1");
             c.LIVE_STREAM_FRAME_PATH = d.file("shm/line1/live.jpg");
             c.METRICS_FILE = d.file("shm/line1.prom");
         },
         "", ""},
        {"crossing log switched off",
         [](AppConfig& c, const TempDir& d) {
             write_file(d.file("plain"), "x");
             c.EXPORT_CSV = false;
             c.CROSS_CSV = d.file("plain/crossings.csv");
         },
         "", ""},
        {"live stream source",
         [](AppConfig& c, const TempDir&) { c.SOURCE = "rtsp://127.0.0.1:9/x"; }, "", ""},
        {"empty database file", [](AppConfig& c, const TempDir&) { write_file(c.DB_PATH, ""); }, "",
         ""},
        {"folders several levels from being there",
         [](AppConfig& c, const TempDir& d) {
             c.OUTPUT_DIR = d.file("a/b/c");
             c.DB_PATH = d.file("a/b/c/tallygate.db");
         },
         "", ""},
    };
    for (const PathCase& pc : cases) {
        SCOPED_TRACE(pc.name);
        TempDir dir;
        AppConfig c = config_in(dir);
        pc.change(c, dir);
        const PathCheckReport r = check_config_paths(c);
        const auto expand = [&](std::string text) {
            for (auto at = text.find("${dir}"); at != std::string::npos; at = text.find("${dir}"))
                text.replace(at, 6, dir.path());
            return text;
        };
        if (pc.error.empty()) {
            EXPECT_THAT(r.errors, IsEmpty()) << joined(r.errors);
        } else {
            ASSERT_EQ(r.errors.size(), 1u) << joined(r.errors);
            EXPECT_THAT(r.errors[0], HasSubstr(expand(pc.error)));
        }
        if (pc.warning.empty()) {
            EXPECT_THAT(r.warnings, IsEmpty()) << joined(r.warnings);
        } else {
            ASSERT_EQ(r.warnings.size(), 1u) << joined(r.warnings);
            EXPECT_THAT(r.warnings[0], HasSubstr(expand(pc.warning)));
        }
    }
}

TEST(ConfigCheckPaths, ALiveSourceIsNamedWithoutItsPasswordAndNotOpened) {
    TempDir dir;
    AppConfig c = config_in(dir);
    c.SOURCE = "rtsp://admin:s3cret@127.0.0.1:9/live";
    const PathCheckReport r = check_config_paths(c);
    EXPECT_THAT(r.checked,
                Contains("SOURCE rtsp://admin:***@127.0.0.1:9/live: a live stream, not opened by "
                         "the check"));
    EXPECT_THAT(joined(r.checked) + joined(r.errors), ::testing::Not(HasSubstr("s3cret")));
}

// Mode bits do not stop root, a read-only file system does: folders and a
// database the service cannot write to, for whoever runs the check.
TEST(ConfigCheckPaths, WhatCannotBeWrittenIsRefused) {
    TempDir dir;
    AppConfig c = config_in(dir);
    if (::geteuid() != 0) {
        fs::create_directories(dir.file("locked"));
        ::chmod(dir.file("locked").c_str(), 0555);
        c.OUTPUT_DIR = dir.file("locked");
        c.SHM_DIR = dir.file("locked/shm");
        c.LIVE_STREAM_FRAME_PATH = dir.file("locked/shm/live.jpg");
        const PathCheckReport r = check_config_paths(c);
        EXPECT_THAT(r.errors,
                    Contains(HasSubstr("OUTPUT_DIR folder " + c.OUTPUT_DIR + ": not writable")));
        EXPECT_THAT(r.errors,
                    Contains(HasSubstr("SHM_DIR, LIVE_STREAM_FRAME_PATH folder " + c.SHM_DIR +
                                       ": does not exist and cannot be created: " + c.OUTPUT_DIR +
                                       " is not writable")));
        return;
    }
    SmallFs ro(dir.file("ro"));
    if (!ro.available()) GTEST_SKIP() << ro.why_not();
    fs::create_directories(ro.file("out"));
    write_database(ro.file("out/tallygate.db"));
    ASSERT_TRUE(ro.set_read_only(true));
    c.OUTPUT_DIR = ro.file("out");
    c.DB_PATH = ro.file("out/tallygate.db");
    c.STATE_FILE = ro.file("out/current_batch.json");
    c.CROSS_CSV = ro.file("out/batch_crossings.csv");
    c.SHM_DIR = ro.file("shm");
    c.LIVE_STREAM_FRAME_PATH = ro.file("shm/live.jpg");
    const PathCheckReport r = check_config_paths(c);
    EXPECT_THAT(r.errors, ::testing::UnorderedElementsAre(
                              HasSubstr("OUTPUT_DIR, DB_PATH, STATE_FILE, CROSS_CSV folder " +
                                        c.OUTPUT_DIR + ": not writable"),
                              HasSubstr("SHM_DIR, LIVE_STREAM_FRAME_PATH folder " + c.SHM_DIR +
                                        ": does not exist and cannot be created: " + ro.path() +
                                        " is not writable"),
                              HasSubstr("DB_PATH " + c.DB_PATH + ": not writable")))
        << joined(r.errors);
}

// Every file and folder under `root` with its content: what the check must
// leave exactly as it found it.
std::map<std::string, std::string> tree_of(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string rel = entry.path().string().substr(root.size());
        tree[rel] = entry.is_directory() ? std::string("<dir>") : read_file(entry.path().string());
    }
    return tree;
}

// Runs the check on dir/line.env.
ProcessResult check(const TempDir& dir, std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), "--check-config");
    flags.push_back(dir.file("line.env"));
    return run_tallygate(flags, dir.path());
}

// Everything switched on that writes somewhere, an existing database and a
// shared-memory folder still to be made.
std::string full_config(const TempDir& dir) {
    return "OUTPUT_DIR=" + dir.file("out") + "\nSHM_DIR=" + dir.file("shm") +
           "\nLIVE_STREAM_ENABLED=true\nLIVE_STREAM_FRAME_PATH=" + dir.file("shm/live.jpg") +
           "\nRECORD_VIDEO=true\nEXPORT_CSV=true\nMETRICS_FILE=" + dir.file("shm/line.prom") +
           "\nMODEL_PATH=" MODEL_FILE "\nSOURCE=" + dir.file("clip.avi") + "\n";
}

TEST(ConfigCheckBinary, AGoodConfigPassesListsItsChecksAndLeavesTheTreeAsItWas) {
    TempDir dir;
    fs::create_directories(dir.file("out"));
    write_database(dir.file("out/tallygate.db"));
    write_clip(dir.file("clip.avi"));
    write_file(dir.file("line.env"), full_config(dir));
    const auto before = tree_of(dir.path());

    const auto r = check(dir, {"--strict"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Still a file a run can read: the checks are comments, and nothing the
    // model loader says reaches standard output.
    const std::regex setting("[A-Z][A-Z0-9_]*=.*");
    std::vector<std::string> checked;
    for (const auto& line : split_lines(r.out)) {
        EXPECT_TRUE(line.rfind("#", 0) == 0 || std::regex_match(line, setting)) << line;
        if (line.rfind("# checked: ", 0) == 0) checked.push_back(line.substr(11));
    }
    const std::string out = dir.file("out"), shm = dir.file("shm");
    EXPECT_THAT(checked, Contains(HasSubstr(std::string("MODEL_PATH ") + MODEL_FILE +
                                            ": readable, loads, input 320x320, 2 classes")));
    EXPECT_THAT(checked,
                Contains("SOURCE " + dir.file("clip.avi") + ": readable, the decoder opens it"));
    EXPECT_THAT(checked, Contains("OUTPUT_DIR, DB_PATH, STATE_FILE, CROSS_CSV, recordings (day "
                                  "folders) folder " +
                                  out + ": writable"));
    EXPECT_THAT(checked, Contains("SHM_DIR, LIVE_STREAM_FRAME_PATH, recordings (pending), "
                                  "METRICS_FILE folder " +
                                  shm + ": will be created (in " + dir.path() + ")"));
    EXPECT_THAT(checked, Contains("DB_PATH " + dir.file("out/tallygate.db") +
                                  ": an SQLite database, writable"));
    // No folder, journal, state file or log made, nothing written.
    EXPECT_EQ(tree_of(dir.path()), before);
}

// What the check finds decides its exit code: an error stops it before the
// settings are printed, a warning is said and the check passes.
TEST(ConfigCheckBinary, ErrorsFailTheCheckAndWarningsAreSaid) {
    struct Case {
        const char* name;
        std::string extra;
        int exit_code;
        std::string says;
    };
    TempDir dir;
    write_clip(dir.file("clip.avi"));
    const std::vector<Case> cases = {
        {"missing source", "SOURCE=" + dir.file("gone.mp4") + "\n", 1,
         "Error: SOURCE " + dir.file("gone.mp4") + ": cannot open video file"},
        {"missing model", "MODEL_PATH=" + dir.file("none.onnx") + "\n", 1,
         "Error: MODEL_PATH " + dir.file("none.onnx") + ": No such file or directory"},
        {"metrics folder not there", "METRICS_FILE=" + dir.file("metrics/line.prom") + "\n", 0,
         "Warning: METRICS_FILE folder " + dir.file("metrics")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        write_file(dir.file("line.env"), full_config(dir) + k.extra);
        const auto before = tree_of(dir.path());
        const auto r = check(dir);
        EXPECT_EQ(r.exit_code, k.exit_code) << r.err;
        EXPECT_THAT(split_lines(r.err), Contains(HasSubstr(k.says))) << r.err;
        if (k.exit_code != 0) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(tree_of(dir.path()), before);
    }
}

// With MQTT_HOST set, the check connects to the broker and says how that
// went; a broker that is away or refuses is a warning, never a failed check:
// the unit's check runs before every start, and a line counts without its
// broker (its batch events wait in the outbox).
TEST(ConfigCheckBinary, TheBrokerIsTriedAndItsFailureSaidWithoutStoppingTheStart) {
    TempDir dir;
    write_clip(dir.file("clip.avi"));
    TestBroker open_broker(free_port());
    ASSERT_TRUE(open_broker.start());
    TestBroker guarded(free_port(), "line1", "right-pass-5");
    ASSERT_TRUE(guarded.start());
    const std::string closed = std::to_string(free_port());
    const std::string open_port = std::to_string(open_broker.port());
    const std::string guarded_port = std::to_string(guarded.port());
    struct Case {
        const char* name;
        std::string extra;
        std::string checked;  // on standard output, after "# checked: "
        std::string warning;  // on standard error
    };
    const std::vector<Case> cases = {
        {"a broker that takes the line", "MQTT_PORT=" + open_port + "\n",
         "MQTT_HOST broker 127.0.0.1:" + open_port + ": connected without a user name", ""},
        {"the line's user", "MQTT_PORT=" + guarded_port + "\nMQTT_USERNAME=line1\nMQTT_PASSWORD=right-pass-5\n",
         "MQTT_HOST broker 127.0.0.1:" + guarded_port + ": connected as line1", ""},
        {"no broker on the port", "MQTT_PORT=" + closed + "\n", "",
         "Warning: MQTT_HOST broker 127.0.0.1:" + closed + ": not reached: Connection refused"},
        {"a wrong password", "MQTT_PORT=" + guarded_port + "\nMQTT_USERNAME=line1\nMQTT_PASSWORD=wrong-pass-5\n",
         "", "Warning: MQTT_HOST broker 127.0.0.1:" + guarded_port + ": refused the connection: "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        write_file(dir.file("line.env"), full_config(dir) + "MQTT_HOST=127.0.0.1\n" + k.extra);
        const auto r = check(dir, {"--strict"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (!k.checked.empty()) {
            EXPECT_THAT(split_lines(r.out), Contains("# checked: " + k.checked)) << r.out;
        }
        if (!k.warning.empty()) {
            EXPECT_THAT(split_lines(r.err), Contains(HasSubstr(k.warning))) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
        EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("pass-5")));
    }
}

}  // namespace
