// The service as a plant runs it: the configuration check, the shipped
// example configuration, and the supervisor's notifications.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

namespace {

using ::testing::HasSubstr;

const std::string kExample = std::string(TALLYGATE_SOURCE_DIR) + "/packaging/tallygate.env.example";

ProcessResult tallygate(const std::vector<std::string>& args, const std::string& cwd) {
    ProcessOptions opts;
    opts.args = {TALLYGATE_BIN};
    opts.args.insert(opts.args.end(), args.begin(), args.end());
    opts.env_unset = {"ENV_FILE", "NOTIFY_SOCKET"};
    opts.cwd = cwd;
    return run_process(opts, std::chrono::seconds(30));
}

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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        write_file(dir.file("line.env"), "OUTPUT_DIR=" + dir.file("out") +
                                             "\nSHM_DIR=" + dir.file("shm") + "\n" + c.line + "\n");
        const auto r = tallygate({"--check-config", dir.file("line.env")}, dir.path());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, std::string("Error: ") + c.says +
                             r.err.substr(std::min(r.err.size(), 7 + std::string(c.says).size())))
            << r.err;
        EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(file_exists(dir.file("out")));
        EXPECT_FALSE(file_exists(dir.file("shm")));
    }
}

TEST(CheckConfig, ReportsEveryBadKeyAndAFileNotRead) {
    TempDir dir;
    write_file(dir.file("bad.env"), "CONF=2\nCROSS_DIRECTION=RTL\nRECORD_PRESET=fastest\n");
    const auto bad = tallygate({"--check-config", dir.file("bad.env")}, dir.path());
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(split_lines(bad.err).size(), 3u) << bad.err;
    for (const char* key : {"CONF", "CROSS_DIRECTION", "RECORD_PRESET"})
        EXPECT_THAT(bad.err, HasSubstr(std::string("Invalid value for ") + key + ":"));

    // A run goes on without its file; a check of a file that is not there
    // must not pass.
    const auto missing = tallygate({"--check-config", dir.file("missing.env")}, dir.path());
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_THAT(missing.err, HasSubstr("Error: configuration file " + dir.file("missing.env")));
    const auto no_file = tallygate({"--check-config"}, dir.path());
    EXPECT_EQ(no_file.exit_code, 1);
    EXPECT_EQ(no_file.err, "Error: --check-config requires a configuration file\n");
}

// The effective settings are what a run would use: the file, the paths
// derived from OUTPUT_DIR, and the defaults.
TEST(CheckConfig, PrintsTheEffectiveSettings) {
    TempDir dir;
    write_file(
        dir.file("good.env"),
        "OUTPUT_DIR=/data/line1\nCONF=0.25\nCROSS_DIRECTION=both\nRECORD_SHM_DIR=/dev/shm/a\n");
    const auto r = tallygate({"--check-config", dir.file("good.env")}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = split_lines(r.out);
    for (const char* want :
         {"OUTPUT_DIR=/data/line1", "DB_PATH=/data/line1/tallygate.db",
          "STATE_FILE=/data/line1/current_batch.json", "CONF=0.25", "CROSS_DIRECTION=both",
          "SHM_DIR=/dev/shm/a", "IMGSZ=320", "EXPORT_CSV=true", "RECORD_VIDEO=false"})
        EXPECT_THAT(lines, ::testing::Contains(want));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("RECORD_SHM_DIR="))) << "one setting, shown once";
}

// One source of truth: the committed example is what the binary prints from
// its table of keys, and it passes the check.
TEST(ExampleConfig, CommittedFileIsTheGeneratedOneAndPassesTheCheck) {
    TempDir dir;
    const auto printed = tallygate({"--print-example-config"}, dir.path());
    ASSERT_EQ(printed.exit_code, 0);
    EXPECT_EQ(read_file(kExample), printed.out)
        << "regenerate: tallygate --print-example-config > packaging/tallygate.env.example";
    const auto checked = tallygate({"--check-config", kExample}, dir.path());
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_EQ(checked.err, "");
}

}  // namespace
