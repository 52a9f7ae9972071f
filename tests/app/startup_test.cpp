// Start-up through the real binary: command line, banner, directories,
// leftover control files and the state-file decision.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Used with regex_match, so it has to cover the whole line. The branch may be empty and the tag
// may be absent, but the commit is exactly eight lowercase hex digits.
const std::regex kVersionLine(
    R"(Version: [0-9a-f]{8} \| branch: \S* \| built: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| rknn: (cpu|vendor)( \| tag: \S+)?)");

// A tiny real video (two 64x64 frames), made once: a run checks that its file
// source opens before it creates anything.
const std::string& tiny_video() {
    // Declared before the path so that it exists when the lambda asks it for a file name, and
    // static so that the video stays available to every Sandbox made later.
    static TempDir dir;
    static const std::string path = [] {
        const std::string p = dir.file("tiny.mp4");
        const auto r = run_process({{"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi",
                                     "-i", "testsrc=size=64x64:rate=25", "-frames:v", "2",
                                     "-pix_fmt", "yuv420p", p},
                                    {},
                                    {},
                                    ""});
        // Throwing leaves `path` uninitialised, so the next caller tries again and does not get
        // the name of a video that was never made.
        if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
        return p;
    }();
    return path;
}

// A sandbox for one run: every path the service writes lies inside it, and
// the environment names them, so even a run without a configuration file
// never touches the machine's default directories.
class Sandbox {
  public:
    // The directories come first because copy_file does not create them. The process table is left
    // empty, so a run finds no live instance unless a test adds one.
    Sandbox() {
        std::filesystem::create_directories(dir.file("videos"));
        std::filesystem::create_directories(proc());
        std::filesystem::copy_file(tiny_video(), video());
        for (const char* name : {"a.mp4", "b.mp4", "c.mp4"})
            std::filesystem::copy_file(tiny_video(), dir.file(std::string("videos/") + name));
    }
    // The process table the run scans for live instances: its own, so other
    // runs on this machine cannot change what it decides.
    std::string proc() const { return dir.file("proc"); }
    // Only names the directory, as shm() does; the constructor creates neither. That is why a test
    // can take their absence after a run as proof that the run stopped early.
    std::string out() const { return dir.file("out"); }
    std::string shm() const { return dir.file("shm"); }
    std::string video() const { return dir.file("videos/clip.mp4"); }
    // Returns the path, ready to be passed as an argument. A second call with the same name
    // replaces the earlier file.
    std::string config(const std::string& content, const std::string& name = "config.env") const {
        write_file(dir.file(name), content);
        return dir.file(name);
    }
    // Runs the real binary to its end with the sandbox as its surroundings: it collects the keys
    // that the configuration sets, fills in the others through the environment, then adds what the
    // test asks for.
    ProcessResult run(std::vector<std::string> args,
                      std::vector<std::pair<std::string, std::string>> extra_env = {}) const {
        ProcessOptions opts;
        opts.args = {TALLYGATE_BIN};
        opts.args.insert(opts.args.end(), args.begin(), args.end());
        opts.env_unset = {"ENV_FILE"};
        // The environment wins over the file, so it names only what the
        // run's configuration file leaves unset.
        std::set<std::string> in_file;
        // Each argument is tried as a file, so the configuration is found wherever it stands. An
        // option such as "--realtime" does not open and adds no keys.
        for (const std::string& a : args) {
            std::ifstream in(a);
            std::string line, key, value;
            while (in && std::getline(in, line))
                if (parse_env_line(line, key, value)) in_file.insert(key);
        }
        // With OUTPUT_DIR in the file, for example, the variable is left out here and the file's
        // value takes effect. The model path names a file that does not exist, which gives runs a
        // known place to stop, and the reconnect settings keep a run on an unreachable camera
        // short.
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"OUTPUT_DIR", out()},
                 {"SHM_DIR", shm()},
                 {"SOURCE", video()},
                 {"MODEL_PATH", dir.file("missing-model.onnx")},
                 {"MAX_RECONNECT_ATTEMPTS", "1"},
                 {"RECONNECT_DELAY_SEC", "0"},
                 {"TALLYGATE_PROC_ROOT", proc()}})
            if (!in_file.count(key)) opts.env_set.emplace_back(key, value);
        // Added whether or not the file sets the same key, so a test can also pass a value that a
        // line of a file could not hold.
        opts.env_set.insert(opts.env_set.end(), extra_env.begin(), extra_env.end());
        // Relative paths in a configuration, such as a bare "frame.jpg", therefore land inside the
        // sandbox.
        opts.cwd = dir.path();
        return run_process(opts, std::chrono::seconds(60));
    }
    // Public so that tests can place further files and directories next to the standard ones.
    TempDir dir;
};

