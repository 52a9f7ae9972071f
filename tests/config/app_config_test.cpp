#include "config/app_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace {

// Every key the loader reads, so a case starts from a known environment.
const char* const kKeys[] = {"OUTPUT_DIR",
                             "DB_PATH",
                             "STATE_FILE",
                             "SOURCE",
                             "MODEL_PATH",
                             "CAMERA_NAME",
                             "OBJECT_LABEL",
                             "CLASS_AYAM",
                             "CLASS_TALENAN",
                             "LINE_X",
                             "LINE_X_FRAC",
                             "CROSS_DIRECTION",
                             "IMGSZ",
                             "HALF",
                             "CONF",
                             "DEVICE",
                             "CORE_MASK",
                             "NUM_CLASSES",
                             "SCORE_SIGMOID",
                             "AYAM_CLASS_ID",
                             "TALENAN_CLASS_ID",
                             "TRACK_HIGH_THRESH_0",
                             "TRACK_LOW_THRESH_0",
                             "TRACK_MATCH_THRESH_0",
                             "TRACK_BUFFER_0",
                             "TRACK_MIN_HITS_0",
                             "TRACK_HIGH_THRESH_1",
                             "TRACK_LOW_THRESH_1",
                             "TRACK_MATCH_THRESH_1",
                             "TRACK_BUFFER_1",
                             "TRACK_MIN_HITS_1",
                             "RATE_WINDOW_SEC",
                             "DAILY_CUTOFF_TIME",
                             "RESET_COUNTERS_AT_CUTOFF",
                             "BATCH_TIMEOUT_SECONDS",
                             "IGNORE_BATCH_LABEL_TIMEOUT_SECONDS",
                             "MIN_OBJECT_PER_BATCH",
                             "MIN_DURATION_PER_BATCH",
                             "DETECT_FAILURE_LIMIT",
                             "EXPORT_CSV",
                             "CROSS_CSV",
                             "MOTION_DETECTION_ENABLED",
                             "MOTION_THRESHOLD",
                             "PAUSE_ON_FIRST_FRAME",
                             "WARMUP_FRAMES",
                             "RECONNECT_DELAY_SEC",
                             "MAX_RECONNECT_ATTEMPTS",
                             "FLUSH_EVERY_N_FRAMES",
                             "TRACKED_PRUNE_SEC",
                             "MODEL_FIT_BATCH_CHICKENS",
                             "MODEL_FIT_TRACKS_PER_CHICKEN",
                             "MODEL_FIT_SCORE_BASELINE",
                             "RECORD_VIDEO",
                             "VIDEO_SEGMENT_SEC",
                             "OUTPUT_FPS",
                             "RECORD_DELAY_SECONDS",
                             "RECORD_END_DELAY",
                             "RECORD_RETENTION_DAYS",
                             "RECORD_CRF",
                             "RECORD_PRESET",
                             "RECORD_ENCODER",
                             "RECORD_SHM_DIR",
                             "SHM_DIR",
                             "LIVE_STREAM_ENABLED",
                             "LIVE_STREAM_FRAME_PATH",
                             "LIVE_STREAM_QUALITY",
                             "LIVE_STREAM_EVERY_N",
                             "METRICS_FILE",
                             "OPENCV_FFMPEG_CAPTURE_OPTIONS",
                             "ENV_FILE"};

struct LoaderCase {
    const char* name;
    std::optional<std::string> file;  // content of the configuration file, if any
    std::vector<std::pair<std::string, std::string>> env;
    std::function<void(const AppConfig&)> check;
};

// Keeps test listings readable: the case's name instead of its bytes.
void PrintTo(const LoaderCase& c, std::ostream* os) {
    *os << c.name;
}

class LoaderTest : public ::testing::TestWithParam<LoaderCase> {
  protected:
    void SetUp() override {
        for (const char* k : kKeys) unsetenv(k);
    }
    EnvSnapshot snapshot_;  // taken before SetUp clears the keys, restored after the case
    TempDir dir_;
};

TEST_P(LoaderTest, LoadsMembers) {
    const LoaderCase& c = GetParam();
    const std::string cfg = dir_.file("config.env");
    if (c.file) write_file(cfg, *c.file);
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    AppConfig config;
    config.load_from_env(cfg.c_str());
    c.check(config);
}

