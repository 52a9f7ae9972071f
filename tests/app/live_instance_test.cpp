// live_instance_running over a process table of the test's own (no real
// process of the machine can change the answer), and the shutdown signal path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "config/app_config.hpp"
#include "temp_dir.hpp"

namespace {

// Stands in for an empty our_state. It has to equal the state path that an instance naming neither
// OUTPUT_DIR nor STATE_FILE ends up with, or the cases that leave our_state empty would no longer
// detect anything.
const std::string kDefaultState = "/opt/tallygate/current_batch.json";

// One row of the table: the other process as the scan will find it, and the state file of the run
// that asks. Without a config no file is written, which is how a process started with a bare URL
// or a missing file is described.
struct InstanceCase {
    const char* name;
    const char* exe_name;           // the other process's program name
    std::vector<std::string> args;  // "CFG" stands for the written configuration file
    std::optional<std::string> config;
    bool relative_config;  // the bare file name, relative to the other's working directory
    std::vector<std::string> environ;  // the other's environment
    std::string our_state;             // the state file of the run that asks
    bool expected;
};

// Keeps test listings readable: the case's name instead of its bytes.
void PrintTo(const InstanceCase& c, std::ostream* os) {
    *os << c.name;
}

// Holds no state of its own: each case builds its process table in a fresh temporary directory
// inside the test body.
class LiveInstanceTest : public ::testing::TestWithParam<InstanceCase> {};

// One process under a fake /proc: its argument list, working directory and
// environment, as the kernel shows them.
void add_process(const std::string& root, int pid, const std::vector<std::string>& args,
                 const std::string& cwd, const std::vector<std::string>& environ) {
    const std::string dir = root + "/" + std::to_string(pid);
    std::filesystem::create_directories(dir);
    std::string cmdline, env;
    // Each entry ends in a NUL byte, as in the kernel's own files. It is appended as a char
    // because the literal "\0" would count as an empty string and add nothing.
    for (const auto& a : args) cmdline += a + '\0';
    for (const auto& e : environ) env += e + '\0';
    write_file(dir + "/cmdline", cmdline);
    write_file(dir + "/environ", env);
    // The scan can resolve a relative configuration path only through this link, since the name is
    // relative to the other process and not to the one that asks.
    std::filesystem::create_directory_symlink(cwd, dir + "/cwd");
}

TEST_P(LiveInstanceTest, Detects) {
    const auto& c = GetParam();
    TempDir dir;
    const std::string root = dir.file("proc");
    std::filesystem::create_directories(root);
    const std::string our_state = c.our_state.empty() ? kDefaultState : c.our_state;
    // Only non-numeric entries, and our own kind of process elsewhere in the table.
    std::filesystem::create_directories(root + "/self");
    // A live URL among the arguments is not enough: this process runs another program, so it must
    // not count.
    add_process(root, 7, {"/usr/bin/sleep", "rtsp://10.0.0.9/x"}, dir.path(), {});
    // Asked before the case's own process exists, so that a later true can only come from process
    // 4242.
    EXPECT_FALSE(live_instance_running(our_state, root));

    std::string config_arg = dir.file("camera.env");
    if (c.config) write_file(config_arg, *c.config);
    // The file was already written under its full path. Only the argument is shortened, and it
    // resolves because the process's cwd link points at the same directory.
    if (c.relative_config) config_arg = "camera.env";
    std::vector<std::string> args = {"/usr/local/bin/" + std::string(c.exe_name)};
    for (const auto& a : c.args) args.push_back(a == "CFG" ? config_arg : a);
    add_process(root, 4242, args, dir.path(), c.environ);
    EXPECT_EQ(live_instance_running(our_state, root), c.expected);
}

// Each row varies one thing: where the source is named, how its line is written, which state file
// results, or what the program is called. In the state file rows OUTPUT_DIR=/srv/cam2 leads to
// /srv/cam2/current_batch.json, and /srv/./s.json must match /srv/s.json although the text
// differs. The row names become part of the test names, so they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LiveInstanceTest,
    ::testing::Values(
        InstanceCase{"RtspArgument", "tallygate", {"rtsp://10.0.0.5/stream"}, {}, false, {}, "",
                     true},
        InstanceCase{"HttpArgumentLater",
                     "tallygate",
                     {"CFG", "--source", "http://10.0.0.5/live"},
                     "SOURCE=/videos/a.mp4\n",
                     false,
                     {},
                     "",
                     true},
        InstanceCase{"ConfigWithRtspSource",
                     "tallygate",
                     {"CFG"},
                     "CAMERA_NAME=CC2\nSOURCE=rtsp://10.0.0.5/stream\n",
                     false,
                     {},
                     "",
                     true},
        InstanceCase{"LaterSourceLineCounts",
                     "tallygate",
                     {"CFG"},
                     "SOURCE=/videos/a.mp4\nSOURCE=http://10.0.0.5/live\n",
                     false,
                     {},
                     "",
                     true},
        // Our own loader reads these as live sources, so the scan does too.
        InstanceCase{"QuotedValue", "tallygate", {"CFG"}, "SOURCE=\"rtsp://10.0.0.5/s\"\n", false,
                     {}, "", true},
        InstanceCase{"IndentedKey", "tallygate", {"CFG"}, "   SOURCE = rtsp://10.0.0.5/s\n", false,
                     {}, "", true},
        InstanceCase{"RelativeConfigPathOfTheOtherProcess", "tallygate", {"CFG"},
                     "SOURCE=rtsp://10.0.0.5/s\n", true, {}, "", true},
        InstanceCase{"SourceFromItsEnvironment", "tallygate", {"CFG"}, "CAMERA_NAME=CC2\n", false,
                     {"SOURCE=rtsp://10.0.0.5/s"}, "", true},
        // Only an instance on our state file matters.
        InstanceCase{"SameStateFileThroughOutputDir", "tallygate", {"CFG"},
                     "SOURCE=rtsp://10.0.0.5/s\nOUTPUT_DIR=/srv/cam2\n", false, {},
                     "/srv/cam2/current_batch.json", true},
        InstanceCase{"SameStateFileFromItsEnvironment", "tallygate", {"CFG"},
                     "SOURCE=rtsp://10.0.0.5/s\n", false, {"STATE_FILE=/srv/s.json"},
                     "/srv/./s.json", true},
        InstanceCase{"AnotherStateFile", "tallygate", {"CFG"},
                     "SOURCE=rtsp://10.0.0.5/s\nOUTPUT_DIR=/srv/cam2\n", false, {},
                     "/srv/cam1/current_batch.json", false},
        InstanceCase{"ExportPrefixIsNotTheKey", "tallygate", {"CFG"},
                     "export SOURCE=rtsp://10.0.0.5/s\n", false, {}, "", false},
        InstanceCase{"FileSourceConfig", "tallygate", {"CFG"}, "SOURCE=/videos/a.mp4\n", false,
                     {}, "", false},
        InstanceCase{"HttpsIsLive", "tallygate", {"CFG"}, "SOURCE=HTTPS://10.0.0.5/s\n", false,
                     {}, "", true},
        InstanceCase{"CommentedSource", "tallygate", {"CFG"}, "#SOURCE=rtsp://10.0.0.5/s\n", false,
                     {}, "", false},
        InstanceCase{"MissingConfig", "tallygate", {"/nonexistent/camera.env"}, {}, false, {}, "",
                     false},
        InstanceCase{"OptionInConfigPlace", "tallygate", {"--pause-on-first-frame", "CFG"},
                     "SOURCE=rtsp://10.0.0.5/s\n", false, {}, "", false},
        InstanceCase{"NameWithExtension", "tallygate.bin", {"rtsp://10.0.0.5/stream"}, {}, false,
                     {}, "", false},
        InstanceCase{"OtherProgramName", "tallygate2", {"rtsp://10.0.0.5/stream"}, {}, false, {},
                     "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Captures what the handler writes to standard output.
class StdoutCapture {
  public:
    // Works on the file descriptor and not on a stream, so output written directly with write() is
    // caught too. The flush comes first, or text still buffered from earlier would end up in the
    // file.
    explicit StdoutCapture(const std::string& path) {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Afterwards descriptor 1 refers to the file by itself, so the descriptor from open() can
        // be closed at once.
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutCapture() {
        // Flushed before the descriptor is put back, so that buffered text from the captured
        // stretch goes to the file and not to the real output.
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

  private:
    // A duplicate of the original standard output, owned by this object and closed once the
    // original is back in place.
    int saved_;
};

TEST(SignalHandler, EverySignalSetsTheFlagAndPrintsTheLine) {
    TempDir dir;
    install_signal_handlers();
    {
        // The inner scope ends the capture before the checks, so their messages reach the real
        // output and the file is complete when it is read.
        StdoutCapture capture(dir.file("out"));
        // raise() returns only after the handler has run in this thread, so no waiting is needed.
        // The flag is already set when the second signal arrives, and the line is still printed
        // again.
        raise(SIGINT);
        raise(SIGTERM);
    }
    EXPECT_TRUE(shutdown_requested.load());
    const std::string line = "\nShutdown requested \xE2\x80\x94 finishing current frame...\n";
    EXPECT_EQ(read_file(dir.file("out")), line + line);
    // The flag and the handlers belong to the whole process, so both are put back for the tests
    // that run after this one.
    shutdown_requested.store(false);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
}

TEST(NowStr, LocalTimeWithoutFraction) {
    const std::string s = now_str();
    // The length of "2026-01-01 08:00:00". It is an ASSERT because the checks below index into the
    // string.
    ASSERT_EQ(s.size(), 19u) << s;
    EXPECT_EQ(s[4], '-');
    EXPECT_EQ(s[10], ' ');
    EXPECT_EQ(s[13], ':');
    EXPECT_EQ(s[16], ':');
}

TEST(IsLiveSource, NetworkSchemesInAnyCase) {
    for (const char* live : {"rtsp://cam/1", "http://cam/1", "https://cam/1", "RTSP://cam/1",
                             "rtsps://cam/1", "Rtmp://cam/live", "udp://239.0.0.1:5000",
                             "srt://cam:9000"})
        EXPECT_TRUE(is_live_source(live)) << live;
    for (const char* file : {" rtsp://cam/1", "", "/videos/rtsp://x.mp4", "file:///v/a.mp4",
                             "clip.mp4", "://x", "C:/videos/a.mp4"})
        EXPECT_FALSE(is_live_source(file)) << file;
}

}  // namespace
