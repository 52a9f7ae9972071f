// tallygate_scenegen: writes labelled training images and belt clips with ground truth.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "belt_truth.hpp"
#include "harvest_rules.hpp"
#include "scene_clip.hpp"
#include "scene_gen.hpp"

namespace {

const char* kUsage =
    R"(usage:
  tallygate_scenegen images --out DIR --count N --seed S [--imgsz 320] [--no-png]
      [--look standard|plant]
      DIR/images/NNNNNN.png and DIR/labels/NNNNNN.txt (YOLO: class cx cy w h, normalised);
      with --imgsz also DIR/train_<imgsz>.u8 (frames letterboxed to imgsz x imgsz, RGB, pad
      114, concatenated) and DIR/train_<imgsz>.txt ("index class x1 y1 x2 y2 visible" in
      letterboxed pixels; visible = share of the box inside the frame).
  tallygate_scenegen video --out CLIP.mp4 --truth CLIP.truth.csv --chickens N --boards M
      --seed S [--width 1280] [--height 720] [--fps 25] [--line-x X] [--speed PX_PER_FRAME]
      [--spacing mixed|dense|sparse] [--touching SHARE] [--speed-wobble A] [--light-change L]
      [--look standard|plant] [--boxes DIR]
      H.264 MP4 (no B-frames, keyframe every 15 frames) through the ffmpeg program; the line
      defaults to width/2, the speed (fractions allowed) to width/75. Chickens come in groups,
      each group followed by a board. --spacing sets the gaps between neighbours, --touching
      the share laid right against the one before, --speed-wobble lets the belt speed swing by
      +-A of itself, --light-change the light by +-L. Ground truth: see tools/scene_gen/README.md.
      --boxes DIR: DIR/<clip name>_<frame>.txt per frame, the YOLO labels of the objects at
      least 35 % inside it, named as tallygate-harvest names the clip's frames.
  --look plant (both): a belt, light, birds and boards the bundled model was not trained on;
      the default look is "standard".
  tallygate_scenegen truth CLIP.truth.csv
      What the clip's batches must hold: "chickens N", "boards M", then "batch K COUNT" per
      batch (chickens between boards, in crossing order), one per line.
)";

// Keys keep their leading dashes, and a repeated option overwrites the earlier value. The argument
// after a name is taken as its value whatever it looks like, so "--seed -5" works.
std::map<std::string, std::string> parse_args(int argc, char** argv, int first) {
    std::map<std::string, std::string> a;
    for (int i = first; i < argc; ++i) {
        std::string k = argv[i];
        if (k.rfind("--", 0) != 0) throw std::runtime_error("unexpected argument: " + k);
        if (k == "--no-png") {
            a[k] = "1";
            continue;
        }
        if (i + 1 >= argc) throw std::runtime_error("missing value for " + k);
        a[k] = argv[++i];
    }
    return a;
}

std::string need(const std::map<std::string, std::string>& a, const std::string& k) {
    auto it = a.find(k);
    if (it == a.end()) throw std::runtime_error("missing " + k);
    return it->second;
}

// std::stol throws on text without a number and on overflow, but reads "12x" as 12; comparing
// `used` with the length catches that. An absent option gives `def`.
long num(const std::map<std::string, std::string>& a, const std::string& k, long def) {
    auto it = a.find(k);
    if (it == a.end()) return def;
    size_t used = 0;
    long v = std::stol(it->second, &used);
    if (used != it->second.size()) throw std::runtime_error("not a number: " + k);
    return v;
}

// Like num, with one more test: std::stod accepts "inf" and "nan", which would slip through range
// checks such as `< 0` further on.
double real(const std::map<std::string, std::string>& a, const std::string& k, double def) {
    auto it = a.find(k);
    if (it == a.end()) return def;
    size_t used = 0;
    double v = std::stod(it->second, &used);
    if (used != it->second.size() || !std::isfinite(v)) throw std::runtime_error("not a number: " + k);
    return v;
}

// Creates each missing parent in turn: "a/b" makes "a" at the slash and "a/b" at the end, which is
// why the loop runs one step past the last character. A leading slash leaves `cur` empty and is
// skipped.
void make_dir(const std::string& p) {
    std::string cur;
    for (size_t i = 0; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '/') {
            // A directory that exists already is no error, so repeated runs can write to the same
            // place.
            if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
                throw std::runtime_error("cannot create directory " + cur);
        }
        if (i < p.size()) cur += p[i];
    }
}