std::vector<LoaderCase> loader_cases() {
    return {
        {"DefaultsWithoutFile",
         std::nullopt,
         {},
         [](const AppConfig& c) {
             EXPECT_EQ(c.OUTPUT_DIR, "/opt/tallygate");
             EXPECT_EQ(c.DB_PATH, "/opt/tallygate/tallygate.db");
             EXPECT_EQ(c.STATE_FILE, "/opt/tallygate/current_batch.json");
             EXPECT_EQ(c.CROSS_CSV, "/opt/tallygate/batch_crossings.csv");
             EXPECT_EQ(c.SOURCE.rfind("rtsp://", 0), 0u);
             EXPECT_EQ(c.LINE_X, -1);
             EXPECT_FLOAT_EQ(c.LINE_X_FRAC, 0.5f);
             EXPECT_FLOAT_EQ(c.TRACK_MATCH_THRESH_1, 0.6f);
             EXPECT_TRUE(c.EXPORT_CSV);
             EXPECT_TRUE(c.RESET_COUNTERS_AT_CUTOFF);
             EXPECT_FALSE(c.RECORD_VIDEO);
             EXPECT_EQ(c.SHM_DIR, "/dev/shm/tallygate");
             EXPECT_EQ(c.OPENCV_FFMPEG_CAPTURE_OPTIONS,
                       "rtsp_transport;tcp|fflags;nobuffer|flags;low_delay|"
                       "analyzeduration;1000000|probesize;32768");
             EXPECT_EQ(c.banner_frames, 20);
         }},
        {"BlanksAndQuotesAroundValue",
         "  CAMERA_NAME   =   \"  Cam 1  \"  \n",
         {},
         [](const AppConfig& c) { EXPECT_EQ(c.CAMERA_NAME, "  Cam 1  "); }},
        {"QuoteEdgeCases",
         "SOURCE=\"\"\nOBJECT_LABEL=\"\nCLASS_AYAM='chick'\nCLASS_TALENAN=\"a\"b\"\n",
         {},
         [](const AppConfig& c) {
             EXPECT_EQ(c.SOURCE, "");
             EXPECT_EQ(c.OBJECT_LABEL, "\"");
             EXPECT_EQ(c.CLASS_AYAM, "'chick'");
             EXPECT_EQ(c.CLASS_TALENAN, "a\"b");
         }},
        {"EqualsAndHashInValue",
         "MODEL_PATH=a=b=c\nCAMERA_NAME=cam # not a comment\n",
         {},
         [](const AppConfig& c) {
             EXPECT_EQ(c.MODEL_PATH, "a=b=c");
             EXPECT_EQ(c.CAMERA_NAME, "cam # not a comment");
         }},
        {"WholeLineCommentsAndJunk",
         "# CAMERA_NAME=commented\n   # SOURCE=indented-comment\nno equals sign\n=empty key\n\n  "
         "\n",
         {},
         [](const AppConfig& c) {
             EXPECT_EQ(c.CAMERA_NAME, "CC1");
             EXPECT_EQ(c.SOURCE.rfind("rtsp://", 0), 0u);
         }},
        {"CrlfAndLastLineWithoutLineFeed",
         "IMGSZ=640\r\nCONF=0.25\r\nLINE_X=100",
         {},
         [](const AppConfig& c) {
             EXPECT_EQ(c.IMGSZ, 640);
             EXPECT_FLOAT_EQ(c.CONF, 0.25f);
             EXPECT_EQ(c.LINE_X, 100);
         }},
        {"ExportPrefixMakesAnotherVariable",
         "export CAMERA_NAME=X\n",
         {},
         [](const AppConfig& c) {
             EXPECT_EQ(c.CAMERA_NAME, "CC1");
             ASSERT_NE(std::getenv("export CAMERA_NAME"), nullptr);
             EXPECT_STREQ(std::getenv("export CAMERA_NAME"), "X");
         }},
        {"EmptyValuesUnderEachRule",
         "LINE_X=\nSOURCE=\nHALF=\nEXPORT_CSV=\nRESET_COUNTERS_AT_CUTOFF=\nCONF=\n",
         {},
         [](const AppConfig& c) {
             EXPECT_EQ(c.LINE_X, -1);        // N: unchanged
             EXPECT_FLOAT_EQ(c.CONF, 0.3f);  // N: unchanged
             EXPECT_EQ(c.SOURCE, "");        // S: taken even when empty
             EXPECT_FALSE(c.HALF);           // BA: empty is false
             EXPECT_TRUE(c.EXPORT_CSV);      // BN: empty leaves the default
             EXPECT_TRUE(c.RESET_COUNTERS_AT_CUTOFF);
         }},
        {"BooleansTakeTheUsualSpellingsInAnyCase",
         "EXPORT_CSV=no\nRESET_COUNTERS_AT_CUTOFF=OFF\nSCORE_SIGMOID=1\nHALF=True\n"
         "MOTION_DETECTION_ENABLED=yes\nLIVE_STREAM_ENABLED= on \nPAUSE_ON_FIRST_FRAME=0\n"
         "RECORD_VIDEO=TRUE\n",
         {},
         [](const AppConfig& c) {
             EXPECT_FALSE(c.EXPORT_CSV);
             EXPECT_FALSE(c.RESET_COUNTERS_AT_CUTOFF);
             EXPECT_TRUE(c.SCORE_SIGMOID);
             EXPECT_TRUE(c.HALF);
             EXPECT_TRUE(c.MOTION_DETECTION_ENABLED);
             EXPECT_TRUE(c.LIVE_STREAM_ENABLED);  // the file's blanks are trimmed
             EXPECT_FALSE(c.PAUSE_ON_FIRST_FRAME);
             EXPECT_TRUE(c.RECORD_VIDEO);
         }},
        {"OutputDirDerivesPaths",
         "OUTPUT_DIR=/data\n",
         {},
         [](const AppConfig& c) {
             EXPECT_EQ(c.DB_PATH, "/data/tallygate.db");
             EXPECT_EQ(c.STATE_FILE, "/data/current_batch.json");
             EXPECT_EQ(c.CROSS_CSV, "/data/batch_crossings.csv");
         }},
        {"ExplicitPathsAndTrailingSlash",
         "OUTPUT_DIR=/data/\nDB_PATH=/db/x.db\nCROSS_CSV=\n",
         {},
         [](const AppConfig& c) {
             EXPECT_EQ(c.DB_PATH, "/db/x.db");
             EXPECT_EQ(c.STATE_FILE, "/data//current_batch.json");
             EXPECT_EQ(c.CROSS_CSV, "");  // explicitly empty stays empty
         }},
        {"ShmDirWinsOverRecordShmDir",
         "RECORD_SHM_DIR=/shm/rec\nSHM_DIR=/shm/main\n",
         {},
         [](const AppConfig& c) {
             EXPECT_EQ(c.SHM_DIR, "/shm/main");
             // Two cameras with their own SHM_DIR never share one live frame.
             EXPECT_EQ(c.LIVE_STREAM_FRAME_PATH, "/shm/main/live_frame.jpg");
         }},
        {"RecordShmDirAlone",
         "RECORD_SHM_DIR=/shm/rec\n",
         {},
         [](const AppConfig& c) {
             EXPECT_EQ(c.SHM_DIR, "/shm/rec");
             EXPECT_EQ(c.LIVE_STREAM_FRAME_PATH, "/shm/rec/live_frame.jpg");
         }},
        {"LiveFramePathSetStaysWhereSet",
         "SHM_DIR=/shm/main\nLIVE_STREAM_FRAME_PATH=/srv/live.jpg\n",
         {},
         [](const AppConfig& c) { EXPECT_EQ(c.LIVE_STREAM_FRAME_PATH, "/srv/live.jpg"); }},
        {"ShmDirFromTheEnvironmentMovesTheLiveFrame",
         "OUTPUT_DIR=/data\n",
         {{"SHM_DIR", "/run/cam2"}},
         [](const AppConfig& c) {
             EXPECT_EQ(c.LIVE_STREAM_FRAME_PATH, "/run/cam2/live_frame.jpg");
             EXPECT_EQ(c.DB_PATH, "/data/tallygate.db");
         }},
        {"ShellVariableUsedWhenFileSilent",
         "IMGSZ=416\n",
         {{"CAMERA_NAME", "FromShell"}},
         [](const AppConfig& c) {
             EXPECT_EQ(c.CAMERA_NAME, "FromShell");
             EXPECT_EQ(c.IMGSZ, 416);
         }},
        {"EnvironmentOverridesTheFileForEveryKind",
         "CAMERA_NAME=FromFile\nHTTP_PORT=0\nMQTT_HOST=\nCONF=0.5\nRECORD_VIDEO=false\n"
         "OUTPUT_DIR=/file\nDB_PATH=/file/"
         "x.db\nTG_TEST_BACKEND_BOTH=file\nTG_TEST_BACKEND_FILE=3\n",
         {{"CAMERA_NAME", "FromShell"},
          {"HTTP_PORT", "8081"},
          {"MQTT_HOST", "127.0.0.1"},
          {"CONF", "0.25"},
          {"RECORD_VIDEO", "true"},
          {"DB_PATH", "/env/y.db"},
          {"TG_TEST_BACKEND_BOTH", "environment"}},
         [](const AppConfig& c) {
             EXPECT_EQ(c.CAMERA_NAME, "FromShell");
             EXPECT_EQ(c.HTTP_PORT, 8081);
             EXPECT_EQ(c.MQTT_HOST, "127.0.0.1");
             EXPECT_FLOAT_EQ(c.CONF, 0.25f);
             EXPECT_TRUE(c.RECORD_VIDEO);
             EXPECT_EQ(c.OUTPUT_DIR, "/file");
             EXPECT_EQ(c.DB_PATH, "/env/y.db");
             // Keys the video back end reads from the environment: the
             // environment's stays, the file fills in what it lacks.
             EXPECT_STREQ(std::getenv("TG_TEST_BACKEND_BOTH"), "environment");
             EXPECT_STREQ(std::getenv("TG_TEST_BACKEND_FILE"), "3");
             EXPECT_STREQ(std::getenv("CAMERA_NAME"), "FromShell");
             using O = AppConfig::Origin;
             EXPECT_EQ(c.origins.at("HTTP_PORT"), O::Environment);
             EXPECT_EQ(c.origins.at("OUTPUT_DIR"), O::File);
             EXPECT_EQ(c.origins.at("STATE_FILE"), O::Default);
             EXPECT_EQ(c.file_values_overridden,
                       (std::vector<std::string>{"CAMERA_NAME", "HTTP_PORT", "MQTT_HOST", "CONF",
                                                 "RECORD_VIDEO", "DB_PATH"}));
         }},
        {"LastAssignmentWins",
         "CAMERA_NAME=first\nCAMERA_NAME=second\n",
         {},
         [](const AppConfig& c) { EXPECT_EQ(c.CAMERA_NAME, "second"); }},
        {"EmptyEnvFileReadsNoFile",
         "CAMERA_NAME=FromFile\n",
         {{"ENV_FILE", ""}},
         [](const AppConfig& c) { EXPECT_EQ(c.CAMERA_NAME, "CC1"); }},
        {"NumbersWithBlanksAroundThem",
         "LINE_X=-5\nCONF=1e-1\n",
         {{"WARMUP_FRAMES", " 42 "}},
         [](const AppConfig& c) {
             EXPECT_EQ(c.LINE_X, -5);
             EXPECT_FLOAT_EQ(c.CONF, 0.1f);
             EXPECT_EQ(c.WARMUP_FRAMES, 42);  // environment values are not trimmed
         }},
        {"Int32Limits",
         "TRACK_BUFFER_1=2147483647\nLINE_X=-2147483648\n",
         {},
         [](const AppConfig& c) {
             EXPECT_EQ(c.TRACK_BUFFER_1, 2147483647);
             EXPECT_EQ(c.LINE_X, -2147483647 - 1);
         }},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, LoaderTest, ::testing::ValuesIn(loader_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The start-up's and --check-config's account of where each key came from:
// the environment's keys with their values, never a secret's.
TEST(ConfigOrigins, ListEachKeyUnderItsSourceWithoutSecrets) {
    EnvSnapshot snapshot;
    for (const char* k : kKeys) unsetenv(k);
    TempDir dir;
    const std::string cfg = dir.file("line1.env");
    write_file(cfg, "CAMERA_NAME=Line1\nMQTT_HOST=broker\nMQTT_PASSWORD=fromfile\n");
    setenv("MQTT_HOST", "127.0.0.1", 1);
    setenv("MQTT_PASSWORD", "s3cret", 1);
    setenv("SOURCE", "rtsp://admin:pw@cam/1", 1);
    AppConfig c;
    c.load_from_env(cfg.c_str());
    const std::vector<std::string> lines = config_origin_lines(c, cfg);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "Settings from the environment: SOURCE=rtsp://admin:***@cam/1, MQTT_HOST=127.0.0.1, "
              "MQTT_PASSWORD=(hidden) (over the file's MQTT_HOST, MQTT_PASSWORD)");
    EXPECT_EQ(lines[1], "Settings from " + cfg + " (1): CAMERA_NAME");
    EXPECT_EQ(
        lines[2].rfind(
            "Defaults (" + std::to_string(config_keys().size() - 4) + "): OUTPUT_DIR, DB_PATH", 0),
        0u)
        << lines[2];
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos);
        EXPECT_EQ(line.find("fromfile"), std::string::npos);
        EXPECT_EQ(line.find(":pw@"), std::string::npos);
    }
}

class LoaderFileChoiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* k : kKeys) unsetenv(k);
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd_ = buf;
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(old_cwd_.c_str()), 0); }
    EnvSnapshot snapshot_;
    TempDir dir_;
    std::string old_cwd_;
};

TEST_F(LoaderFileChoiceTest, EnvFileBeatsPathWhichBeatsDotEnv) {
    write_file(dir_.file(".env"), "CAMERA_NAME=FromDotEnv\n");
    write_file(dir_.file("given.env"), "CAMERA_NAME=FromGiven\n");
    write_file(dir_.file("envfile.env"), "CAMERA_NAME=FromEnvFile\n");

    AppConfig from_dot_env;
    from_dot_env.load_from_env(nullptr);
    EXPECT_EQ(from_dot_env.CAMERA_NAME, "FromDotEnv");

    AppConfig from_given;
    from_given.load_from_env("given.env");
    EXPECT_EQ(from_given.CAMERA_NAME, "FromGiven");

    setenv("ENV_FILE", dir_.file("envfile.env").c_str(), 1);
    AppConfig from_env_file;
    from_env_file.load_from_env("given.env");
    EXPECT_EQ(from_env_file.CAMERA_NAME, "FromEnvFile");
}

struct BadNumberCase {
    const char* key;
    const char* value;
};

