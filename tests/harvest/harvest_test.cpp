// The harvest tool: which frames it picks, how labels and class names are written, and the
// tool itself on a generated belt clip run through the service's pipeline and bundled model.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harvest_rules.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace {

// --- frame choice ----------------------------------------------------------------------

struct PickCase {
    const char* name;
    int every;
    int around;
    std::set<long> crossings;
    long frames;
    std::set<long> expected;
};

TEST(HarvestPicker, WritesEveryNthFrameAndTheFramesAroundEachCrossingOnce) {
    const PickCase cases[] = {
        {"every fifth, no crossing", 5, 0, {}, 12, {0, 5, 10}},
        {"around a crossing", 100, 2, {6}, 12, {0, 4, 5, 6, 7, 8}},
        {"crossing before K frames were read", 100, 3, {1}, 10, {0, 1, 2, 3, 4}},
        // Frame 1 is still in the ring when frame 5 crosses, but more than K before it.
        {"written frame leaves a gap in the ring", 4, 3, {5}, 13, {0, 2, 3, 4, 5, 6, 7, 8, 12}},
        {"crossings close together", 100, 2, {5, 7}, 14, {0, 3, 4, 5, 6, 7, 8, 9}},
        {"crossing at the last frame", 100, 2, {9}, 10, {0, 7, 8, 9}},
    };
    for (const PickCase& c : cases) {
        SCOPED_TRACE(c.name);
        FramePicker picker(c.every, c.around);
        std::vector<long> written;
        for (long f = 0; f < c.frames; ++f) {
            const std::vector<long> now = picker.next(f, c.crossings.count(f) > 0);
            written.insert(written.end(), now.begin(), now.end());
            // What the picker holds is what the caller must keep pixels for: never more than K,
            // and never a frame it already handed out.
            EXPECT_LE(static_cast<int>(picker.held().size()), c.around);
        }
        // Each frame once (the frames held before a crossing may come after a later every-N-th
        // frame that was written as it was read).
        const std::set<long> unique(written.begin(), written.end());
        EXPECT_EQ(unique.size(), written.size());
        EXPECT_EQ(unique, c.expected);
    }
}

// --- label lines, class names, file names -----------------------------------------------

TEST(HarvestLabels, BoxesAreNormalisedToTheFrameAndClipped) {
    struct Case {
        cv::Vec4f box;
        int cls;
        int width, height;
        const char* line;
    };
    const Case cases[] = {
        {{10, 20, 110, 70}, 1, 200, 100, "1 0.300000 0.450000 0.500000 0.500000"},
        {{-10, 50, 250, 150}, 0, 200, 100, "0 0.500000 0.750000 1.000000 0.500000"},
        {{0, 0, 640, 360}, 7, 640, 360, "7 0.500000 0.500000 1.000000 1.000000"},
        {{100.5f, 10, 101, 11}, 0, 1000, 1000, "0 0.100750 0.010500 0.000500 0.001000"},
    };
    for (const Case& c : cases) {
        Detection d;
        d.box = c.box;
        d.class_id = c.cls;
        EXPECT_EQ(yolo_label_line(d, c.width, c.height), c.line);
    }
}

TEST(HarvestLabels, OneBoxPerObjectAndClass) {
    const auto det = [](float x1, float y1, float x2, float y2, float score, int cls) {
        Detection d;
        d.box = {x1, y1, x2, y2};
        d.score = score;
        d.class_id = cls;
        return d;
    };
    // Three boxes of one bird, a board over it (another class: kept), a second bird apart.
    const std::vector<Detection> kept = one_box_per_object({
        det(100, 100, 200, 200, 0.6f, 0), det(102, 101, 201, 203, 0.9f, 0),
        det(98, 99, 199, 198, 0.7f, 0), det(100, 100, 200, 200, 0.5f, 1),
        det(400, 100, 500, 200, 0.8f, 0)});
    ASSERT_EQ(kept.size(), 3u);
    int birds = 0, boards = 0;
    for (const Detection& d : kept) {
        if (d.class_id == 0) {
            ++birds;
            EXPECT_TRUE(d.score == 0.9f || d.score == 0.8f) << d.score;
        } else {
            ++boards;
        }
    }
    EXPECT_EQ(birds, 2);
    EXPECT_EQ(boards, 1);
}

TEST(HarvestLabels, ClassNamesComeFromTheModelElseFromTheChosenIds) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(label_class_names({"hen", "board"}, 2, 0, 1), (Names{"hen", "board"}));
    EXPECT_EQ(label_class_names({}, 2, 0, 1), (Names{"ayam", "talenan"}));
    EXPECT_EQ(label_class_names({}, 3, 2, 0), (Names{"talenan", "class1", "ayam"}));
}

