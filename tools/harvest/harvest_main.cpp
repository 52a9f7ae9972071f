// tallygate-harvest: writes frames of a plant's own footage, with the model's detections as
// YOLO labels, for a person to correct in a labelling tool and train the model on.
//
// The footage runs through the service's own pipeline (the same capture source, model,
// trackers and crossing test), so the frames picked around crossings are the moments the
// counting hinges on at that plant. Nothing of the service's is touched: the batch store
// lives in a scratch folder removed afterwards, and no view, recording, page, MQTT or CSV
// runs. Frames are written as read, never drawn on.
#include <stdlib.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "config/app_config.hpp"
#include "detect/class_names.hpp"
#include "harvest_rules.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/tool_run.hpp"

namespace {

const char* kUsage =
    "usage: tallygate-harvest [--config FILE.env] --source PATH_OR_URL --out DIR\n"
    "                         [--every N] [--around K] [--min-change D] [--max-frames M]\n"
    "                         [--model PATH]\n"
    "  --config FILE   the service's configuration (model, classes, thresholds, line);\n"
    "                  without it the built-in defaults\n"
    "  --source S      a video file or a camera's stream address\n"
    "  --out DIR       writes DIR/images/<name>_<frame>.jpg, DIR/labels/<name>_<frame>.txt\n"
    "                  (YOLO: \"class cx cy w h\", normalised) and DIR/classes.txt;\n"
    "                  DIR/dataset.txt lists the frames' paths, one a line: the calibration\n"
    "                  frames of the board's 8-bit conversion and of NPU_CALIBRATION\n"
    "  --every N       every N-th frame (default 25)\n"
    "  --around K      the K frames before and after each crossing (default 3)\n"
    "  --min-change D  a frame whose mean grey difference to the last written one is below D\n"
    "                  (0..255) is not written: a still belt gives one frame (default 2.0);\n"
    "                  the frames with a crossing are always written\n"
    "  --max-frames M  stop after M frames (needed to end a stream; Ctrl-C also ends it)\n"
    "  --model PATH    the detector model (instead of the configuration's MODEL_PATH)\n"
    "Exit status: 0 done, 1 the source, model or output folder failed, 2 bad use.\n";

struct Options {
    std::string config;
    std::string source;
    std::string out;
    std::string model;
    int every = 25;
    int around = 3;
    double min_change = 2.0;
    long max_frames = 0;
};

bool parse_number(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0';
}

// False on bad use; `help` when usage was asked for.
bool parse_args(int argc, char** argv, Options& o, bool& help) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            help = true;
            return true;
        }
        if (i + 1 >= argc) {
            std::cerr << "tallygate-harvest: " << a << " needs a value\n";
            return false;
        }
        const char* v = argv[++i];
        double n = 0;
        if (a == "--config") {
            o.config = v;
        } else if (a == "--source") {
            o.source = v;
        } else if (a == "--out") {
            o.out = v;
        } else if (a == "--model") {
            o.model = v;
        } else if (a == "--every" && parse_number(v, n) && n >= 1 && n == static_cast<int>(n)) {
            o.every = static_cast<int>(n);
        } else if (a == "--around" && parse_number(v, n) && n >= 0 && n <= 1000 &&
                   n == static_cast<int>(n)) {
            o.around = static_cast<int>(n);
        } else if (a == "--min-change" && parse_number(v, n) && n >= 0 && n <= 255) {
            o.min_change = n;
        } else if (a == "--max-frames" && parse_number(v, n) && n >= 1 &&
                   n == static_cast<long>(n)) {
            o.max_frames = static_cast<long>(n);
        } else {
            std::cerr << "tallygate-harvest: bad argument: " << a << " " << v << "\n";
            return false;
        }
    }
    if (o.source.empty() || o.out.empty()) {
        std::cerr << "tallygate-harvest: --source and --out are required\n";
        return false;
    }
    return true;
}

std::atomic<bool> g_stop{false};

extern "C" void on_signal(int) {
    g_stop.store(true);
}

// Picks and writes the frames as the pipeline hands them over. Owns the ring of the last
// frames passed over (clones, with their detections) and the grey copy of the last frame
// written. Runs on the pipeline's thread; a file that cannot be written throws, which ends
// the run with status 1.
class Harvester : public FrameOutput {
  public:
    struct Figures {
        long read = 0;
        long written = 0;
        long near_duplicates = 0;
        long crossings = 0;
    };

    Harvester(const Options& o, std::string stem, std::atomic<bool>& stop)
        : o_(o), stem_(std::move(stem)), stop_(stop), picker_(o.every, o.around) {}

    void frame_read(const cv::Mat& frame, bool) override { current_ = frame.clone(); }

    void frame_done(const FrameReport& r, cv::Mat&) override {
        // The loop may read one more frame before it sees the stop.
        if (o_.max_frames > 0 && r.frame_number >= o_.max_frames) return;
        ++figures_.read;
        const std::vector<Detection> dets =
            r.detections ? one_box_per_object(*r.detections) : std::vector<Detection>{};
        const size_t crossings = r.crossings ? r.crossings->size() : 0;
        figures_.crossings += static_cast<long>(crossings);
        const long n = r.frame_number;
        const std::vector<long> now = picker_.next(n, crossings > 0);
        for (long f : now) {
            if (f == n) {
                // A crossing's own frame is the one labelling needs most; it is written
                // even when the belt barely moved since the last frame written.
                write(current_, dets, n, crossings > 0);
                continue;
            }
            for (const Held& h : ring_)
                if (h.frame_number == f) write(h.frame, h.detections, f, false);
        }
        if (now.empty() || now.back() != n) ring_.push_back({n, current_, dets});
        const auto& held = picker_.held();
        while (!ring_.empty() &&
               (held.empty() || ring_.front().frame_number < held.front()))
            ring_.pop_front();
        if (o_.max_frames > 0 && figures_.read >= o_.max_frames) stop_.store(true);
    }