// Objects less than this share inside the frame get no label: too little of them shows for a
// person, or a model, to tell what they are.
constexpr float kLabelMinVisible = 0.35f;

// "class cx cy w h", normalised to the frame.
std::string yolo_label(const SceneBox& b, int width, int height) {
    // For a box from y1 = 180 to y2 = 540 in a frame 720 high, the vertical centre and the height
    // both come out as 0.5. The line carries its own newline.
    char line[128];
    std::snprintf(line, sizeof line, "%d %.6f %.6f %.6f %.6f\n", b.class_id, b.cx() / width,
                  0.5f * (b.y1 + b.y2) / height, (b.x2 - b.x1) / width, (b.y2 - b.y1) / height);
    return line;
}

SceneLook look_of(const std::map<std::string, std::string>& a) {
    auto it = a.find("--look");
    if (it == a.end() || it->second == "standard") return SceneLook::Standard;
    if (it->second == "plant") return SceneLook::Plant;
    throw std::runtime_error("--look is standard or plant");
}

// Same letterbox as the detector: scale to fit, centre, pad with 114, RGB order.
cv::Mat letterbox(const cv::Mat& bgr, int imgsz, float& scale, int& top, int& left) {
    // The smaller ratio lets both sides fit. A 1280 x 720 frame with imgsz 320 gives min(0.444,
    // 0.25) = 0.25, so 320 x 180 pixels with top 70 and left 0. The caller needs scale, top and
    // left to move the boxes the same way.
    scale = std::min(float(imgsz) / bgr.rows, float(imgsz) / bgr.cols);
    int nh = static_cast<int>(bgr.rows * scale), nw = static_cast<int>(bgr.cols * scale);
    cv::Mat resized;
    cv::resize(bgr, resized, cv::Size(nw, nh), 0, 0, cv::INTER_LINEAR);
    cv::Mat canvas(imgsz, imgsz, CV_8UC3, cv::Scalar(114, 114, 114));
    // When the spare space is odd, the extra pixel of padding falls at the bottom or the right.
    top = (imgsz - nh) / 2;
    left = (imgsz - nw) / 2;
    // The target region has exactly the size of `resized`, so the pixels are written into the
    // canvas itself.
    resized.copyTo(canvas(cv::Rect(left, top, nw, nh)));
    cv::cvtColor(canvas, canvas, cv::COLOR_BGR2RGB);
    return canvas;
}