TEST(HarvestLabels, FileStemsOfFilesAndStreamsHoldNoPassword) {
    EXPECT_EQ(source_stem("/data/line 2/belt.cam1.mp4"), "belt_cam1");
    EXPECT_EQ(source_stem("clip"), "clip");
    const std::string s = source_stem("rtsp://admin:s3cret@10.0.0.5:554/Streaming/101");
    EXPECT_EQ(s, "rtsp___10_0_0_5_554_Streaming_101");
    EXPECT_EQ(s.find("s3cret"), std::string::npos);
}

TEST(HarvestLabels, GreyDifferenceOfFrames) {
    const cv::Mat a(10, 10, CV_8UC1, cv::Scalar(100));
    const cv::Mat b(10, 10, CV_8UC1, cv::Scalar(103));
    EXPECT_DOUBLE_EQ(mean_grey_difference(a, a), 0.0);
    EXPECT_DOUBLE_EQ(mean_grey_difference(a, b), 3.0);
    EXPECT_DOUBLE_EQ(mean_grey_difference(a, cv::Mat(5, 5, CV_8UC1, cv::Scalar(100))), 255.0);
}

// --- the tool on a generated clip ---------------------------------------------------------

struct Truth {
    int width = 0, height = 0, frames = 0;
    std::vector<std::pair<int, int>> crossings;  // class, crossing frame
};

Truth read_truth(const std::string& path) {
    Truth t;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string part; std::getline(ss, part, ',');) f.push_back(part);
        if (f.size() >= 5 && f[0] == "scene") {
            t.width = std::stoi(f[1]);
            t.height = std::stoi(f[2]);
            t.frames = std::stoi(f[4]);
        } else if (f.size() == 4 && f[0] == "object" && std::stoi(f[3]) >= 0) {
            t.crossings.emplace_back(std::stoi(f[2]), std::stoi(f[3]));
        }
    }
    return t;
}

struct Summary {
    long read = -1, written = -1, near_duplicates = -1, crossings = -1;
};

Summary parse_summary(const std::string& out) {
    Summary s;
    const size_t at = out.find("frames read");
    if (at != std::string::npos)
        std::sscanf(out.c_str() + at,
                    "frames read %ld, written %ld, skipped as near-duplicates %ld, crossings %ld",
                    &s.read, &s.written, &s.near_duplicates, &s.crossings);
    return s;
}

// Frame numbers of the written images, from "<stem>_<frame>.jpg"; every image must have its
// label file and every label file its image.
std::set<long> written_frames(const std::string& dir, const std::string& stem) {
    namespace fs = std::filesystem;
    std::set<long> frames;
    std::set<std::string> images, labels;
    for (const auto& e : fs::directory_iterator(dir + "/images")) images.insert(e.path().stem());
    for (const auto& e : fs::directory_iterator(dir + "/labels")) labels.insert(e.path().stem());
    EXPECT_EQ(images, labels);
    for (const std::string& name : images) {
        EXPECT_EQ(name.rfind(stem + "_", 0), 0u) << name;
        frames.insert(std::stol(name.substr(stem.size() + 1)));
    }
    return frames;
}

std::string frame_name(const std::string& stem, long frame) {
    char n[32];
    std::snprintf(n, sizeof n, "_%06ld", frame);
    return stem + n;
}

class HarvestTool : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const auto r = run_process(
            {{TG_SCENEGEN_BIN, "video", "--out", clip(), "--truth", dir_->file("belt.truth.csv"),
              "--chickens", "3", "--boards", "1", "--seed", "4242", "--width", "640", "--height",
              "360", "--speed", "9", "--spacing", "sparse"},
             {},
             {},
             ""});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        truth_ = new Truth(read_truth(dir_->file("belt.truth.csv")));
    }
    static void TearDownTestSuite() {
        delete truth_;
        delete dir_;
    }
    static std::string clip() { return dir_->file("belt.mp4"); }

    ProcessResult harvest(const std::vector<std::string>& extra) {
        std::vector<std::string> args{TG_HARVEST_BIN, "--model", TG_MODEL_PATH};
        args.insert(args.end(), extra.begin(), extra.end());
        // ENV_FILE would name the configuration in place of --config.
        return run_process({args, {}, {"ENV_FILE"}, dir_->path()});
    }

    static TempDir* dir_;
    static Truth* truth_;
};
TempDir* HarvestTool::dir_ = nullptr;
Truth* HarvestTool::truth_ = nullptr;

