// The scene generator's looks: the standard look the bundled model, the demo and the accuracy
// tables were made with must not drift, and the plant look's per-frame labels must be the
// clip's own truth, on the frames tallygate-harvest names.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "scene_gen.hpp"

#ifdef TG_SCENEGEN_BIN
#include "process.hpp"
#include "temp_dir.hpp"
#endif

namespace {

// FNV-1a over the frames' pixels and the boxes' numbers.
class Fnv {
  public:
    void add(const void* data, size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < n; ++i) h_ = (h_ ^ p[i]) * 0x100000001B3ULL;
    }
    void add(const cv::Mat& m) {
        for (int y = 0; y < m.rows; ++y) add(m.ptr(y), m.cols * m.elemSize());
    }
    void add(const std::vector<SceneBox>& boxes) {
        for (const SceneBox& b : boxes) {
            const float v[] = {static_cast<float>(b.object_id),
                               static_cast<float>(b.class_id),
                               b.x1,
                               b.y1,
                               b.x2,
                               b.y2,
                               b.visible};
            add(v, sizeof v);
        }
    }
    uint64_t value() const { return h_; }

  private:
    uint64_t h_ = 0xCBF29CE484222325ULL;
};

}  // namespace

// The figures were taken from the generator as it was before it had a second look. A change
// here changes every clip and training set made from a seed, and the accuracy tables with them.
// (They hold for this platform's OpenCV build; a different OpenCV may round differently.)
TEST(SceneLook, StandardLookRendersEverySeedAsBefore) {
    struct Case {
        const char* name;
        SceneConfig cfg;
        uint64_t expected;
    };
    SceneConfig plain;
    plain.width = 192;
    plain.height = 108;
    plain.seed = 42;
    plain.chickens = 4;
    plain.boards = 1;
    SceneConfig varied = plain;
    varied.seed = 43;
    varied.gap_min = -0.04f;
    varied.gap_max = 0.25f;
    varied.touching = 0.3f;
    varied.speed_wobble = 0.2f;
    varied.light_change = 0.1f;
    const std::vector<Case> cases = {
        {"default settings", plain, 0x27f1c39465e77710ULL},
        {"dense, touching, wobbling belt, changing light", varied, 0x1ba67092484c34aaULL},
    };
    for (const Case& c : cases) {
        const Scene scene(c.cfg);
        Fnv h;
        cv::Mat frame;
        std::vector<SceneBox> boxes;
        for (int f = 0; f < scene.frame_count(); f += 7) {
            scene.render(f, frame, boxes);
            h.add(frame);
            h.add(boxes);
        }
        EXPECT_EQ(h.value(), c.expected) << c.name << std::hex << ": 0x" << h.value();
    }
    Fnv still;
    cv::Mat frame;
    std::vector<SceneBox> boxes;
    for (uint64_t seed : {1000003ULL, 2000006ULL}) {
        render_training_frame(seed, 240, 136, frame, boxes);
        still.add(frame);
        still.add(boxes);
    }
    EXPECT_EQ(still.value(), 0x74e7c0ed29df2e21ULL)
        << "training stills" << std::hex << ": 0x" << still.value();
}

#ifdef TG_SCENEGEN_BIN

namespace {

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(line);
    for (std::string item; std::getline(ss, item, sep);) out.push_back(item);
    return out;
}

cv::Mat first_frame(const std::string& clip) {
    cv::VideoCapture cap(clip, cv::CAP_FFMPEG);
    cv::Mat m;
    cap.read(m);
    return m;
}

}  // namespace

// Harvested frames take their labels from these files by name, so a label one frame off, on
// another name or in other units would teach the model boxes where no bird is.
TEST(SceneLook, PlantClipLabelsEveryFrameWithItsTruthUnderTheHarvestName) {
    TempDir dir;
    const int w = 320, h = 180;
    auto clip = [&](const std::string& name, const char* look) {
        ProcessOptions opts;
        opts.args = {TG_SCENEGEN_BIN, "video",
                     "--look",        look,
                     "--out",         dir.file(name + ".mp4"),
                     "--truth",       dir.file(name + ".csv"),
                     "--boxes",       dir.file("boxes"),
                     "--chickens",    "4",
                     "--boards",      "1",
                     "--seed",        "12",
                     "--width",       std::to_string(w),
                     "--height",      std::to_string(h)};
        return run_process(opts);
    };
    // A space in the clip's name: harvest names such frames "belt_run_<frame>".
    const ProcessResult r = clip("belt run", "plant");
    ASSERT_EQ(r.exit_code, 0) << r.err;

    using Label = std::vector<double>;  // class cx cy w h
    int frames = -1;
    std::vector<std::vector<Label>> expected;  // per frame
    for (const auto& line : split_lines(read_file(dir.file("belt run.csv")))) {
        const auto f = split(line, ',');
        if (f.size() == 9 && f[0] == "scene") {
            frames = std::stoi(f[4]);
            expected.assign(static_cast<size_t>(frames), {});
        }
        if (f.size() != 9 || f[0] != "box" || std::stod(f[8]) < 0.35) continue;
        const double x1 = std::stod(f[4]), y1 = std::stod(f[5]);
        const double x2 = std::stod(f[6]), y2 = std::stod(f[7]);
        expected.at(static_cast<size_t>(std::stoi(f[1])))
            .push_back({std::stod(f[3]), (x1 + x2) / 2 / w, (y1 + y2) / 2 / h, (x2 - x1) / w,
                        (y2 - y1) / h});
    }
    ASSERT_GT(frames, 20);
    int labelled = 0;
    for (int f = 0; f < frames; ++f) {
        char name[64];
        std::snprintf(name, sizeof name, "boxes/belt_run_%06d.txt", f);
        ASSERT_TRUE(file_exists(dir.file(name))) << name;
        const std::vector<Label>& want = expected[static_cast<size_t>(f)];
        const std::vector<std::string> got = split_lines(read_file(dir.file(name)));
        ASSERT_EQ(got.size(), want.size()) << name;
        for (size_t i = 0; i < got.size(); ++i) {
            std::stringstream ss(got[i]);
            for (double v : want[i]) {
                double x = -1;
                ss >> x;
                EXPECT_NEAR(x, v, 2e-6) << name << ": " << got[i];
            }
        }
        labelled += want.empty() ? 0 : 1;
    }
    EXPECT_GT(labelled, frames / 2);
    char past[64];
    std::snprintf(past, sizeof past, "boxes/belt_run_%06d.txt", frames);
    EXPECT_FALSE(file_exists(dir.file(past)));

    // The look is really another one: the same seed's standard clip opens on another belt.
    ASSERT_EQ(clip("standard", "standard").exit_code, 0);
    const cv::Mat plant = first_frame(dir.file("belt run.mp4"));
    const cv::Mat standard = first_frame(dir.file("standard.mp4"));
    ASSERT_FALSE(plant.empty());
    ASSERT_EQ(plant.size(), standard.size());
    EXPECT_GT(cv::norm(plant, standard, cv::NORM_L1) / static_cast<double>(plant.total() * 3), 10);
}

#endif  // TG_SCENEGEN_BIN