std::vector<std::string> lines_of(const std::string& text) {
    return split_lines(text);
}

// The sandbox names no model, so a run that got through start-up stops
// where the detector is loaded.
void expect_passed_startup(const ProcessResult& r) {
    // Exit code 1 alone proves little, since refused settings end with it too. The model message
    // is what shows that the earlier steps went through.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("ERROR: Failed to load model: "));
}

// Without arguments the usage goes to standard output and standard error stays empty; only the
// exit code tells this apart from --help.
TEST(Startup, NoArgumentsPrintsUsageAndCreatesNothing) {
    Sandbox box;
    const auto r = box.run({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 12u) << r.out;
    EXPECT_EQ(lines[0], "Tallygate");
    EXPECT_TRUE(std::regex_match(lines[1], kVersionLine)) << lines[1];
    EXPECT_EQ(lines[2],
              "Usage: tallygate <config.env> [--source <rtsp://|http://|/path/to/file.mp4>] "
              "[--pause-on-first-frame] [--realtime] [--as-camera]");
    EXPECT_EQ(lines[3], "  config.env  path to environment configuration file (required)");
    EXPECT_EQ(lines[4], "  --source, -s  override video source (rtsp://, http://, or local file)");
    EXPECT_EQ(lines[5],
              "  --pause-on-first-frame  for file input: show first frame, pause until .continue "
              "in SHM_DIR");
    EXPECT_EQ(lines[6],
              "  --realtime  for file input: read at the file's own frame rate, as a camera "
              "delivers it");
    EXPECT_EQ(lines[7],
              "  --as-camera  a file given with --source on a camera's configuration is stored "
              "as that camera's (default: apart, as <CAMERA_NAME>-file)");
    EXPECT_EQ(lines[8],
              "Also: tallygate --check-config [--strict] <config.env>  load and check the "
              "configuration, print the effective settings, start nothing (--strict: unknown "
              "keys are errors)");
    EXPECT_EQ(lines[9], "      tallygate --print-example-config  every key with its default and help");
    EXPECT_EQ(lines[10],
              "      tallygate --hash-password  a password read from standard input as a hash for "
              "HTTP_USERS_FILE");
    EXPECT_EQ(lines[11],
              "      tallygate --version  the version line: commit, build time, NPU back end");

    // Asked for, the usage is an answer, not an error; the version is its
    // one line.
    const auto help = box.run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out, r.out);
    const auto version = box.run({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(std::regex_match(lines_of(version.out).at(0), kVersionLine)) << version.out;
    EXPECT_EQ(lines_of(version.out).size(), 1u);
    // All three runs used the same box, so this covers the usage, the help and the version alike.
    EXPECT_FALSE(file_exists(box.out()));
    EXPECT_FALSE(file_exists(box.shm()));
}

TEST(Startup, SourceOptionWithoutValueStopsBeforeAnythingElse) {
    // In the last case a complete --source comes first, and the option without a value must still
    // stop the run.
    const std::vector<std::vector<std::string>> cases = {
        {"cfg.env", "-s"}, {"cfg.env", "--source"}, {"cfg.env", "--source", "a.mp4", "-s"}};
    for (const auto& args : cases) {
        Sandbox box;
        const auto r = box.run(args);
        EXPECT_EQ(r.exit_code, 1) << args.back();
        // Not even the banner has been printed, so the command line is checked before any other
        // output.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: --source requires a value\n");
        EXPECT_FALSE(file_exists(box.out()));
    }
}

TEST(Startup, SourceOverrideRules) {
    // One command line, the source that must come out of it and whether the override must be
    // announced.
    struct Case {
        std::vector<std::string> args;  // "CFG" stands for the configuration path
        std::string expected_source;    // "VIDEO" stands for the configured source
        bool override_line;
    };
    // The last source given wins, whichever spelling it uses. An empty "--source=" drops the
    // override, even one given earlier, so the configured source applies and no override line
    // appears. Unknown options and extra words are ignored.
    const std::vector<Case> cases = {
        {{"CFG", "--source="}, "VIDEO", false},
        {{"CFG", "--source", "A", "-s", "B"}, "B", true},
        {{"CFG", "-s", "A", "--source=C"}, "C", true},
        {{"CFG", "--source=C", "--source="}, "VIDEO", false},
        {{"CFG", "--unknown", "-x", "extra"}, "VIDEO", false},
        // Options before the configuration path are not options: "--source"
        // becomes the (missing) configuration file and the rest is ignored.
        {{"--source", "A", "CFG"}, "VIDEO", false},
    };
    for (const auto& c : cases) {
        Sandbox box;
        const std::string cfg = box.config("CAMERA_NAME=Cam7\n");
        std::vector<std::string> args;
        // A, B and C stand for videos of the sandbox.
        const auto path_of = [&box](const std::string& a) {
            // Only the exact one-letter names are replaced: "A" becomes the sandbox's
            // videos/a.mp4. Options, an empty value and other words pass through unchanged.
            if (a == "A" || a == "B" || a == "C") {
                std::string name = a;
                name[0] = static_cast<char>(std::tolower(name[0]));
                return box.dir.file("videos/" + name + ".mp4");
            }
            return a;
        };
        for (const auto& a : c.args) {
            if (a == "CFG") {
                args.push_back(cfg);
            } else if (a.rfind("--source=", 0) == 0) {
                // The prefix "--source=" is 9 characters long, so substr(9) is the value: "C"
                // becomes a path, and an empty value stays empty.
                args.push_back("--source=" + path_of(a.substr(9)));
            } else {
                args.push_back(path_of(a));
            }
        }
        const std::string source =
            c.expected_source == "VIDEO" ? box.video() : path_of(c.expected_source);
        const auto r = box.run(args);
        SCOPED_TRACE(args.back());
        expect_passed_startup(r);
        // The leading line break ties the match to the start of a line, so text in the middle of
        // another message cannot satisfy it.
        EXPECT_THAT(r.out, HasSubstr("\nSource: " + source + "\n"));
        if (c.override_line)
            EXPECT_THAT(r.out, HasSubstr("Source overridden by CLI: " + source + "\n"));
        else
            EXPECT_THAT(r.out, Not(HasSubstr("Source overridden by CLI")));
    }
}

TEST(Startup, BannerAndSettingsEcho) {
    Sandbox box;
    // Each tracker setting is given for one index and left at its default for the other:
    // TRACK_BUFFER_0=45, for instance, while index 1 must still show 30. Values mixed up between
    // the two indexes would therefore be seen.
    const std::string cfg = box.config(
        "CAMERA_NAME=Line 3\nMODEL_PATH=/models/m.onnx\nIMGSZ=416\nCORE_MASK=7\n"
        "DB_PATH=/tmp/x.db\nTRACK_HIGH_THRESH_0=0.55\nTRACK_BUFFER_0=45\n"
        "TRACK_MATCH_THRESH_1=0.75\nTRACK_LOW_THRESH_1=0.125\nTRACK_MIN_HITS_1=1\n");
    const auto r = box.run({cfg});
    expect_passed_startup(r);
    const auto lines = lines_of(r.out);
    // Guards the range below, which needs ten lines: two of heading and eight of settings.
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], "Starting Tallygate");
    EXPECT_TRUE(std::regex_match(lines[1], kVersionLine)) << lines[1];
    const std::vector<std::string> settings(lines.begin() + 2, lines.begin() + 10);
    const std::vector<std::string> expected = {
        "Camera: Line 3",
        "Source: " + box.video(),
        std::string("Model: /models/m.onnx | imgsz=416 | core_mask=7"),
        std::string("DB: /tmp/x.db"),
        "State: " + box.out() + "/current_batch.json",
        std::string("ByteTrack Index 0: high_thresh=0.55 low_thresh=0.1 "
                    "match_thresh=0.5 buffer=45 min_hits=3"),
        std::string("ByteTrack Index 1: high_thresh=0.5 low_thresh=0.125 "
                    "match_thresh=0.75 buffer=30 min_hits=1"),
        "SHM_DIR: " + box.shm(),
    };
    EXPECT_THAT(settings, ElementsAreArray(expected));
}

