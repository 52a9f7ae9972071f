// live_instance_running against real processes, and the shutdown signal path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace {

struct InstanceCase {
    const char* name;
    const char* exe_name;           // file name of the copied harmless program
    std::vector<std::string> args;  // "CFG" stands for the written configuration file
    std::optional<std::string> config;
    bool relative_config;  // start the process in the folder and pass the bare file name
    bool expected;
};

// Keeps test listings readable: the case's name instead of its bytes.
void PrintTo(const InstanceCase& c, std::ostream* os) {
    *os << c.name;
}

class LiveInstanceTest : public ::testing::TestWithParam<InstanceCase> {};

// Waits until the kernel shows the child's own argument list, not the one
// it had between fork and exec.
void wait_until_execed(const Process& p, const std::string& exe) {
    for (int i = 0; i < 200; ++i) {
        std::string cmdline = read_file("/proc/" + std::to_string(p.pid()) + "/cmdline");
        if (cmdline.rfind(exe, 0) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "process did not start";
}

TEST_P(LiveInstanceTest, Detects) {
    const auto& c = GetParam();
    ASSERT_FALSE(live_instance_running()) << "another live instance runs on this machine";

    TempDir dir;
    const std::string exe = dir.file(c.exe_name);
    std::filesystem::copy_file(FAKE_INSTANCE_BIN, exe);
    std::string config_arg = dir.file("camera.env");
    if (c.config) write_file(config_arg, *c.config);
    if (c.relative_config) config_arg = "camera.env";

    ProcessOptions opts;
    opts.args = {exe};
    for (const auto& a : c.args) opts.args.push_back(a == "CFG" ? config_arg : a);
    opts.cwd = c.relative_config ? dir.path() : "";
    {
        Process other(opts);
        wait_until_execed(other, exe);
        EXPECT_EQ(live_instance_running(), c.expected);
    }
    EXPECT_FALSE(live_instance_running());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveInstanceTest,
    ::testing::Values(
        InstanceCase{"RtspArgument", "tallygate", {"rtsp://10.0.0.5/stream"}, {}, false, true},
        InstanceCase{"HttpArgumentLater",
                     "tallygate",
                     {"CFG", "--source", "http://10.0.0.5/live"},
                     "SOURCE=/videos/a.mp4\n",
                     false,
                     true},
        InstanceCase{"ConfigWithRtspSource",
                     "tallygate",
                     {"CFG"},
                     "CAMERA_NAME=CC2\nSOURCE=rtsp://10.0.0.5/stream\n",
                     false,
                     true},
        InstanceCase{"LaterSourceLineCounts",
                     "tallygate",
                     {"CFG"},
                     "SOURCE=/videos/a.mp4\nSOURCE=http://10.0.0.5/live\n",
                     false,
                     true},
        // Our own loader reads these as live sources, so the scan does too.
        InstanceCase{
            "QuotedValue", "tallygate", {"CFG"}, "SOURCE=\"rtsp://10.0.0.5/s\"\n", false, true},
        InstanceCase{
            "IndentedKey", "tallygate", {"CFG"}, "   SOURCE = rtsp://10.0.0.5/s\n", false, true},
        InstanceCase{"RelativeConfigPathOfTheOtherProcess",
                     "tallygate",
                     {"CFG"},
                     "SOURCE=rtsp://10.0.0.5/s\n",
                     true,
                     true},
        InstanceCase{"ExportPrefixIsNotTheKey",
                     "tallygate",
                     {"CFG"},
                     "export SOURCE=rtsp://10.0.0.5/s\n",
                     false,
                     false},
        InstanceCase{
            "FileSourceConfig", "tallygate", {"CFG"}, "SOURCE=/videos/a.mp4\n", false, false},
        InstanceCase{
            "HttpsIsNotLive", "tallygate", {"CFG"}, "SOURCE=https://10.0.0.5/s\n", false, false},
        InstanceCase{
            "CommentedSource", "tallygate", {"CFG"}, "#SOURCE=rtsp://10.0.0.5/s\n", false, false},
        InstanceCase{"MissingConfig", "tallygate", {"/nonexistent/camera.env"}, {}, false, false},
        InstanceCase{"OptionInConfigPlace",
                     "tallygate",
                     {"--pause-on-first-frame", "CFG"},
                     "SOURCE=rtsp://10.0.0.5/s\n",
                     false,
                     false},
        InstanceCase{
            "NameWithExtension", "tallygate.bin", {"rtsp://10.0.0.5/stream"}, {}, false, false},
        InstanceCase{
            "OtherProgramName", "tallygate2", {"rtsp://10.0.0.5/stream"}, {}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Captures what the handler writes to standard output.
class StdoutCapture {
  public:
    explicit StdoutCapture(const std::string& path) {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutCapture() {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

  private:
    int saved_;
};

TEST(SignalHandler, EverySignalSetsTheFlagAndPrintsTheLine) {
    TempDir dir;
    install_signal_handlers();
    {
        StdoutCapture capture(dir.file("out"));
        raise(SIGINT);
        raise(SIGTERM);
    }
    EXPECT_TRUE(shutdown_requested.load());
    const std::string line = "\nShutdown requested \xE2\x80\x94 finishing current frame...\n";
    EXPECT_EQ(read_file(dir.file("out")), line + line);
    shutdown_requested.store(false);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
}

TEST(NowStr, LocalTimeWithoutFraction) {
    const std::string s = now_str();
    ASSERT_EQ(s.size(), 19u) << s;
    EXPECT_EQ(s[4], '-');
    EXPECT_EQ(s[10], ' ');
    EXPECT_EQ(s[13], ':');
    EXPECT_EQ(s[16], ':');
}

TEST(IsLiveSource, FirstSevenCharactersDecide) {
    EXPECT_TRUE(is_live_source("rtsp://cam/1"));
    EXPECT_TRUE(is_live_source("http://cam/1"));
    EXPECT_FALSE(is_live_source("https://cam/1"));
    EXPECT_FALSE(is_live_source("RTSP://cam/1"));
    EXPECT_FALSE(is_live_source(" rtsp://cam/1"));
    EXPECT_FALSE(is_live_source(""));
    EXPECT_FALSE(is_live_source("/videos/rtsp://x.mp4"));
}

}  // namespace