TEST_F(HarvestTool, WritesLabelledFramesEveryNthAndAroundEachCrossing) {
    const std::string out = dir_->file("harvest");
    const auto r = harvest({"--source", clip(), "--out", out, "--every", "10", "--around", "3",
                            "--min-change", "0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Summary s = parse_summary(r.out);
    const Truth& t = *truth_;
    ASSERT_GT(t.frames, 0);
    EXPECT_EQ(s.read, t.frames) << r.out;
    EXPECT_EQ(s.crossings, static_cast<long>(t.crossings.size())) << r.out;
    EXPECT_EQ(s.near_duplicates, 0);

    const std::set<long> frames = written_frames(out, "belt");
    EXPECT_EQ(s.written, static_cast<long>(frames.size()));
    for (long f = 0; f < t.frames; f += 10) EXPECT_TRUE(frames.count(f)) << "frame " << f;
    // The pipeline may find a crossing a frame from where the generator puts it.
    for (const auto& [cls, c] : t.crossings) {
        for (long f = c - 2; f <= c + 2; ++f) {
            if (f >= 0 && f < t.frames) {
                EXPECT_TRUE(frames.count(f)) << "crossing " << c << " frame " << f;
            }
        }
        // The crossing object sits on the line: its class is among the frame's labels.
        std::ifstream label(out + "/labels/" + frame_name("belt", c) + ".txt");
        bool found = false;
        for (std::string line; std::getline(label, line);)
            found = found || line.rfind(std::to_string(cls) + " ", 0) == 0;
        EXPECT_TRUE(found) << "class " << cls << " at frame " << c;
    }

    std::ifstream names(out + "/classes.txt");
    std::stringstream names_text;
    names_text << names.rdbuf();
    EXPECT_EQ(names_text.str(), "ayam\ntalenan\n");

    // The calibration frames' list of the 8-bit conversion: every image written, once, by its
    // absolute path.
    std::multiset<std::string> listed, images;
    std::ifstream list(out + "/dataset.txt");
    for (std::string line; std::getline(list, line);) listed.insert(line);
    for (long f : frames)
        images.insert(std::filesystem::absolute(out + "/images/" + frame_name("belt", f) + ".jpg")
                          .string());
    EXPECT_EQ(listed, images);

    long lines = 0;
    for (long f : frames) {
        std::ifstream label(out + "/labels/" + frame_name("belt", f) + ".txt");
        std::vector<std::pair<int, cv::Rect2d>> boxes;
        for (std::string line; std::getline(label, line); ++lines) {
            std::istringstream in(line);
            int cls = -1;
            double v[4] = {-1, -1, -1, -1};
            ASSERT_TRUE(in >> cls >> v[0] >> v[1] >> v[2] >> v[3]) << line;
            std::string rest;
            EXPECT_FALSE(in >> rest) << line;
            EXPECT_TRUE(cls == 0 || cls == 1) << line;
            for (double x : v) EXPECT_TRUE(x >= 0.0 && x <= 1.0) << line;
            boxes.emplace_back(cls, cv::Rect2d(v[0] - v[2] / 2, v[1] - v[3] / 2, v[2], v[3]));
        }
        // One box per bird: the detector's several boxes of one object are not all labels.
        for (size_t i = 0; i < boxes.size(); ++i)
            for (size_t j = i + 1; j < boxes.size(); ++j) {
                if (boxes[i].first != boxes[j].first) continue;
                const cv::Rect2d& a = boxes[i].second;
                const cv::Rect2d& b = boxes[j].second;
                const double iou = (a & b).area() / (a.area() + b.area() - (a & b).area());
                EXPECT_LT(iou, 0.45) << "frame " << f;
            }
    }
    EXPECT_GE(lines, static_cast<long>(t.crossings.size()));

    // The images are the frames as read, not drawn on, under their own frame numbers: each
    // is closer to its decoded frame than to the next one (the belt moves 9 px a frame).
    cv::VideoCapture cap(clip(), cv::CAP_FFMPEG);
    ASSERT_TRUE(cap.isOpened());
    std::map<long, cv::Mat> decoded;
    cv::Mat frame;
    for (long f = 0; cap.read(frame); ++f) decoded[f] = to_grey(frame);
    int compared = 0;
    for (long f : frames) {
        if (!decoded.count(f + 1) || f % 10 != 0 || f == 0) continue;
        const cv::Mat image =
            to_grey(cv::imread(out + "/images/" + frame_name("belt", f) + ".jpg"));
        const double same = mean_grey_difference(image, decoded[f]);
        EXPECT_LT(same, 2.0) << "frame " << f;
        EXPECT_LT(same, mean_grey_difference(image, decoded[f + 1])) << "frame " << f;
        ++compared;
    }
    EXPECT_GT(compared, 0);
}

TEST_F(HarvestTool, StillBeltIsWrittenOnce) {
    // The clip's first 30 frames, then its 30th held for four seconds.
    const std::string still = dir_->file("still.mp4");
    const auto made = run_process(
        {{"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-i", clip(), "-vf",
          "trim=end_frame=30,tpad=stop_mode=clone:stop_duration=4", "-c:v", "libx264", "-preset",
          "ultrafast", "-bf", "0", "-g", "25", "-pix_fmt", "yuv420p", still},
         {},
         {},
         ""});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string out = dir_->file("still");
    const auto r = harvest({"--source", still, "--out", out, "--every", "10", "--around", "0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Summary s = parse_summary(r.out);
    EXPECT_EQ(s.read, 130) << r.out;
    const std::set<long> frames = written_frames(out, "still");
    // The moving frames all, the 100 held ones once at most: 40 to 120 are near-duplicates.
    for (long f : {0, 10, 20}) EXPECT_TRUE(frames.count(f)) << "frame " << f;
    EXPECT_LE(std::count_if(frames.begin(), frames.end(), [](long f) { return f >= 30; }), 1);
    EXPECT_GE(s.near_duplicates, 9) << r.out;
    EXPECT_EQ(s.written, static_cast<long>(frames.size()));
}

TEST_F(HarvestTool, MaxFramesEndsTheRun) {
    const std::string out = dir_->file("first");
    const auto r = harvest({"--source", clip(), "--out", out, "--every", "5", "--around", "0",
                            "--max-frames", "15", "--min-change", "0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(parse_summary(r.out).read, 15) << r.out;
    const std::set<long> frames = written_frames(out, "belt");
    EXPECT_EQ(frames, (std::set<long>{0, 5, 10}));
}

// A stream nobody serves ends the run after the configured attempts; where
// the configuration says to try forever (the service's default), after a few.
TEST_F(HarvestTool, ADeadStreamIsGivenUpAfterTheConfiguredAttempts) {
    const std::string env = dir_->file("dead.env");
    write_file(env, std::string("MODEL_PATH=") + TG_MODEL_PATH +
                        "\nMAX_RECONNECT_ATTEMPTS=2\nRECONNECT_DELAY_SEC=0\n");
    const std::string dead = "rtsp://127.0.0.1:" + std::to_string(free_port()) + "/none";
    struct {
        std::vector<std::string> config;
        const char* said;
    } cases[] = {{{"--config", env}, "Cannot open source after 2 attempts"},
                 {{}, "Cannot open source after 3 attempts"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        std::vector<std::string> args{TG_HARVEST_BIN, "--model", TG_MODEL_PATH};
        args.insert(args.end(), c.config.begin(), c.config.end());
        for (const char* a : {"--source", dead.c_str(), "--out", dir_->file("dead").c_str(),
                              "--max-frames", "5"})
            args.emplace_back(a);
        const auto r = run_process({args, {}, {"ENV_FILE", "MAX_RECONNECT_ATTEMPTS"}, dir_->path()},
                                   std::chrono::seconds(300));
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
    }
}

TEST_F(HarvestTool, ClassesAndModelComeFromTheConfiguration) {
    // Board and chicken ids swapped: the names follow the ids the configuration chose.
    const std::string env = dir_->file("swapped.env");
    write_file(env, std::string("MODEL_PATH=") + TG_MODEL_PATH +
                        "\nAYAM_CLASS_ID=1\nTALENAN_CLASS_ID=0\n");
    const std::string out = dir_->file("swapped");
    const auto r = run_process({{TG_HARVEST_BIN, "--config", env, "--source", clip(), "--out",
                                 out, "--max-frames", "3"},
                                {},
                                {"ENV_FILE", "MODEL_PATH", "AYAM_CLASS_ID", "TALENAN_CLASS_ID"},
                                dir_->path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(out + "/classes.txt"), "talenan\nayam\n");
    EXPECT_EQ(parse_summary(r.out).read, 3) << r.out;

    // A model that is not there ends the run before anything is written.
    const std::string missing = dir_->file("missing");
    const auto m = harvest({"--source", clip(), "--out", missing, "--model",
                            dir_->file("no-such-model.onnx")});
    EXPECT_EQ(m.exit_code, 1) << m.err;
    EXPECT_FALSE(file_exists(missing + "/classes.txt"));
}

TEST_F(HarvestTool, HelpAndBadUseDoNoWork) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    };
    const std::string out = dir_->file("never");
    const Case cases[] = {
        {{"--help", "--source", clip(), "--out", out}, 0},
        {{"--source", clip(), "--out", out, "--every", "0"}, 2},
        {{"--source", clip(), "--out", out, "--min-change", "abc"}, 2},
        {{"--source", clip(), "--out", out, "--around", "-1"}, 2},
        {{"--source", clip(), "--out", out, "--colour", "red"}, 2},
        {{"--source", clip()}, 2},
        {{"--source", clip(), "--out"}, 2},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const auto r = harvest(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE((c.exit_code == 0 ? r.out : r.err).find("usage: tallygate-harvest"),
                  std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

}  // namespace