TEST(Startup, PauseOnFirstFrameOnlyForFileSources) {
    // One source, the way the pause is requested and the two messages to expect. If `cli` is false
    // the request comes from the configuration file.
    struct Case {
        std::string source;
        bool cli;
        bool expect_enabled_line;
        bool expect_warning;
    };
    const std::vector<Case> cases = {
        {"rtsp://127.0.0.1:1/none", false, false, true},  // set in the file, live source
        {"http://127.0.0.1:1/none", true, true, true},
        {"HTTPS://example.invalid/clip.mp4", true, true, true},  // any network scheme is live
        {"VIDEO", true, true, false},
    };
    for (const auto& c : cases) {
        Sandbox box;
        const std::string source = c.source == "VIDEO" ? box.video() : c.source;
        // The setting is written to the file only when the option is not used, so each case tests
        // one way of asking.
        const std::string cfg =
            box.config("SOURCE=" + source + "\n" + (c.cli ? "" : "PAUSE_ON_FIRST_FRAME=true\n"));
        std::vector<std::string> args = {cfg};
        if (c.cli) args.push_back("--pause-on-first-frame");
        const auto r = box.run(args);
        SCOPED_TRACE(source);
        // Position 0 means that this is the first output of the run, ahead of the banner. It
        // appears for live sources too, so it reports only that the option was given.
        const bool enabled_line = r.out.find("Pause-on-first-frame enabled by CLI\n") == 0;
        EXPECT_EQ(enabled_line, c.expect_enabled_line) << r.out;
        // The text names the option even when the request came from the file, as in the first
        // case.
        const std::string warning =
            "Warning: --pause-on-first-frame ignored (source is live, not a file)\n";
        EXPECT_EQ(r.err.find(warning) != std::string::npos, c.expect_warning) << r.err;
    }
}