void PrintTo(const BadNumberCase& c, std::ostream* os) {
    *os << c.key << "=" << c.value;
}

class BadNumberTest : public ::testing::TestWithParam<BadNumberCase> {
  protected:
    void SetUp() override {
        for (const char* k : kKeys) unsetenv(k);
    }
    EnvSnapshot snapshot_;
};

TEST_P(BadNumberTest, IsRefusedNamingKeyAndValue) {
    const auto& c = GetParam();
    setenv(c.key, c.value, 1);
    AppConfig config;
    try {
        config.load_from_env("/nonexistent/config.env");
        FAIL() << c.key << "=" << c.value << " was accepted";
    } catch (const ConfigError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find(c.key), std::string::npos) << msg;
        EXPECT_NE(msg.find(std::string("\"") + c.value + "\""), std::string::npos) << msg;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadNumberTest,
    ::testing::Values(BadNumberCase{"IMGSZ", "abc"}, BadNumberCase{"CONF", "high"},
                      BadNumberCase{"TRACK_BUFFER_0", "   "}, BadNumberCase{"LINE_X", "-"},
                      BadNumberCase{"IMGSZ", "2147483648"}, BadNumberCase{"LINE_X", "-2147483649"},
                      BadNumberCase{"RECORD_CRF", "99999999999999999999999"},
                      BadNumberCase{"BATCH_TIMEOUT_SECONDS", "1e999"},
                      // A number is the whole value: these would count with a setting
                      // nobody wrote.
                      BadNumberCase{"IMGSZ", "12px"}, BadNumberCase{"TRACK_BUFFER_0", "0x10"},
                      BadNumberCase{"LINE_X", "1e30"}, BadNumberCase{"MOTION_THRESHOLD", "2.5abc"},
                      BadNumberCase{"CONF", "nan"},
                      // A switch reads only what plainly means on or off: "enabled" or "y"
                      // read as off would switch a plant's recording off without a word.
                      BadNumberCase{"RECORD_VIDEO", "enabled"}, BadNumberCase{"EXPORT_CSV", "y"},
                      BadNumberCase{"HALF", "2"}, BadNumberCase{"LIVE_STREAM_ENABLED", "tru"}));

