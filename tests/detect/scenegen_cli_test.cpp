// The generator's command line as later end-to-end tests use it: a clip and its ground truth.
#ifdef TG_SCENEGEN_BIN
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "process.hpp"
#include "temp_dir.hpp"

namespace {

// getline yields nothing for an empty line and no empty item after a final separator: "a,b," gives
// two items. Callers must check the size before indexing.
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(line);
    for (std::string item; std::getline(ss, item, sep);) out.push_back(item);
    return out;
}

// Runs the generator once and checks its two outputs against each other: the frame count in the
// CSV's scene row must equal both the frames OpenCV decodes and those ffprobe lists.
TEST(ScenegenCli, WritesAPlayableClipWithMatchingGroundTruth) {
    TempDir dir;
    ProcessOptions opts;
    opts.args = {TG_SCENEGEN_BIN, "video",
                 "--out",         dir.file("clip.mp4"),
                 "--truth",       dir.file("clip.csv"),
                 "--chickens",    "4",
                 "--boards",      "1",
                 "--seed",        "5",
                 "--width",       "320",
                 "--height",      "180",
                 "--line-x",      "150"};
    const ProcessResult r = run_process(opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // -1 marks a row not seen yet, so a CSV without its scene or crossings row fails the checks
    // after the loop.
    int frames = -1, line_x = -1, crossed[2] = {-1, -1};
    std::vector<std::pair<int, int>> objects;  // class, crossing frame
    size_t boxes = 0;
    for (const auto& line : split_lines(read_file(dir.file("clip.csv")))) {
        const auto f = split(line, ',');
        // The emptiness test has to come first, as a blank line splits into no fields and f[0]
        // would not exist.
        if (f.empty() || f[0].rfind("#", 0) == 0) continue;
        if (f[0] == "scene") {
            ASSERT_EQ(f.size(), 9u);
            EXPECT_EQ(f[1], "320");
            EXPECT_EQ(f[2], "180");
            frames = std::stoi(f[4]);
            line_x = std::stoi(f[5]);
        } else if (f[0] == "crossings") {
            crossed[0] = std::stoi(f[1]);
            crossed[1] = std::stoi(f[2]);
        } else if (f[0] == "object") {
            objects.emplace_back(std::stoi(f[2]), std::stoi(f[3]));
        } else if (f[0] == "box") {
            ASSERT_EQ(f.size(), 9u) << line;
            ++boxes;
        }
    }
    // 150 is off the middle of the 320-wide frame, which is 160, so falling back to the middle
    // instead of taking --line-x would show.
    EXPECT_EQ(line_x, 150);
    // Crossings are counted per class, index 0 for chickens and 1 for boards, and must match the
    // numbers asked for.
    EXPECT_EQ(crossed[0], 4);
    EXPECT_EQ(crossed[1], 1);
    ASSERT_EQ(objects.size(), 5u);
    // Two chickens, the board, two chickens.
    for (size_t i = 0; i < objects.size(); ++i) EXPECT_EQ(objects[i].first, i == 2 ? 1 : 0);
    for (const auto& o : objects) EXPECT_GT(o.second, 0);
    // More rows than objects: at least one object must be labelled in more than one frame.
    EXPECT_GT(boxes, objects.size());

    cv::VideoCapture cap(dir.file("clip.mp4"), cv::CAP_FFMPEG);
    ASSERT_TRUE(cap.isOpened());
    // Counted by decoding to the end rather than by asking the container, so frames that cannot be
    // decoded are missed from the count.
    int read = 0;
    for (cv::Mat m; cap.read(m);) ++read;
    EXPECT_EQ(read, frames);

    // No B-frames and a keyframe at least every 15 frames.
    ProcessOptions probe;
    // Prints one line per video frame with its picture type; p=0 leaves out the section name, so
    // the letter comes first.
    probe.args = {"/usr/bin/ffprobe", "-v",  "error",   "-select_streams",   "v", "-show_entries",
                  "frame=pict_type",  "-of", "csv=p=0", dir.file("clip.mp4")};
    const ProcessResult p = run_process(probe);
    ASSERT_EQ(p.exit_code, 0) << p.err;
    int since_key = 0, total = 0;
    for (const auto& t : split_lines(p.out)) {
        if (t.empty()) continue;
        ++total;
        EXPECT_NE(t.substr(0, 1), "B");
        since_key = t.substr(0, 1) == "I" ? 0 : since_key + 1;
        EXPECT_LT(since_key, 15);
    }
    EXPECT_EQ(total, frames);
}

TEST(ScenegenCli, BadArgumentsPrintUsage) {
    // No subcommand, a video without its output options, and a count that is not a number. The
    // argument counts 1, 4 and 6 differ, so the size in the failure message tells which case it
    // was.
    const std::vector<std::vector<std::string>> cases = {
        {TG_SCENEGEN_BIN},
        {TG_SCENEGEN_BIN, "video", "--chickens", "3"},
        {TG_SCENEGEN_BIN, "images", "--out", "/tmp/x", "--count", "many"},
    };
    for (const auto& args : cases) {
        ProcessOptions opts;
        opts.args = args;
        const ProcessResult r = run_process(opts);
        EXPECT_EQ(r.exit_code, 2) << args.size();
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
    }
}

}  // namespace
#endif