TEST(Startup, CreatesWorkingDirectories) {
    Sandbox box;
    // None of the parents exist yet, so the whole chain of directories has to be created and not
    // just the last one.
    const std::string nested_out = box.dir.file("a/b/out");
    const std::string live = box.dir.file("live/view/frame.jpg");
    const auto r = box.run({box.config("OUTPUT_DIR=" + nested_out + "\nSHM_DIR=" + box.shm() +
                                       "/x\nLIVE_STREAM_FRAME_PATH=" + live + "\n")});
    expect_passed_startup(r);
    EXPECT_TRUE(std::filesystem::is_directory(nested_out));
    EXPECT_TRUE(std::filesystem::is_directory(box.shm() + "/x"));
    EXPECT_TRUE(std::filesystem::is_directory(box.dir.file("live/view")));
    // Only the directory that will hold the frame is made; the frame file itself is not.
    EXPECT_FALSE(file_exists(live));

    // A bare file name has no parent to create, and existing directories are fine.
    Sandbox bare;
    const auto r2 = bare.run({bare.config("LIVE_STREAM_FRAME_PATH=frame.jpg\n")});
    expect_passed_startup(r2);
    // The same box again: this run meets the directories that the first one created and must
    // accept them.
    const auto r3 = bare.run({bare.config("LIVE_STREAM_FRAME_PATH=frame.jpg\n")});
    expect_passed_startup(r3);
}