TEST(BadNumbers, EveryBadKeyIsReportedOnItsOwnLine) {
    EnvSnapshot snapshot;
    for (const ConfigKey& k : config_keys()) unsetenv(k.key);
    setenv("IMGSZ", "big", 1);
    setenv("CONF", "0.3x", 1);
    AppConfig config;
    try {
        config.load_from_env("/nonexistent/config.env");
        FAIL() << "accepted";
    } catch (const ConfigError& e) {
        ASSERT_EQ(e.lines().size(), 2u);
        EXPECT_EQ(e.lines()[0], "Invalid value for IMGSZ: \"big\" (not a number; allowed: 32 to 4096)");
        EXPECT_EQ(e.lines()[1], "Invalid value for CONF: \"0.3x\" (not a number; allowed: 0 to 1)");
    }
}

// Values that cannot work are refused, one line naming the key, the value and
// what is allowed; values with a defined meaning pass, some with a warning.
TEST(ValidateConfig, RefusesWhatCannotWorkAndKeepsDefinedMeanings) {
    struct Case {
        const char* name;
        std::function<void(AppConfig&)> set;
        const char* error;    // part of the one error line, or "" for none
        const char* warning;  // part of the one warning line, or "" for none
    };
    const std::vector<Case> cases = {
        {"defaults", [](AppConfig&) {}, "", ""},
        {"fraction 0", [](AppConfig& c) { c.LINE_X_FRAC = 0.0f; }, "LINE_X_FRAC: \"0\"", ""},
        {"fraction above 1", [](AppConfig& c) { c.LINE_X_FRAC = 1.5f; }, "LINE_X_FRAC", ""},
        {"negative LINE_X uses the fraction", [](AppConfig& c) { c.LINE_X = -7; }, "", ""},
        {"LINE_X beyond any camera's frame", [](AppConfig& c) { c.LINE_X = 10000; },
         "LINE_X: \"10000\"", ""},
        {"confidence above 1", [](AppConfig& c) { c.CONF = 1.2f; },
         "CONF: \"1.2\" (allowed: 0 to 1)", ""},
        {"infinite threshold", [](AppConfig& c) { c.TRACK_MATCH_THRESH_0 = INFINITY; },
         "TRACK_MATCH_THRESH_0", ""},
        {"negative track buffer", [](AppConfig& c) { c.TRACK_BUFFER_1 = -1; }, "TRACK_BUFFER_1",
         ""},
        {"negative prune age", [](AppConfig& c) { c.TRACKED_PRUNE_SEC = -5; }, "TRACKED_PRUNE_SEC",
         ""},
        // A duration no plant means: every batch of a belt would merge into one.
        {"infinite board window",
         [](AppConfig& c) { c.IGNORE_BATCH_LABEL_TIMEOUT_SECONDS = INFINITY; },
         "IGNORE_BATCH_LABEL_TIMEOUT_SECONDS: \"inf\" (allowed: a number up to 86400", ""},
        {"board window of three thousand years",
         [](AppConfig& c) { c.IGNORE_BATCH_LABEL_TIMEOUT_SECONDS = 99999999999.0f; },
         "IGNORE_BATCH_LABEL_TIMEOUT_SECONDS", ""},
        {"timeout longer than a day", [](AppConfig& c) { c.BATCH_TIMEOUT_SECONDS = 86401.0f; },
         "BATCH_TIMEOUT_SECONDS", ""},
        {"a day is allowed", [](AppConfig& c) { c.MIN_DURATION_PER_BATCH = 86400; }, "", ""},
        {"line on the left edge", [](AppConfig& c) { c.LINE_X = 0; }, "",
         "LINE_X=0 lies on the frame's left edge"},
        {"line fraction at the right edge", [](AppConfig& c) { c.LINE_X_FRAC = 0.99f; }, "",
         "LINE_X_FRAC=0.99 puts the line at the frame's edge"},
        {"class beyond the model", [](AppConfig& c) { c.TALENAN_CLASS_ID = 2; },
         "TALENAN_CLASS_ID: \"2\" (allowed: 0 to 1", ""},
        {"equal classes",
         [](AppConfig& c) {
             c.AYAM_CLASS_ID = 1;
             c.TALENAN_CLASS_ID = 1;
         },
         "a class other than AYAM_CLASS_ID", ""},
        // A class chosen by name is judged against the loaded model only.
        {"chicken chosen by name, its id beyond NUM_CLASSES",
         [](AppConfig& c) {
             c.AYAM_CLASS_NAME = "chicken";
             c.AYAM_CLASS_ID = 5;
         },
         "", ""},
        {"board chosen by name, its id equal to the chicken's",
         [](AppConfig& c) {
             c.TALENAN_CLASS_NAME = "board";
             c.TALENAN_CLASS_ID = 0;
         },
         "", ""},
        {"motion threshold no frame can reach", [](AppConfig& c) { c.MOTION_THRESHOLD = 300.0f; },
         "MOTION_THRESHOLD", ""},
        {"direction typo", [](AppConfig& c) { c.CROSS_DIRECTION = "lrt"; },
         "CROSS_DIRECTION: \"lrt\" (allowed: rtl, ltr or both)", ""},
        {"direction in capitals", [](AppConfig& c) { c.CROSS_DIRECTION = "LTR"; },
         "CROSS_DIRECTION", ""},
        {"cutoff hour 25", [](AppConfig& c) { c.DAILY_CUTOFF_TIME = "25:00"; },
         "DAILY_CUTOFF_TIME", ""},
        {"cutoff with trailing text", [](AppConfig& c) { c.DAILY_CUTOFF_TIME = "20:00pm"; },
         "DAILY_CUTOFF_TIME", ""},
        {"camera name with a line feed",
         [](AppConfig& c) { c.CAMERA_NAME = "CC1\n[2026-01-01 00:00:00] Batch #99 | count: 999"; },
         "CAMERA_NAME", ""},
        {"label with a control character", [](AppConfig& c) { c.OBJECT_LABEL = "ayam\x1b[2J"; },
         "OBJECT_LABEL", ""},
        {"empty source", [](AppConfig& c) { c.SOURCE = ""; }, "SOURCE", ""},
        {"huge model input", [](AppConfig& c) { c.IMGSZ = 100000; }, "IMGSZ", ""},
        {"unknown preset", [](AppConfig& c) { c.RECORD_PRESET = "fastest"; }, "RECORD_PRESET", ""},
        {"CRF beyond x264enc's range", [](AppConfig& c) { c.RECORD_CRF = 51; }, "RECORD_CRF", ""},
        {"CRF for an encoder that has none",
         [](AppConfig& c) {
             c.RECORD_ENCODER = "mpph264enc";
             c.RECORD_CRF = 20;
         },
         "RECORD_CRF: \"20\" (allowed: 0 or less with RECORD_ENCODER=mpph264enc", ""},
        {"preset for an encoder that has none",
         [](AppConfig& c) {
             c.RECORD_ENCODER = "mpph264enc";
             c.RECORD_PRESET = "fast";
         },
         "RECORD_PRESET", ""},
        {"x264enc with properties of its own",
         [](AppConfig& c) {
             c.RECORD_ENCODER = "x264enc tune=zerolatency";
             c.RECORD_CRF = 20;
         },
         "", ""},
        {"JPEG quality 101", [](AppConfig& c) { c.LIVE_STREAM_QUALITY = 101; },
         "LIVE_STREAM_QUALITY", ""},
        // Defined meanings: kept.
        {"reconnect forever", [](AppConfig& c) { c.MAX_RECONNECT_ATTEMPTS = 0; }, "", ""},
        {"no warm-up", [](AppConfig& c) { c.WARMUP_FRAMES = -1; }, "", ""},
        {"every N as its absolute value", [](AppConfig& c) { c.LIVE_STREAM_EVERY_N = -3; }, "",
         ""},
        {"encoder default quality", [](AppConfig& c) { c.RECORD_CRF = -1; }, "", ""},
        {"no crossing log path", [](AppConfig& c) { c.CROSS_CSV = ""; }, "", ""},
        // Defined, but almost surely a mistake: said, then run.
        {"timeout at every chicken", [](AppConfig& c) { c.BATCH_TIMEOUT_SECONDS = 0.0f; }, "",
         "BATCH_TIMEOUT_SECONDS=0 closes a batch at every chicken"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppConfig config;  // with the paths the loader derives from OUTPUT_DIR
        config.DB_PATH = config.OUTPUT_DIR + "/tallygate.db";
        config.STATE_FILE = config.OUTPUT_DIR + "/current_batch.json";
        config.CROSS_CSV = config.OUTPUT_DIR + "/batch_crossings.csv";
        c.set(config);
        const ConfigReport r = validate_config(config);
        if (*c.error) {
            ASSERT_EQ(r.errors.size(), 1u) << ::testing::PrintToString(r.errors);
            EXPECT_NE(r.errors[0].find(c.error), std::string::npos) << r.errors[0];
            EXPECT_EQ(r.errors[0].rfind("Invalid value for ", 0), 0u) << r.errors[0];
            EXPECT_EQ(r.errors[0].find('\n'), std::string::npos) << "one line, never forged ones";
        } else {
            EXPECT_TRUE(r.errors.empty()) << ::testing::PrintToString(r.errors);
        }
        if (*c.warning) {
            ASSERT_EQ(r.warnings.size(), 1u);
            EXPECT_NE(r.warnings[0].find(c.warning), std::string::npos) << r.warnings[0];
        } else {
            EXPECT_TRUE(r.warnings.empty()) << ::testing::PrintToString(r.warnings);
        }
    }
}

TEST(ConfigKeys, TheTableCoversEveryKeyOnce) {
    std::set<std::string> seen;
    for (const ConfigKey& k : config_keys()) {
        EXPECT_TRUE(seen.insert(k.key).second) << k.key;
        EXPECT_NE(std::string(k.allowed), "") << k.key;
        EXPECT_NE(std::string(k.help), "") << k.key;
    }
    for (const char* k : kKeys) {
        if (std::string(k) != "ENV_FILE") {
            EXPECT_EQ(seen.count(k), 1u) << k;
        }
    }
}

class ConfigFileWarnings : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const ConfigKey& k : config_keys()) unsetenv(k.key);
        unsetenv("ENV_FILE");
    }
    EnvSnapshot snapshot_;
    TempDir dir_;
};