// Renders `count` frames and writes them as PNG with YOLO labels, as one packed set, or as both.
// The two outputs are independent: --no-png turns off the first, and a missing or zero --imgsz the
// second.
int run_images(const std::map<std::string, std::string>& a) {
    const std::string out = need(a, "--out");
    const long count = num(a, "--count", 100);
    const long seed = num(a, "--seed", 1);
    const long imgsz = num(a, "--imgsz", 0);
    const bool png = a.count("--no-png") == 0;
    const SceneLook look = look_of(a);
    if (png) {
        make_dir(out + "/images");
        make_dir(out + "/labels");
    } else {
        make_dir(out);
    }
    std::ofstream pack_px, pack_lb;
    if (imgsz > 0) {
        pack_px.open(out + "/train_" + std::to_string(imgsz) + ".u8", std::ios::binary);
        pack_lb.open(out + "/train_" + std::to_string(imgsz) + ".txt");
        if (!pack_px || !pack_lb) throw std::runtime_error("cannot write the packed set");
    }
    // Mostly the camera's 16:9, some other shapes so the letterbox varies.
    const cv::Size sizes[] = {{1280, 720}, {1280, 720}, {960, 540}, {1920, 1080},
                              {640, 360},  {800, 600},  {720, 720}, {1280, 720}};
    // Picks the frame sizes only; each picture gets its own seed below. Both follow from --seed,
    // so a run can be repeated.
    SceneRng pick(static_cast<uint64_t>(seed) * 31 + 7);
    std::vector<SceneBox> boxes;
    cv::Mat frame;
    for (long i = 0; i < count; ++i) {
        // The range has to match the eight entries of `sizes`. 1280 x 720 is listed three times to
        // come up more often.
        const cv::Size sz = sizes[pick.uniform_int(0, 7)];
        // Seed 1 gives frame 5 the value 1000008, and seed 2 starts at 2000006, so runs with
        // neighbouring seeds share no frame seed until a run passes 1000003 frames.
        const uint64_t s = static_cast<uint64_t>(seed) * 1000003ULL + static_cast<uint64_t>(i);
        render_training_frame(s, sz.width, sz.height, frame, boxes, look);
        char name[32];
        std::snprintf(name, sizeof name, "%06ld", i);
        if (png) {
            cv::imwrite(out + "/images/" + name + ".png", frame);
            std::ofstream lb(out + "/labels/" + name + ".txt");
            for (const auto& b : boxes)
                if (b.visible >= kLabelMinVisible) lb << yolo_label(b, sz.width, sz.height);
        }
        if (imgsz > 0) {
            float scale;
            int top, left;
            cv::Mat lb = letterbox(frame, static_cast<int>(imgsz), scale, top, left);
            // The canvas is one continuous block, so a single write covers it. With imgsz 320 each
            // frame takes 320 * 320 * 3 = 307200 bytes, and frame i starts at i times that.
            pack_px.write(reinterpret_cast<const char*>(lb.data),
                          static_cast<std::streamsize>(lb.total() * 3));
            // Unlike the PNG labels, these include boxes that hardly show; the visible share is
            // written with each one so the reader of the set can choose its own limit.
            for (const auto& b : boxes) {
                char line[160];
                // Boxes go through the same scale and shift as the pixels. In the 1280 x 720
                // example above, y = 200 becomes 200 * 0.25 + 70 = 120.
                std::snprintf(line, sizeof line, "%ld %d %.2f %.2f %.2f %.2f %.3f\n", i, b.class_id,
                              b.x1 * scale + left, b.y1 * scale + top, b.x2 * scale + left,
                              b.y2 * scale + top, b.visible);
                pack_lb << line;
            }
        }
    }
    // Flushing brings out errors still held back by buffering, and a stream that failed earlier
    // stays failed, so this one test covers all the writes.
    if (imgsz > 0 && (!pack_px.flush() || !pack_lb.flush()))
        throw std::runtime_error("write failed");
    std::cout << "wrote " << count << " frames to " << out << "\n";
    return 0;
}