TEST(Startup, DirectoryThatCannotBeCreatedStopsWithReason) {
    Sandbox box;
    // A regular file in the middle of the path makes creation fail for every user, root included,
    // which removing permissions would not do.
    write_file(box.dir.file("blocker"), "a file, not a directory");
    for (const std::string key : {"OUTPUT_DIR", "SHM_DIR", "LIVE_STREAM_FRAME_PATH"}) {
        const std::string path = box.dir.file("blocker/sub");
        // For the frame path it is the parent that gets created, so "/frame.jpg" is added and the
        // same directory appears in the message for all three keys.
        const std::string value = key == "LIVE_STREAM_FRAME_PATH" ? path + "/frame.jpg" : path;
        const auto r = box.run({box.config(key + "=" + value + "\n")});
        SCOPED_TRACE(key);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_THAT(r.err, HasSubstr("Error: cannot create directory " + path + ": "));
        EXPECT_THAT(r.err, HasSubstr(": Not a directory\n"));  // the system's reason
        // The run stops before it decides about the state file, so an earlier batch is not cleared
        // by a start that fails here.
        EXPECT_THAT(r.out, Not(HasSubstr("STATE_FILE")));
    }
}

TEST(Startup, InvalidNumberStopsBeforeAnyOtherWork) {
    Sandbox box;
    const auto r = box.run({box.config("IMGSZ=640\nTRACK_BUFFER_0=lots\n")});
    EXPECT_EQ(r.exit_code, 1);
    // Nothing at all on standard output: the value is refused before the banner.
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("TRACK_BUFFER_0"));
    EXPECT_THAT(r.err, HasSubstr("\"lots\""));
    EXPECT_FALSE(file_exists(box.out()));

    // This is 2^32 + 320. Cut down to 32 bits it would become 320, a plausible image size, so the
    // test shows that the value is refused and not wrapped. The message has to quote it as
    // written.
    const auto overflow = box.run({box.config("IMGSZ=4294967616\n")});
    EXPECT_EQ(overflow.exit_code, 1);
    EXPECT_THAT(overflow.err, HasSubstr("IMGSZ"));
    EXPECT_THAT(overflow.err, HasSubstr("4294967616"));
}

TEST(Startup, ControlFilesLeftFromAnEarlierRun) {
    // The same tags, in the same order, as the reset found while running.
    const std::string reset_line = "] [INFO] [RESET] .reset detected \xE2\x80\x94 clearing state\n";
    {
        Sandbox box;
        std::filesystem::create_directories(box.shm());
        write_file(box.shm() + "/.reset", "");
        write_file(box.shm() + "/.continue", "");
        write_file(box.shm() + "/live_frame.jpg", "old frame");
        // The configuration is empty, so all the paths come from the environment that run() sets
        // up.
        const auto r = box.run({box.config("")});
        expect_passed_startup(r);
        EXPECT_THAT(r.out, HasSubstr(reset_line));
        EXPECT_FALSE(file_exists(box.shm() + "/.reset"));
        EXPECT_FALSE(file_exists(box.shm() + "/.continue"));
        EXPECT_FALSE(file_exists(box.shm() + "/live_frame.jpg"));
    }
    {
        Sandbox box;
        std::filesystem::create_directories(box.shm());
        write_file(box.shm() + "/.continue", "");
        write_file(box.shm() + "/live_frame.jpg", "old frame");
        const auto r = box.run({box.config("")});
        expect_passed_startup(r);
        EXPECT_THAT(r.out, Not(HasSubstr(".reset detected")));
        EXPECT_FALSE(file_exists(box.shm() + "/.continue"));
        // Without a reset request the last frame of the earlier run is left in place.
        EXPECT_TRUE(file_exists(box.shm() + "/live_frame.jpg"));
    }
    {
        // A trailing slash is kept as written: the markers are still found.
        Sandbox box;
        std::filesystem::create_directories(box.shm());
        write_file(box.shm() + "/.reset", "");
        const auto r = box.run({box.config("SHM_DIR=" + box.shm() + "/\n")});
        EXPECT_THAT(r.out, HasSubstr(reset_line));
        EXPECT_FALSE(file_exists(box.shm() + "/.reset"));
    }
}