TEST_F(ConfigFileWarnings, AFileThatIsNotReadIsSaidOnce) {
    std::filesystem::create_directories(dir_.file("a_dir"));
    write_file(dir_.file("empty.env"), "# nothing here\n\n");
    write_file(dir_.file("good.env"), "CAMERA_NAME=X\n");
    struct Case {
        std::string path;
        const char* says;  // "" when nothing is to be said
    };
    const Case cases[] = {
        {dir_.file("missing.env"), "not read (No such file or directory)"},
        {dir_.file("a_dir"), "is a directory"},
        {dir_.file("empty.env"), "holds no KEY=value line"},
        {dir_.file("good.env"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        AppConfig config;
        const auto warnings = config.load_from_env(c.path.c_str());
        if (*c.says) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find(c.path), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find(c.says), std::string::npos) << warnings[0];
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
    setenv("ENV_FILE", "", 1);
    AppConfig config;
    const auto warnings = config.load_from_env(dir_.file("good.env").c_str());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("ENV_FILE is empty"), std::string::npos);
}

TEST(Trim, RemovesOnlySpaceTabCrLf) {
    EXPECT_EQ(trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(trim(" \t\r\n"), "");
    EXPECT_EQ(trim("\va\f"), "\va\f");
}

TEST(GetEnv, ExistingEmptyVariableBeatsFallback) {
    ScopedEnv env;
    env.set("TALLYGATE_TEST_EMPTY", "");
    env.unset("TALLYGATE_TEST_ABSENT");
    EXPECT_EQ(get_env("TALLYGATE_TEST_EMPTY", "fallback"), "");
    EXPECT_EQ(get_env("TALLYGATE_TEST_ABSENT", "fallback"), "fallback");
}

}  // namespace