    const Figures& figures() const { return figures_; }

  private:
    struct Held {
        long frame_number;
        cv::Mat frame;
        std::vector<Detection> detections;
    };

    void write(const cv::Mat& frame, const std::vector<Detection>& dets, long frame_number,
               bool always) {
        if (frame.empty()) return;
        cv::Mat grey = to_grey(frame);
        if (!always && !last_written_grey_.empty() &&
            mean_grey_difference(grey, last_written_grey_) < o_.min_change) {
            ++figures_.near_duplicates;
            return;
        }
        char name[32];
        std::snprintf(name, sizeof name, "_%06ld", frame_number);
        const std::string base = stem_ + name;
        const std::string image = o_.out + "/images/" + base + ".jpg";
        if (!cv::imwrite(image, frame, {cv::IMWRITE_JPEG_QUALITY, 95}))
            throw std::runtime_error("cannot write " + image);
        // The label file is written even when empty: a frame without birds is a labelled
        // frame too, and labelling tools pair images and labels by name.
        const std::string label = o_.out + "/labels/" + base + ".txt";
        std::ofstream out(label, std::ios::trunc);
        for (const Detection& d : dets) out << yolo_label_line(d, frame.cols, frame.rows) << "\n";
        if (!out.flush()) throw std::runtime_error("cannot write " + label);
        // The frames' list in the vendor toolkit's dataset form: its 8-bit conversion takes
        // each output's range from these frames, and so does NPU_CALIBRATION here.
        const std::string list_path = o_.out + "/dataset.txt";
        std::ofstream list(list_path, std::ios::app);
        list << std::filesystem::absolute(image).string() << "\n";
        if (!list.flush()) throw std::runtime_error("cannot write " + list_path);
        last_written_grey_ = std::move(grey);
        ++figures_.written;
    }

    const Options& o_;
    std::string stem_;
    std::atomic<bool>& stop_;
    FramePicker picker_;
    cv::Mat current_;
    std::deque<Held> ring_;  // mirrors picker_.held()
    cv::Mat last_written_grey_;
    Figures figures_;
};

int harvest(const Options& o) {
    AppConfig config;
    if (!o.config.empty()) {
        try {
            for (const auto& w : config.load_from_env(o.config.c_str()))
                std::cerr << "tallygate-harvest: " << w << "\n";
        } catch (const ConfigError& e) {
            for (const auto& line : e.lines()) std::cerr << "tallygate-harvest: " << line << "\n";
            return 1;
        }
    }
    config.SOURCE = o.source;
    if (!o.model.empty()) config.MODEL_PATH = o.model;

    std::error_code made;
    std::filesystem::create_directories(o.out + "/images", made);
    if (!made) std::filesystem::create_directories(o.out + "/labels", made);
    if (made) {
        std::cerr << "tallygate-harvest: cannot create " << o.out << ": " << made.message()
                  << "\n";
        return 1;
    }

    const ToolRun run("harvest");
    const bool live = is_live_source(config.SOURCE);
    PipelineSettings s = run.settings(config, live);
    // A frame the motion gate keeps from the detector has no detections: written, its
    // labels would say the belt is empty while birds lie on it.
    s.motion_detection = false;

    // The model is loaded here rather than by the pipeline, for its class names; the classes
    // are chosen the way the pipeline chooses them.
    std::streambuf* saved = std::cout.rdbuf(std::cerr.rdbuf());
    auto model = std::make_unique<ModelDetector>(s.detector);
    std::cout.rdbuf(saved);
    if (!model->is_loaded()) {
        if (model->load_error().empty())
            std::cerr << "tallygate-harvest: cannot load the model " << s.detector.model_path
                      << "\n";
        return 1;
    }
    const ClassIds ids = resolve_class_ids(model->class_names(), model->class_count(), s.classes);
    if (!ids.ok()) {
        for (const auto& line : ids.errors) std::cerr << "tallygate-harvest: " << line << "\n";
        return 1;
    }
    s.counting.ayam_class_id = ids.ayam;
    s.counting.talenan_class_id = ids.talenan;
    {
        const std::string path = o.out + "/classes.txt";
        std::ofstream names(path, std::ios::trunc);
        for (const auto& name : label_class_names(model->class_names(), model->class_count(),
                                                  ids.ayam, ids.talenan))
            names << name << "\n";
        if (!names.flush()) {
            std::cerr << "tallygate-harvest: cannot write " << path << "\n";
            return 1;
        }
    }

    auto harvester = std::make_shared<Harvester>(o, source_stem(o.source), g_stop);
    PipelineParts parts;
    parts.detector = std::move(model);
    int rc = 0;
    {
        Pipeline pipeline(std::move(s), g_stop, std::move(parts));
        pipeline.add_output(harvester);
        rc = pipeline.run();
    }
    const auto& f = harvester->figures();
    std::printf("frames read %ld, written %ld, skipped as near-duplicates %ld, crossings %ld\n",
                f.read, f.written, f.near_duplicates, f.crossings);
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool help = false;
    if (!parse_args(argc, argv, o, help)) {
        std::cerr << kUsage;
        return 2;
    }
    if (help) {
        std::cout << kUsage;
        return 0;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    try {
        return harvest(o);
    } catch (const std::exception& e) {
        std::cerr << "tallygate-harvest: " << e.what() << "\n";
        return 1;
    }
}