// What became of a state file that the run kept: still in place, or, as this
// one cannot be resumed, moved aside by the batch store with its content.
std::string kept_state(const std::string& out) {
    const std::string path = out + "/current_batch.json";
    // An empty result means that the file was found in neither place, which fails the comparison
    // with the original content. The directory must exist, or the iterator below throws; the
    // callers create it beforehand.
    if (file_exists(path)) return read_file(path);
    for (const auto& e : std::filesystem::directory_iterator(out)) {
        // A match at position 0 is a test for the prefix, since the rest of the name is not known
        // to the test.
        if (e.path().filename().string().rfind("current_batch.json.bad-", 0) == 0)
            return read_file(e.path().string());
    }
    return "";
}

// Four starts that differ in the source and in whether another live instance uses the same state
// file. A file source clears the state unless such an instance is running; a live source keeps it.
TEST(Startup, StateFileDecision) {
    const std::string state = "{\"batch_number\": 4}";
    {
        Sandbox box;  // file source, no live instance: cleared
        std::filesystem::create_directories(box.out());
        write_file(box.out() + "/current_batch.json", state);
        const auto r = box.run({box.config("")});
        expect_passed_startup(r);
        EXPECT_THAT(r.out, HasSubstr("[INFO] File source \xE2\x80\x94 cleared STATE_FILE " +
                                     box.out() + "/current_batch.json\n"));
        EXPECT_FALSE(file_exists(box.out() + "/current_batch.json"));
    }
    {
        Sandbox box;  // file source, nothing to clear: the line is printed all the same
        // The output directory does not exist before this run, so there is no state file to
        // remove.
        const auto r = box.run({box.config("")});
        EXPECT_THAT(r.out, HasSubstr("[INFO] File source \xE2\x80\x94 cleared STATE_FILE"));
    }
    {
        Sandbox box;  // live source: kept, silently
        std::filesystem::create_directories(box.out());
        write_file(box.out() + "/current_batch.json", state);
        const auto r = box.run({box.config("SOURCE=rtsp://127.0.0.1:1/none\n")});
        // Keeping the file for a live source is the normal case, so the output must not mention it
        // in any form.
        EXPECT_THAT(r.out, Not(HasSubstr("STATE_FILE")));
        EXPECT_EQ(kept_state(box.out()), state);
    }
    {
        Sandbox box;  // file source while a live instance runs: kept
        std::filesystem::create_directories(box.out());
        write_file(box.out() + "/current_batch.json", state);
        // A live run on the same OUTPUT_DIR, as the process table shows it.
        const std::string other = box.proc() + "/4242";
        std::filesystem::create_directories(other);
        // OUTPUT_DIR has to be the one this run uses. An instance with another directory has
        // another state file and would not stop the clearing.
        write_file(box.dir.file("live.env"),
                   "SOURCE=rtsp://10.1.2.3/stream\nOUTPUT_DIR=" + box.out() + "\n");
        // The explicit length 19 is the 18 characters of the program path plus its closing NUL.
        // Without it the string would end before the NUL and the two arguments would run together.
        write_file(other + "/cmdline",
                   std::string("/usr/bin/tallygate\0", 19) + box.dir.file("live.env") + '\0');
        std::filesystem::create_directory_symlink(box.dir.path(), other + "/cwd");
        const auto r = box.run({box.config("")});
        expect_passed_startup(r);
        EXPECT_THAT(r.out,
                    HasSubstr("[INFO] Live instance active \xE2\x80\x94 keeping STATE_FILE " +
                              box.out() + "/current_batch.json\n"));
        EXPECT_EQ(kept_state(box.out()), state);
    }
}