// Reads and checks the options, lets write_clip render the clip and report the crossings, then
// writes the optional label files and the truth file.
int run_video(const std::map<std::string, std::string>& a) {
    SceneConfig cfg;
    const std::string out = need(a, "--out");
    const std::string truth = need(a, "--truth");
    cfg.chickens = static_cast<int>(num(a, "--chickens", 10));
    cfg.boards = static_cast<int>(num(a, "--boards", 1));
    cfg.seed = static_cast<uint64_t>(num(a, "--seed", 1));
    // Clearing the lowest bit makes the size even (1281 becomes 1280), as H.264 in the usual 4:2:0
    // format requires. The default line below is taken from this adjusted width.
    cfg.width = static_cast<int>(num(a, "--width", 1280)) & ~1;
    cfg.height = static_cast<int>(num(a, "--height", 720)) & ~1;
    cfg.speed = static_cast<float>(real(a, "--speed", 0));
    // "mixed" leaves the gaps that SceneConfig starts with.
    const std::string spacing = a.count("--spacing") ? a.at("--spacing") : "mixed";
    if (spacing == "dense") {
        cfg.gap_min = -0.04f;
        cfg.gap_max = 0.25f;
    } else if (spacing == "sparse") {
        cfg.gap_min = 0.3f;
        cfg.gap_max = 1.2f;
    } else if (spacing != "mixed") {
        throw std::runtime_error("--spacing is dense, sparse or mixed");
    }
    cfg.touching = static_cast<float>(real(a, "--touching", 0));
    cfg.speed_wobble = static_cast<float>(real(a, "--speed-wobble", 0));
    cfg.light_change = static_cast<float>(real(a, "--light-change", 0));
    cfg.look = look_of(a);
    const std::string boxes_dir = a.count("--boxes") ? a.at("--boxes") : "";
    // A touching share of exactly 1 is allowed, but the wobble must stay below 1: it is a swing by
    // a share of the speed itself, and at 1 the belt would come to a halt.
    if (cfg.speed < 0 || cfg.touching < 0 || cfg.touching > 1 || cfg.speed_wobble < 0 ||
        cfg.speed_wobble >= 1 || cfg.light_change < 0 || cfg.light_change >= 1)
        throw std::runtime_error("bad speed, touching share, speed wobble or light change");
    const int fps = static_cast<int>(num(a, "--fps", 25));
    const int line_x = static_cast<int>(num(a, "--line-x", cfg.width / 2));
    if (cfg.width < 64 || cfg.height < 64 || fps <= 0 || cfg.chickens < 0 || cfg.boards < 0)
        throw std::runtime_error("bad size, rate or counts");

    Scene scene(cfg);
    const int n = scene.object_count();
    // Opened before the clip is rendered, so a path that cannot be written fails before the long
    // work starts.
    std::ofstream gt(truth);
    if (!gt) throw std::runtime_error("cannot write " + truth);
    std::vector<std::string> box_lines;
    std::vector<std::vector<SceneBox>> frame_boxes;
    if (!boxes_dir.empty()) make_dir(boxes_dir);
    // Per-frame boxes are requested only for --boxes; a null pointer leaves them out. The box
    // lines are always collected, since they end the truth file.
    const ClipTruth t = write_clip(scene, out, fps, line_x, &box_lines,
                                   boxes_dir.empty() ? nullptr : &frame_boxes);
    if (!boxes_dir.empty()) {
        // Frames numbered from 0 in reading order, as the pipeline numbers them; a frame
        // without objects gets an empty file, which says so.
        // Named as tallygate-harvest names the clip's frames, so the truth labels
        // land on the same names and replace the model's.
        const std::string stem = boxes_dir + "/" + source_stem(out);
        for (size_t f = 0; f < frame_boxes.size(); ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "_%06zu.txt", f);
            std::ofstream lb(stem + name, std::ios::trunc);
            for (const auto& b : frame_boxes[f])
                if (b.visible >= kLabelMinVisible) lb << yolo_label(b, cfg.width, cfg.height);
            if (!lb.flush()) throw std::runtime_error("cannot write " + stem + name);
        }
    }
    const int* crossings = t.crossings;
    const std::vector<int>& cross = t.crossing;
    // read_belt_truth refuses a file whose first line does not start with this text up to "truth",
    // so the two have to change together.
    gt << "# tallygate_scenegen ground truth v1\n";
    gt << "scene," << cfg.width << "," << cfg.height << "," << fps << "," << scene.frame_count()
       << "," << line_x << "," << cfg.seed << "," << cfg.chickens << "," << cfg.boards << "\n";
    gt << "crossings," << crossings[0] << "," << crossings[1] << "\n";
    // One line per object, also for those that never crossed. read_belt_truth relies on the order
    // id, class, crossing frame.
    for (int i = 0; i < n; ++i)
        gt << "object," << i << "," << scene.object_class(i) << "," << cross[i] << "\n";
    for (const auto& l : box_lines) gt << l << "\n";
    if (!gt.flush()) throw std::runtime_error("cannot write " + truth);
    std::cout << "wrote " << out << ": " << scene.frame_count() << " frames, " << crossings[0]
              << " chicken and " << crossings[1] << " board crossings at x=" << line_x << "\n";
    return 0;
}

}  // namespace

// Batches are numbered from 1 in the output, though the list starts at 0.
int run_truth(const std::string& path) {
    const BeltTruth t = read_belt_truth(path);
    std::cout << "chickens " << t.chickens << "\nboards " << t.boards << "\n";
    for (size_t b = 0; b < t.batch_counts.size(); ++b)
        std::cout << "batch " << b + 1 << " " << t.batch_counts[b] << "\n";
    return 0;
}

int main(int argc, char** argv) {
    // Handled ahead of the other commands because it takes a bare path, which parse_args would
    // refuse. Without the path, the command falls through to the usage text. Its failures return
    // 1, those of the other commands 2.
    if (argc == 3 && std::string(argv[1]) == "truth") {
        try {
            return run_truth(argv[2]);
        } catch (const std::exception& e) {
            std::cerr << "tallygate_scenegen: " << e.what() << "\n";
            return 1;
        }
    }
    if (argc < 2 || (std::string(argv[1]) != "images" && std::string(argv[1]) != "video")) {
        std::cerr << kUsage;
        return 2;
    }
    try {
        // Starts at 2 to skip the program and command names. Errors thrown while parsing or
        // running all end in the handler below.
        auto a = parse_args(argc, argv, 2);
        return std::string(argv[1]) == "images" ? run_images(a) : run_video(a);
    } catch (const std::exception& e) {
        std::cerr << "tallygate_scenegen: " << e.what() << "\n" << kUsage;
        return 2;
    }
}