// Settings that cannot work stop the start before anything is created, one
// line per bad key; a configuration file that is not read is said.
TEST(Startup, BadSettingsStopBeforeAnythingIsCreated) {
    Sandbox box;
    // One value that is not a number and three that can be read but are not allowed, so both kinds
    // of check have to report in the same run.
    const std::string cfg = box.config(
        "CROSS_DIRECTION=lrt\nCONF=1.5\nTRACK_BUFFER_0=12abc\nDAILY_CUTOFF_TIME=24:00\n");
    const auto parse = box.run({cfg});
    EXPECT_EQ(parse.exit_code, 1);
    // A value that cannot be read does not hide the others.
    EXPECT_EQ(parse.err,
              "Error: Invalid value for TRACK_BUFFER_0: \"12abc\" (not a number; allowed: 0 or "
              "more)\nError: Invalid value for CROSS_DIRECTION: \"lrt\" (allowed: rtl, ltr or "
              "both)\nError: Invalid value for CONF: \"1.5\" (allowed: 0 to 1)\nError: Invalid "
              "value for DAILY_CUTOFF_TIME: \"24:00\" (allowed: HH:MM, 00:00 to 23:59)\n");
    EXPECT_FALSE(file_exists(box.out()));

    // The same file without the unreadable number, so now only values outside their allowed set or
    // range are left.
    write_file(cfg, "CROSS_DIRECTION=lrt\nCONF=1.5\nDAILY_CUTOFF_TIME=24:00\n");
    // The name contains a line break and would print a second line that looks like a log entry of
    // its own. It comes through the environment because a configuration file is read line by line
    // and could not hold it.
    const auto range = box.run({cfg}, {{"CAMERA_NAME", "CC1\n[2026-01-01 08:00:00] Batch #99"}});
    EXPECT_EQ(range.exit_code, 1);
    const auto lines = lines_of(range.err);
    // Four bad keys, four lines: the message about the camera name must not repeat its line break,
    // or there would be a fifth.
    ASSERT_EQ(lines.size(), 4u) << range.err;
    EXPECT_THAT(range.err, HasSubstr("Error: Invalid value for CONF: \"1.5\" (allowed: 0 to 1)"));
    EXPECT_THAT(range.err, HasSubstr("Error: Invalid value for CROSS_DIRECTION: \"lrt\" "
                                     "(allowed: rtl, ltr or both)"));
    EXPECT_THAT(range.err, HasSubstr("Error: Invalid value for DAILY_CUTOFF_TIME"));
    EXPECT_THAT(range.err, HasSubstr("Error: Invalid value for CAMERA_NAME"));
    EXPECT_FALSE(file_exists(box.out()));
    EXPECT_FALSE(file_exists(box.shm()));
}

TEST(Startup, ConfigurationFileNotReadIsSaid) {
    Sandbox box;
    // A missing file is a warning and not an error: the run goes on with the settings from the
    // environment and the defaults.
    const auto r = box.run({box.dir.file("no-such.env")});
    expect_passed_startup(r);
    EXPECT_THAT(r.err, HasSubstr("Warning: configuration file " + box.dir.file("no-such.env") +
                                 " not read (No such file or directory)"));
}

TEST(Startup, ModelThatDoesNotFitTheSettingsIsRefusedByName) {
    Sandbox box;
    // MODEL_FILE is a string literal that the compiler joins with its neighbours. Because the file
    // sets MODEL_PATH, run() leaves its own missing model out. The model takes 320x320 images, so
    // 640 cannot fit.
    const auto r = box.run({box.config("MODEL_PATH=" MODEL_FILE "\nIMGSZ=640\n")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("IMGSZ=640 does not fit the model " MODEL_FILE
                                 ": its input is [1,320,320,3]"));
    // The mismatch has its own message with the key and both sizes, and must not surface as a
    // general loading failure.
    EXPECT_THAT(r.err, Not(HasSubstr("Failed to load model")));
    EXPECT_THAT(r.out, Not(HasSubstr("RKNN model loaded")));
}

}  // namespace
