// tallygate_accuracy: counts a matrix of generated belt clips through the service's detector and
// counting core and prints truth against count, batch by batch.
//
// Each clip is rendered by the scene generator and encoded to H.264 like a camera's file, then
// decoded and detected frame by frame; the detections are replayed through the counting core
// with each frame's time taken from the frame rate, as the service does for a file. A cutting
// board's crossing closes a batch. Clips and detections are kept in a cache folder, keyed by
// everything that makes them, so a second run (other tracker settings, say) only counts again.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/videoio.hpp>

#include "clock/run_clock.hpp"
#include "config/app_config.hpp"
#include "count/counting_core.hpp"
#include "detect/rknn_yolo.hpp"
#include "pipeline/model_baseline.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/tool_run.hpp"
#include "scene_clip.hpp"
#include "scene_gen.hpp"
#include "synth_stream.hpp"

namespace {

const char* kUsage =
    "usage: tallygate_accuracy [--seeds report|tune|check] [--quick]\n"
    "                          [--table all|base|wide|streams|plant]\n"
    "                          [--only TEXT] [--cached] [--jobs N] [--trace]\n"
    "                          [--cache DIR] [--model PATH] [--conf C] [--imgsz N]\n"
    "                          [--track0 H,L,M,B,N[,W,D]] [--track1 H,L,M,B,N[,W,D]] [--list]\n"
    "                          [--npu-outputs float32|float16|int8 [--calibration LIST]]\n"
    "  --seeds S     report (default): the seeds the figures are given on; tune: a separate\n"
    "                set to tune settings on, so that the report is not fitted to its own clips;\n"
    "                check: a third set, for checking limits once chosen on seeds nobody has\n"
    "                looked at (36 plant clips, both belt kinds)\n"
    "  --quick       one clip per speed at 720p 25 fps only\n"
    "  --table T     all (default); base: the first matrix (3 to 15 px/frame); wide: the\n"
    "                clips past it and the noisy streams; streams: the noisy streams only;\n"
    "                plant: clips of the plant look the model was never trained on, where\n"
    "                the model-fit watch must warn within the first batch\n"
    "  --only TEXT   only the clips whose name contains TEXT\n"
    "  --jobs N      clips rendered and detected at once (default 2)\n"
    "  --cache DIR   where clips and detections are kept (default out/accuracy)\n"
    "  --model PATH  detector model (default models/tallygate_yolo320.onnx)\n"
    "  --conf C, --imgsz N   detector settings (default: the service's)\n"
    "  --track0/--track1 H,L,M,B,N  chicken/board tracker: high, low and match thresholds,\n"
    "                buffer, min hits, confirmation window, motion match distance (default:\n"
    "                the service's)\n"
    "  --npu-outputs T  the model's outputs as the board's NPU hands them out: float16, or\n"
    "                int8 with the ranges of the frames in LIST (NPU_OUTPUTS, NPU_CALIBRATION)\n"
    "  --cached      only the clips whose detections are in the cache: a quick re-count\n"
    "                after a change to counting or its warnings, without making clips\n"
    "  --list        print the clips of the matrix and stop\n"
    "  --trace       each counted chicken's clip frame, box, score and the model-fit signals\n"
    "                raised then, and each crossing no detection explained with its size, on\n"
    "                standard error (for choosing the model-fit limits)\n"
    "After the tables, every run's warnings (each model-fit signal raised, and \"falls behind\n"
    "the belt\") and their totals by look: on the standard look and the noisy streams each\n"
    "one is a false alarm.\n"
    "Exit status: 0 when every clip is counted exactly, 1 when any is not, 2 on bad use.\n";

struct Clip {
    std::string name;
    std::string file;  // name of the cached clip and detections (shared by the skip variants)
    SceneConfig scene;
    int fps = 25;
    std::string belt;
    // Processed frames are every skip_min-th to skip_max-th frame, as when the loop falls behind
    // a live camera and takes the newest frame; 1, 1: every frame.
    int skip_min = 1;
    int skip_max = 1;
};

struct Options {
    std::string seeds = "report";
    std::string table = "all";  // all, base (the first matrix), wide (past it), streams
    bool quick = false;
    bool list = false;
    bool trace = false;
    bool cached = false;
    std::string only;
    int jobs = 2;
    std::string cache = "out/accuracy";
    std::string model = "models/tallygate_yolo320.onnx";
    AppConfig config;
};

// What the model-fit watch said over one run: the clip frame at which each
// signal was first raised (-1: never) and the figures it judged on.
struct FitSeen {
    int first[kFitSignals] = {-1, -1, -1, -1, -1};
    int raised[kFitSignals] = {};  // warnings: each time a signal was raised
    int odd_boxes = 0;
    double most_low_share = 0.0;  // of whole chicken boxes scoring well below the baseline
    double most_tracks_per_chicken = 0.0;
    // How far a counted chicken's box came from the chickens' (area, shape).
    double most_area_apart = 0.0, most_aspect_apart = 0.0;
    bool any() const {
        for (int f : first)
            if (f >= 0) return true;
        return false;
    }
    int earliest() const {
        int e = -1;
        for (int f : first)
            if (f >= 0 && (e < 0 || f < e)) e = f;
        return e;
    }
    std::string names() const {
        std::string s;
        for (int i = 0; i < kFitSignals; ++i)
            if (first[i] >= 0)
                s += (s.empty() ? "" : ",") + std::string(fit_signal_name(static_cast<FitSignal>(i))) +
                     "@" + std::to_string(first[i]);
        return s.empty() ? "-" : s;
    }
};

struct Outcome {
    bool ok = false;
    FitSeen fit;
    int first_board_frame = -1;  // the first board's crossing in the truth
    std::string belt_kind;       // plant look: mesh or plastic
    std::string error;
    std::vector<int> truth;    // chickens per batch
    std::vector<int> counted;  // chickens per batch
    int boards_truth = 0;
    int boards_counted = 0;
    int misses = 0;
    int extras = 0;
    int frames = 0;
    // The belt as the generator made it and as the pace check measured it
    // (medians over the frames it knew it), and its warnings.
    double truth_px_per_second = 0.0, truth_width = 0.0;
    double px_per_second = 0.0, width = 0.0;
    double within_share = 0.0;  // frames whose speed and width were both within 20 %
    int behind_warnings = 0;
};

bool parse_tracker(const std::string& text, float& high, float& low, float& match, int& buffer,
                   int& hits, int& window, float& dist) {
    const int n = std::sscanf(text.c_str(), "%f,%f,%f,%d,%d,%d,%f", &high, &low, &match, &buffer,
                              &hits, &window, &dist);
    return n == 5 || n == 7;
}

bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else if (a == "--quick") {
            o.quick = true;
        } else if (a == "--list") {
            o.list = true;
        } else if (a == "--trace") {
            o.trace = true;
        } else if (a == "--cached") {
            o.cached = true;
        } else if (a == "--seeds" && has_value) {
            o.seeds = argv[++i];
            if (o.seeds != "report" && o.seeds != "tune" && o.seeds != "check") return false;
        } else if (a == "--table" && has_value) {
            o.table = argv[++i];
            if (o.table != "all" && o.table != "base" && o.table != "wide" &&
                o.table != "streams" && o.table != "plant")
                return false;
        } else if (a == "--only" && has_value) {
            o.only = argv[++i];
        } else if (a == "--jobs" && has_value) {
            o.jobs = std::atoi(argv[++i]);
            if (o.jobs < 1) return false;
        } else if (a == "--cache" && has_value) {
            o.cache = argv[++i];
        } else if (a == "--model" && has_value) {
            o.model = argv[++i];
        } else if (a == "--conf" && has_value) {
            o.config.CONF = std::strtof(argv[++i], nullptr);
        } else if (a == "--imgsz" && has_value) {
            o.config.IMGSZ = std::atoi(argv[++i]);
        } else if (a == "--npu-outputs" && has_value) {
            o.config.NPU_OUTPUTS = argv[++i];
            if (o.config.NPU_OUTPUTS != "float32" && o.config.NPU_OUTPUTS != "float16" &&
                o.config.NPU_OUTPUTS != "int8")
                return false;
        } else if (a == "--calibration" && has_value) {
            o.config.NPU_CALIBRATION = argv[++i];
        } else if (a == "--track0" && has_value) {
            AppConfig& c = o.config;
            if (!parse_tracker(argv[++i], c.TRACK_HIGH_THRESH_0, c.TRACK_LOW_THRESH_0,
                               c.TRACK_MATCH_THRESH_0, c.TRACK_BUFFER_0, c.TRACK_MIN_HITS_0,
                               c.TRACK_CONFIRM_WINDOW_0, c.TRACK_MATCH_DIST_0))
                return false;
        } else if (a == "--track1" && has_value) {
            AppConfig& c = o.config;
            if (!parse_tracker(argv[++i], c.TRACK_HIGH_THRESH_1, c.TRACK_LOW_THRESH_1,
                               c.TRACK_MATCH_THRESH_1, c.TRACK_BUFFER_1, c.TRACK_MIN_HITS_1,
                               c.TRACK_CONFIRM_WINDOW_1, c.TRACK_MATCH_DIST_1))
                return false;
        } else {
            std::cerr << "tallygate_accuracy: bad argument: " << a << "\n";
            return false;
        }
    }
    if (o.config.NPU_OUTPUTS == "int8" && o.config.NPU_CALIBRATION.empty()) {
        std::cerr << "tallygate_accuracy: --npu-outputs int8 needs --calibration\n";
        return false;
    }
    return true;
}

// The matrix: belt speeds from 3 to 15 px/frame at 720p and 1080p, 25 and 30 fps, sparse belts
// and dense ones where a third of the birds touch the one before; then belts whose speed swings
// and whose light changes.
std::vector<Clip> full_matrix(const Options& o) {
    const uint64_t base = o.seeds == "report" ? 5000 : o.seeds == "tune" ? 9000 : 6000;
    std::vector<Clip> clips;
    uint64_t index = 0;
    const auto add = [&](int w, int h, int fps, float speed, const std::string& belt) {
        Clip c;
        c.fps = fps;
        c.belt = belt;
        c.scene.width = w;
        c.scene.height = h;
        c.scene.speed = speed;
        c.scene.seed = base + index++;
        c.scene.boards = 2;
        if (belt == "sparse") {
            c.scene.chickens = 12;
            c.scene.gap_min = 0.3f;
            c.scene.gap_max = 1.2f;
        } else {
            c.scene.chickens = 18;
            c.scene.gap_min = -0.04f;
            c.scene.gap_max = 0.25f;
            c.scene.touching = 0.35f;
        }
        if (belt == "varied") {
            c.scene.speed_wobble = 0.3f;
            c.scene.light_change = 0.25f;
        }
        char name[96];
        std::snprintf(name, sizeof name, "%dp%d-%s-%04.1f-s%llu", h, fps, belt.c_str(),
                      static_cast<double>(speed), static_cast<unsigned long long>(c.scene.seed));
        c.name = name;
        c.file = name;
        clips.push_back(c);
    };
    const float speeds[] = {3, 6, 9, 12, 15};
    if (o.quick) {
        for (float s : speeds) add(1280, 720, 25, s, "dense");
        return clips;
    }
    if (o.table == "streams") return clips;
    if (o.table == "plant") {
        // A look the bundled model was never trained on, both spacings; the belt's kind (mesh
        // or plastic) follows from the seed.
        const uint64_t plant_base = o.seeds == "report" ? 5300 : o.seeds == "tune" ? 9300 : 6300;
        const int n = o.seeds == "report" ? 8 : o.seeds == "tune" ? 4 : 36;
        for (int i = 0; i < n; ++i) {
            Clip c;
            c.belt = i % 2 == 0 ? "mixed" : "dense";
            c.scene.seed = plant_base + static_cast<uint64_t>(i);
            c.scene.chickens = 24;
            c.scene.boards = 3;
            c.scene.look = SceneLook::Plant;
            c.scene.speed = 1280.0f / 75.0f;
            if (c.belt == "dense") {
                c.scene.gap_min = -0.04f;
                c.scene.gap_max = 0.25f;
                c.scene.touching = 0.1f;
            }
            char name[96];
            std::snprintf(name, sizeof name, "plant-720p25-%s-s%llu", c.belt.c_str(),
                          static_cast<unsigned long long>(c.scene.seed));
            c.name = name;
            c.file = name;
            clips.push_back(c);
        }
        return clips;
    }
    for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}})
        for (int fps : {25, 30})
            for (const char* belt : {"sparse", "dense"})
                for (float s : speeds) add(w, h, fps, s, belt);
    for (float s : {5.0f, 10.0f}) {
        add(1280, 720, 25, s, "varied");
        add(1920, 1080, 30, s, "varied");
    }
    if (o.table == "base") return clips;
    const size_t base_clips = clips.size();
    // Past the range above, up to half the smallest bird's width per frame, and smaller
    // cameras. Added after the clips above, so that theirs keep their seeds.
    for (const char* belt : {"sparse", "dense"}) {
        for (float s : {18.0f, 24.0f, 32.0f}) add(1280, 720, 25, s, belt);
        for (float s : {24.0f, 40.0f}) add(1920, 1080, 25, s, belt);
        for (float s : {5.0f, 10.0f, 15.0f, 20.0f}) add(640, 360, 25, s, belt);
    }
    for (float s : {3.0f, 6.0f}) add(320, 180, 25, s, "sparse");
    add(1280, 720, 25, 20.0f, "varied");
    add(640, 360, 25, 12.0f, "varied");
    // The speeds at which the earlier tracker lost birds, boards and batches.
    add(1280, 720, 25, 26.0f, "sparse");
    add(1280, 720, 25, 26.0f, "dense");
    add(1280, 720, 25, 16.0f, "dense");
    // A loop that falls behind: the clips of a few belts above, of which only every 2nd to 4th
    // frame is processed (the detections are the same; no clip is made twice).
    const size_t made = clips.size();
    for (size_t i = 0; i < made; ++i) {
        const Clip& c = clips[i];
        const bool pick = (c.scene.height == 720 && c.fps == 25 && c.belt != "sparse" &&
                           (c.scene.speed == 6.0f || c.scene.speed == 9.0f)) ||
                          (c.scene.height == 1080 && c.fps == 25 && c.belt == "dense" &&
                           c.scene.speed == 6.0f) ||
                          (c.scene.height == 360 && c.belt == "dense" && c.scene.speed == 5.0f);
        if (!pick) continue;
        Clip k = c;
        k.skip_min = 2;
        k.skip_max = 4;
        k.name += "-every2to4";
        clips.push_back(k);
    }
    if (o.table == "wide") clips.erase(clips.begin(), clips.begin() + static_cast<long>(base_clips));
    return clips;
}

std::vector<Clip> matrix(const Options& o) {
    std::vector<Clip> clips;
    for (Clip& c : full_matrix(o))
        if (o.only.empty() || c.name.find(o.only) != std::string::npos) clips.push_back(c);
    return clips;
}

// Detection streams as a noisy detector would give them (a fifth of the boxes missed, 5 px of
// jitter, one or two phantom boxes per frame, one box in twenty of the wrong class), on 1 to 6
// lanes at 3 to 20 px/frame; counted straight through the counting core.
struct StreamCase {
    std::string name;
    SynthOptions synth;
};

std::vector<StreamCase> stream_matrix(const Options& o) {
    std::vector<StreamCase> cases;
    if (o.quick || o.table == "base" || o.table == "plant") return cases;
    const unsigned base = o.seeds == "report" ? 7000 : o.seeds == "tune" ? 7500 : 8000;
    unsigned index = 0;
    for (int lanes : {1, 3, 6}) {
        for (double speed : {3.0, 6.0, 9.0, 12.0, 15.0, 18.0, 20.0}) {
            StreamCase c;
            SynthOptions& s = c.synth;
            s.seed = base + index++;
            s.objects = 600;
            s.boards = 12;
            s.lanes = lanes;
            s.box = lanes == 1 ? 120.0 : lanes == 3 ? 110.0 : 80.0;
            s.interval = 30;
            s.speed = speed;
            s.miss = 0.2;
            s.jitter = 5.0;
            s.fp = 1.5;
            s.flip = 0.05;
            char name[64];
            std::snprintf(name, sizeof name, "noisy-%dlane-%04.1f-s%u", lanes, speed, s.seed);
            c.name = name;
            if (o.only.empty() || c.name.find(o.only) != std::string::npos) cases.push_back(c);
        }
    }
    return cases;
}

// The crossings of one run in the order the counting core found them: a
// board starts the next batch.
struct Crossings {
    std::vector<int> batches{0};
    int boards = 0;
    // The pace check's view of the belt on the frames it knew it, and the
    // times it said the loop falls behind.
    std::vector<double> belt_px_per_second;
    std::vector<double> chicken_width;
    int behind_warnings = 0;
};

// What the pace check saw, frame by frame.
class PaceTally : public FrameOutput {
  public:
    explicit PaceTally(Crossings& into) : into_(into) {}
    void frame_done(const FrameReport& r, cv::Mat&) override {
        if (r.pace.behind && !behind_) ++into_.behind_warnings;
        behind_ = r.pace.behind;
        if (r.core == nullptr) return;
        const CountingCore::BeltView b = r.core->belt();
        if (!b.known) return;
        into_.belt_px_per_second.push_back(b.px_per_second);
        into_.chicken_width.push_back(b.object_width);
    }

  private:
    Crossings& into_;
    bool behind_ = false;
};

class CrossingTally : public FrameOutput {
  public:
    Crossings crossings;
    FitSeen fit;
    std::vector<long> frame_of;
    std::string trace;  // the run's name when each count is traced
    void frame_done(const FrameReport& r, cv::Mat&) override {
        const size_t k = static_cast<size_t>(r.frame_number);
        const int clip_frame = k < frame_of.size() ? static_cast<int>(frame_of[k]) : -1;
        if (!trace.empty())
            for (const CountedChicken& c : r.counted)
                std::fprintf(stderr, "trace %s frame %d track %d box %.0fx%.0f score %.3f "
                             "median %.3f low share %.3f tracks/bird %.2f raised %s\n",
                             trace.c_str(), clip_frame, c.track_id, c.box[2] - c.box[0],
                             c.box[3] - c.box[1], static_cast<double>(c.score),
                             r.fit.score_median, r.fit.low_score_share, r.fit.tracks_per_chicken,
                             r.fit.warnings.empty() ? "-" : r.fit.warnings.c_str());
        if (!trace.empty() && r.fit.unseen_crossings != unseen_seen_)
            std::fprintf(stderr, "trace %s frame %d unseen crossing of %.2f chickens, raised %s\n",
                         trace.c_str(), clip_frame, r.fit.last_unseen_size,
                         r.fit.warnings.empty() ? "-" : r.fit.warnings.c_str());
        unseen_seen_ = r.fit.unseen_crossings;
        for (int i = 0; i < kFitSignals; ++i) {
            const std::string name = fit_signal_name(static_cast<FitSignal>(i));
            const bool on =
                ("," + r.fit.warnings + ",").find("," + name + ",") != std::string::npos;
            if (on && !fit_on_[i]) ++fit.raised[i];
            fit_on_[i] = on;
            if (fit.first[i] < 0 && on) fit.first[i] = clip_frame;
        }
        fit.odd_boxes = r.fit.odd_boxes;
        fit.most_low_share = std::max(fit.most_low_share, r.fit.low_score_share);
        fit.most_tracks_per_chicken = std::max(fit.most_tracks_per_chicken, r.fit.tracks_per_chicken);
        fit.most_area_apart = std::max(fit.most_area_apart, r.fit.box_area_apart);
        fit.most_aspect_apart = std::max(fit.most_aspect_apart, r.fit.box_aspect_apart);
        for (const CrossingEvent& e : *r.crossings) {
            if (e.cls == CountClass::Ayam) {
                ++crossings.batches.back();
            } else {
                ++crossings.boards;
                crossings.batches.push_back(0);
            }
        }
    }

  private:
    bool fit_on_[kFitSignals] = {};
    int unseen_seen_ = 0;
};

// Counts given detections through the service's own pipeline: the clip's own
// frames from `video` (what the detections do not say is looked for in them),
// or blank ones for detections that come from no pixels; the batch store in a
// scratch folder, nothing drawn, recorded, served or logged. `frame_of[k]`
// is the clip frame the k-th processed frame is (a camera the loop cannot
// keep up with skips some); `line_x` and `direction`, when given, replace the
// configuration's.
Crossings count_detections(const AppConfig& config, SourceFormat format,
                           std::vector<long> frame_of,
                           std::function<std::vector<Detection>(long)> detections_of,
                           FitSeen* fit, double score_baseline, const std::string& trace = "",
                           int line_x = -1, const std::string& direction = "",
                           const std::string& video = "") {
    const ToolRun run("accuracy");
    PipelineSettings s = run.settings(config, false);
    s.model_fit.score_baseline = score_baseline;
    s.motion_detection = false;
    if (line_x >= 0) s.line_x = line_x;
    if (!direction.empty()) s.counting.cross_direction = direction;

    const cv::Mat blank(format.height, format.width, CV_8UC3, cv::Scalar::all(0));
    const double fps = format.fps;
    PipelineParts parts;
    // The clip read in order, frames not processed passed over.
    struct Reader {
        cv::VideoCapture cap;
        long next = 0;
    };
    std::shared_ptr<Reader> reader;
    if (!video.empty()) {
        reader = std::make_shared<Reader>();
        if (!reader->cap.open(video, cv::CAP_FFMPEG))
            throw std::runtime_error("cannot open " + video);
    }
    parts.source = std::make_unique<ScriptedSource>(
        format, [blank, frame_of, fps, reader](long k, cv::Mat& frame, double& position_msec) {
            if (k >= static_cast<long>(frame_of.size())) return false;
            frame = blank;
            if (reader) {
                const long want = frame_of[static_cast<size_t>(k)];
                while (reader->next < want && reader->cap.grab()) ++reader->next;
                cv::Mat decoded;
                if (reader->next == want && reader->cap.read(decoded) &&
                    decoded.size() == blank.size())
                    frame = decoded;
                ++reader->next;
            }
            position_msec = static_cast<double>(frame_of[static_cast<size_t>(k)]) * 1000.0 / fps;
            return true;
        });
    parts.detector = std::make_unique<ScriptedDetector>([frame_of, detections_of](long k) {
        return detections_of(frame_of[static_cast<size_t>(k)]);
    });
    // A fixed noon: no run crosses the counting day's cutoff, whenever it runs.
    parts.clock = RunClock::video(std::chrono::system_clock::from_time_t(1798113600));
    static const std::atomic<bool> never{false};
    auto tally = std::make_shared<CrossingTally>();
    tally->frame_of = frame_of;
    tally->trace = trace;
    int rc = 0;
    {
        Pipeline pipeline(std::move(s), never, std::move(parts));
        pipeline.add_output(tally);
        pipeline.add_output(std::make_shared<PaceTally>(tally->crossings));
        rc = pipeline.run();
    }
    if (rc != 0) throw std::runtime_error("the pipeline stopped with status " + std::to_string(rc));
    if (fit) *fit = tally->fit;
    return tally->crossings;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

struct StreamOutcome {
    int truth = 0, counted = 0, boards_truth = 0, boards_counted = 0, frames = 0;
    FitSeen fit;
    double px_per_second = 0.0, width = 0.0;  // the pace check's medians
    int behind_warnings = 0;
    bool within() const {
        // Within 1 % of the chickens and 3 of the boards.
        return 100 * std::abs(counted - truth) <= truth && std::abs(boards_counted - boards_truth) <= 3;
    }
};

StreamOutcome count_stream(const StreamCase& c, const AppConfig& config, double score_baseline,
                           const std::string& trace) {
    const SynthStream stream = make_synth_stream(c.synth);
    // The stream's rows, frame by frame.
    std::vector<std::vector<Detection>> frames(static_cast<size_t>(std::max(stream.frames, 0)));
    for (const SynthRow& r : stream.rows) {
        if (r.frame < 0 || r.frame >= stream.frames) continue;
        Detection d;
        d.box = cv::Vec4f(static_cast<float>(r.x1), static_cast<float>(r.y1),
                          static_cast<float>(r.x2), static_cast<float>(r.y2));
        d.score = static_cast<float>(r.score);
        d.class_id = r.cls;
        frames[static_cast<size_t>(r.frame)].push_back(d);
    }
    std::vector<long> frame_of(frames.size());
    for (size_t f = 0; f < frames.size(); ++f) frame_of[f] = static_cast<long>(f);
    StreamOutcome out;
    const Crossings k = count_detections(
        config, {c.synth.width, c.synth.height, 25.0}, frame_of,
        [&frames](long f) { return frames[static_cast<size_t>(f)]; }, &out.fit, score_baseline,
        trace, stream.line, stream.direction);
    out.truth = stream.ayam;
    out.boards_truth = stream.talenan;
    out.frames = stream.frames;
    for (int n : k.batches) out.counted += n;
    out.boards_counted = k.boards;
    out.px_per_second = median(k.belt_px_per_second);
    out.width = median(k.chicken_width);
    out.behind_warnings = k.behind_warnings;
    return out;
}

std::string scene_key(const Clip& c) {
    std::ostringstream k;
    const SceneConfig& s = c.scene;
    k << "v1 " << s.width << "x" << s.height << " fps " << c.fps << " seed " << s.seed << " c "
      << s.chickens << " b " << s.boards << " speed " << s.speed << " gap " << s.gap_min << ","
      << s.gap_max << " touch " << s.touching << " wobble " << s.speed_wobble << ","
      << s.wobble_period << " light " << s.light_change << "," << s.light_period;
    // The standard look's keys stay as they were, so its cached clips stay valid.
    if (s.look == SceneLook::Plant) k << " look plant";
    return k.str();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_file(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp);
        out << text;
        if (!out.flush()) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string model_stamp(const Options& o) {
    struct stat st {};
    if (::stat(o.model.c_str(), &st) != 0) return "";
    std::ostringstream k;
    k << o.model << " " << st.st_size << " " << st.st_mtime << " conf " << o.config.CONF
      << " imgsz " << o.config.IMGSZ;
    if (o.config.NPU_OUTPUTS != "float32")
        k << " outputs " << o.config.NPU_OUTPUTS << " " << o.config.NPU_CALIBRATION;
    return k.str();
}

// The clip's truth in the cache: one "class,crossing frame" line per object, belt order.
std::string truth_text(const ClipTruth& t) {
    std::ostringstream out;
    out << t.frames << "\n";
    for (size_t i = 0; i < t.object_class.size(); ++i)
        out << t.object_class[i] << "," << t.crossing[i] << "\n";
    return out.str();
}

bool parse_truth(const std::string& text, ClipTruth& t) {
    std::istringstream in(text);
    if (!(in >> t.frames)) return false;
    int cls = 0, cross = 0;
    char comma = 0;
    while (in >> cls >> comma >> cross) {
        t.object_class.push_back(cls);
        t.crossing.push_back(cross);
    }
    return !t.object_class.empty();
}

// Chickens per batch in the order they cross; a board's crossing closes the batch.
std::vector<int> truth_batches(const ClipTruth& t, int& boards) {
    std::vector<std::pair<int, int>> order;  // crossing frame, class
    for (size_t i = 0; i < t.crossing.size(); ++i)
        if (t.crossing[i] >= 0) order.emplace_back(t.crossing[i], t.object_class[i]);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<int> batches{0};
    boards = 0;
    for (const auto& [frame, cls] : order) {
        if (cls == 0) {
            ++batches.back();
        } else {
            ++boards;
            batches.push_back(0);
        }
    }
    return batches;
}

// Detections of every frame, one list per frame.
using FrameDetections = std::vector<std::vector<Detection>>;

std::string detections_text(const FrameDetections& frames) {
    std::ostringstream out;
    out << frames.size() << "\n";
    char line[160];
    for (size_t f = 0; f < frames.size(); ++f) {
        for (const Detection& d : frames[f]) {
            std::snprintf(line, sizeof line, "%zu,%.2f,%.2f,%.2f,%.2f,%.4f,%d\n", f, d.box[0],
                          d.box[1], d.box[2], d.box[3], d.score, d.class_id);
            out << line;
        }
    }
    return out.str();
}

bool parse_detections(const std::string& text, FrameDetections& frames) {
    std::istringstream in(text);
    size_t n = 0;
    if (!(in >> n)) return false;
    frames.assign(n, {});
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        size_t f = 0;
        Detection d;
        if (std::sscanf(line.c_str(), "%zu,%f,%f,%f,%f,%f,%d", &f, &d.box[0], &d.box[1],
                        &d.box[2], &d.box[3], &d.score, &d.class_id) != 7 ||
            f >= n)
            return false;
        frames[f].push_back(d);
    }
    return true;
}

// The belt's speed in pixels per second (its mean over the clip) and the
// median width of the chickens (one width per bird, as drawn wholly in the
// frame), as the generator made them; kept in the cache beside the clip.
struct BeltFigures {
    double px_per_second = 0.0;
    double width = 0.0;
};

BeltFigures belt_truth(const Clip& c, const std::string& stem, const std::string& key) {
    BeltFigures t;
    {
        std::istringstream cached(read_file(stem + ".pace"));
        std::string cached_key;
        if (std::getline(cached, cached_key) && cached_key == key &&
            cached >> t.px_per_second >> t.width)
            return t;
    }
    const Scene scene(c.scene);
    const int frames = scene.frame_count();
    t.px_per_second = frames > 0 ? scene.belt_travel(frames) / frames * c.fps : 0.0;
    std::map<int, double> width_of;  // object -> its box's width
    cv::Mat image;
    std::vector<SceneBox> boxes;
    // Every few frames is enough to see each bird whole, and far cheaper than all.
    for (int f = 0; f < frames; f += std::max(1, frames / 120)) {
        scene.render(f, image, boxes);
        for (const SceneBox& b : boxes)
            if (b.class_id == 0 && b.visible >= 0.999f) width_of[b.object_id] = b.x2 - b.x1;
    }
    std::vector<double> widths;
    for (const auto& [object, width] : width_of) widths.push_back(width);
    if (!widths.empty()) {
        std::nth_element(widths.begin(), widths.begin() + widths.size() / 2, widths.end());
        t.width = widths[widths.size() / 2];
    }
    std::ostringstream text;
    text << key << "\n" << t.px_per_second << " " << t.width << "\n";
    write_file(stem + ".pace", text.str());
    return t;
}

void fill_pace(Outcome& out, const Crossings& k, const BeltFigures& truth) {
    out.truth_px_per_second = truth.px_per_second;
    out.truth_width = truth.width;
    out.px_per_second = median(k.belt_px_per_second);
    out.width = median(k.chicken_width);
    out.behind_warnings = k.behind_warnings;
    const auto near = [](double measured, double real) {
        return real > 0.0 && std::abs(measured - real) <= 0.2 * real;
    };
    size_t within = 0;
    for (size_t i = 0; i < k.belt_px_per_second.size(); ++i)
        if (near(k.belt_px_per_second[i], truth.px_per_second) &&
            near(k.chicken_width[i], truth.width))
            ++within;
    out.within_share = k.belt_px_per_second.empty()
                           ? 0.0
                           : static_cast<double>(within) /
                                 static_cast<double>(k.belt_px_per_second.size());
}

class Runner {
  public:
    explicit Runner(const Options& o) : o_(o), stamp_(model_stamp(o)) {}

    Outcome run(const Clip& c) {
        Outcome out;
        try {
            const std::string stem = o_.cache + "/" + c.file;
            ClipTruth truth;
            const std::string key = scene_key(c);
            if (read_file(stem + ".key") != key || !parse_truth(read_file(stem + ".truth"), truth)) {
                Scene scene(c.scene);
                truth = write_clip(scene, stem + ".mp4", c.fps, c.scene.width / 2);
                if (!write_file(stem + ".truth", truth_text(truth)) ||
                    !write_file(stem + ".belt", scene.mesh_belt() ? "mesh" : "plastic") ||
                    !write_file(stem + ".key", key))
                    throw std::runtime_error("cannot write to " + o_.cache);
                std::remove((stem + ".dets").c_str());
            }
            FrameDetections dets;
            const std::string dkey = key + " | " + stamp_;
            if (read_file(stem + ".dets.key") != dkey ||
                !parse_detections(read_file(stem + ".dets"), dets)) {
                dets = detect(stem + ".mp4");
                if (!write_file(stem + ".dets", detections_text(dets)) ||
                    !write_file(stem + ".dets.key", dkey))
                    throw std::runtime_error("cannot write to " + o_.cache);
            }
            out.truth = truth_batches(truth, out.boards_truth);
            for (size_t i = 0; i < truth.crossing.size(); ++i)
                if (truth.object_class[i] == 1 && truth.crossing[i] >= 0 &&
                    (out.first_board_frame < 0 || truth.crossing[i] < out.first_board_frame))
                    out.first_board_frame = truth.crossing[i];
            if (c.scene.look == SceneLook::Plant) out.belt_kind = read_file(stem + ".belt");
            const Crossings k = count(dets, c, out.fit, stem + ".mp4");
            out.counted = k.batches;
            out.boards_counted = k.boards;
            fill_pace(out, k, belt_truth(c, stem, key));
            out.frames = static_cast<int>(dets.size());
            const size_t n = std::max(out.truth.size(), out.counted.size());
            for (size_t b = 0; b < n; ++b) {
                const int t = b < out.truth.size() ? out.truth[b] : 0;
                const int k = b < out.counted.size() ? out.counted[b] : 0;
                out.misses += std::max(0, t - k);
                out.extras += std::max(0, k - t);
            }
            out.ok = true;
        } catch (const std::exception& e) {
            out.error = e.what();
        }
        return out;
    }

  private:
    FrameDetections detect(const std::string& video) {
        // The detector's loading lines are diagnostics here, not part of the table.
        std::streambuf* saved = std::cout.rdbuf(std::cerr.rdbuf());
        RKNNYOLO detector(o_.model, 1, o_.config.IMGSZ, o_.config.CONF, o_.config.NUM_CLASSES,
                          o_.config.SCORE_SIGMOID,
                          npu_output_emulation(o_.config.NPU_OUTPUTS, o_.config.NPU_CALIBRATION));
        std::cout.rdbuf(saved);
        if (!detector.is_loaded()) throw std::runtime_error("cannot load " + o_.model);
        cv::VideoCapture cap(video, cv::CAP_FFMPEG);
        if (!cap.isOpened()) throw std::runtime_error("cannot open " + video);
        FrameDetections frames;
        cv::Mat frame;
        while (cap.read(frame)) frames.push_back(detector(frame));
        return frames;
    }

    Crossings count(const FrameDetections& frames, const Clip& c, FitSeen& fit,
                    const std::string& video) const {
        // A loop slower than the camera takes every 2nd to 4th frame.
        std::vector<long> frame_of;
        SceneRng skips(c.scene.seed + 77);
        const int skip_min = c.skip_min, skip_max = c.skip_max;
        for (size_t f = 0; f < frames.size();
             f += static_cast<size_t>(skip_max > 1 ? skips.uniform_int(skip_min, skip_max) : 1))
            frame_of.push_back(static_cast<long>(f));
        return count_detections(
            o_.config, {c.scene.width, c.scene.height, static_cast<double>(c.fps)}, frame_of,
            [&frames](long f) { return frames[static_cast<size_t>(f)]; }, &fit,
            read_model_baseline(o_.model).chicken_score_median, o_.trace ? c.name : "", -1, "",
            video);
    }

    const Options& o_;
    std::string stamp_;
};

std::string join(const std::vector<int>& v) {
    std::string s;
    int total = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) s += "/";
        s += std::to_string(v[i]);
        total += v[i];
    }
    return s + " (" + std::to_string(total) + ")";
}

// The pace check against the generator's belt: its speed and the chickens'
// width as measured (medians over the clip) against the truth, the share of
// frames on which both were within 20 %, and its warnings. A clip processed
// frame by frame keeps up with any belt of the matrix, so every warning there
// is a false alarm.
void print_pace(const std::vector<Clip>& clips, const std::vector<Outcome>& outcomes) {
    std::printf("\n%-36s %8s %8s %6s  %6s %6s %6s  %6s  %s\n", "pace check: clip", "belt px/s",
                "measured", "error", "width", "meas.", "error", "within", "warnings");
    int near = 0, all_frames_clips = 0, false_alarms = 0, skip_warnings = 0, judged = 0;
    double worst_speed = 0.0, worst_width = 0.0;
    for (size_t i = 0; i < clips.size(); ++i) {
        const Outcome& r = outcomes[i];
        if (!r.ok || !(r.truth_px_per_second > 0.0) || !(r.truth_width > 0.0)) continue;
        const double speed_error = 100.0 * (r.px_per_second / r.truth_px_per_second - 1.0);
        const double width_error = 100.0 * (r.width / r.truth_width - 1.0);
        std::printf("%-36s %8.0f %8.0f %5.0f%%  %6.0f %6.0f %5.0f%%  %5.0f%%  %d\n",
                    clips[i].name.c_str(), r.truth_px_per_second, r.px_per_second, speed_error,
                    r.truth_width, r.width, width_error, 100.0 * r.within_share,
                    r.behind_warnings);
        ++judged;
        if (std::abs(speed_error) <= 20.0 && std::abs(width_error) <= 20.0) ++near;
        worst_speed = std::max(worst_speed, std::abs(speed_error));
        worst_width = std::max(worst_width, std::abs(width_error));
        if (clips[i].skip_max > 1) {
            skip_warnings += r.behind_warnings;
        } else {
            ++all_frames_clips;
            false_alarms += r.behind_warnings;
        }
    }
    std::printf("\npace check: belt speed and chicken width within 20 %% of the truth on %d of %d "
                "clips (worst %.0f %% and %.0f %%); %d \"falls behind the belt\" warning(s) on "
                "the %d clips processed frame by frame (false alarms), %d on those of which "
                "every 2nd to 4th frame was processed\n",
                near, judged, worst_speed, worst_width, false_alarms, all_frames_clips,
                skip_warnings);
}

// The same for the noisy streams, whose belt is their speed at 25 frames a
// second under boxes of their width.
void print_stream_pace(const std::vector<StreamCase>& streams,
                       const std::vector<StreamOutcome>& outcomes) {
    std::printf("\n%-36s %8s %8s %6s  %6s %6s %6s  %s\n", "pace check: stream", "belt px/s",
                "measured", "error", "width", "meas.", "error", "warnings");
    int near = 0, warnings = 0;
    for (size_t i = 0; i < streams.size() && i < outcomes.size(); ++i) {
        const SynthOptions& c = streams[i].synth;
        const StreamOutcome& r = outcomes[i];
        const double speed = c.speed * 25.0;
        const double speed_error = 100.0 * (r.px_per_second / speed - 1.0);
        const double width_error = 100.0 * (r.width / c.box - 1.0);
        std::printf("%-36s %8.0f %8.0f %5.0f%%  %6.0f %6.0f %5.0f%%  %d\n", streams[i].name.c_str(),
                    speed, r.px_per_second, speed_error, c.box, r.width, width_error,
                    r.behind_warnings);
        if (std::abs(speed_error) <= 20.0 && std::abs(width_error) <= 20.0) ++near;
        warnings += r.behind_warnings;
    }
    std::printf("\npace check: belt speed and chicken width within 20 %% of the truth on %d of %zu "
                "streams; %d \"falls behind the belt\" warning(s) (every frame processed: false "
                "alarms)\n",
                near, streams.size(), warnings);
}

// How near each run's counted boxes came to odd_box's limits: the farthest a
// counted chicken's area and shape were from the chickens' before it, as
// larger over smaller (a board taken for a chicken is about 3 in area).
void print_box_margins(const std::vector<Clip>& clips, const std::vector<Outcome>& outcomes,
                       const std::vector<StreamCase>& streams,
                       const std::vector<StreamOutcome>& stream_outcomes) {
    const ModelFitSettings limits;
    double area[3] = {0, 0, 0}, aspect[3] = {0, 0, 0};  // standard, plant, streams
    std::string area_run[3], aspect_run[3];
    const auto note = [&](int look, const std::string& name, const FitSeen& fit) {
        if (fit.most_area_apart > area[look]) {
            area[look] = fit.most_area_apart;
            area_run[look] = name;
        }
        if (fit.most_aspect_apart > aspect[look]) {
            aspect[look] = fit.most_aspect_apart;
            aspect_run[look] = name;
        }
    };
    for (size_t i = 0; i < clips.size(); ++i)
        if (outcomes[i].ok)
            note(clips[i].scene.look == SceneLook::Plant ? 1 : 0, clips[i].name, outcomes[i].fit);
    for (size_t i = 0; i < streams.size() && i < stream_outcomes.size(); ++i)
        note(2, streams[i].name, stream_outcomes[i].fit);
    const char* looks[3] = {"standard look", "plant look", "noisy streams"};
    for (int l = 0; l < 3; ++l)
        if (!area_run[l].empty() || !aspect_run[l].empty())
            std::printf("counted boxes against the chickens', %s: area at most %.2f times (%s), "
                        "shape %.2f times (%s); odd_box's limits %.1f and %.1f\n",
                        looks[l], area[l], area_run[l].c_str(), aspect[l],
                        aspect_run[l].c_str(), limits.odd_area_ratio, limits.odd_aspect_ratio);
}

// Every warning of every run, clip by clip: the model-fit signals each time
// one was raised, and "falls behind the belt". On the standard look and the
// noisy streams each of them is a false alarm; on the plant look the
// model-fit ones are what must come.
void print_warnings(const std::vector<Clip>& clips, const std::vector<Outcome>& outcomes,
                    const std::vector<StreamCase>& streams,
                    const std::vector<StreamOutcome>& stream_outcomes) {
    std::printf("\n%-36s %-8s %8s %7s %9s %13s %6s %6s\n", "warnings: run", "look", "no_board",
                "odd_box", "low_score", "broken_tracks", "unseen", "behind");
    struct Sum {
        int runs = 0, warned = 0, behind = 0;
        int fit[kFitSignals] = {};
        int behind_skipping = 0;  // on runs that skip frames, where falling behind is true
    };
    Sum standard, plant, noisy;
    const auto add = [](Sum& sum, const std::string& name, const char* look, const FitSeen& fit,
                        int behind, bool skipping) {
        std::printf("%-36s %-8s %8d %7d %9d %13d %6d %6d\n", name.c_str(), look, fit.raised[0],
                    fit.raised[1], fit.raised[2], fit.raised[3], fit.raised[4], behind);
        ++sum.runs;
        int all = behind;
        for (int s = 0; s < kFitSignals; ++s) {
            sum.fit[s] += fit.raised[s];
            all += fit.raised[s];
        }
        if (skipping) {
            sum.behind_skipping += behind;
            all -= behind;
        } else {
            sum.behind += behind;
        }
        sum.warned += all > 0 ? 1 : 0;
    };
    for (size_t i = 0; i < clips.size(); ++i) {
        if (!outcomes[i].ok) continue;
        const bool is_plant = clips[i].scene.look == SceneLook::Plant;
        add(is_plant ? plant : standard, clips[i].name, is_plant ? "plant" : "standard",
            outcomes[i].fit, outcomes[i].behind_warnings, clips[i].skip_max > 1);
    }
    for (size_t i = 0; i < streams.size() && i < stream_outcomes.size(); ++i)
        add(noisy, streams[i].name, "stream", stream_outcomes[i].fit,
            stream_outcomes[i].behind_warnings, false);
    const auto total = [](const char* what, const Sum& sum) {
        if (sum.runs == 0) return;
        std::printf("%s: %d run(s), %d with a warning; model-fit warnings no_board %d odd_box %d "
                    "low_score %d broken_tracks %d unseen %d; \"falls behind the belt\" %d on "
                    "runs processed frame by frame (%d on runs that skip frames)\n",
                    what, sum.runs, sum.warned, sum.fit[0], sum.fit[1], sum.fit[2], sum.fit[3],
                    sum.fit[4], sum.behind, sum.behind_skipping);
    };
    std::printf("\n");
    print_box_margins(clips, outcomes, streams, stream_outcomes);
    std::printf("\n");
    total("warnings on the standard look (false alarms)", standard);
    total("warnings on the noisy streams (false alarms)", noisy);
    total("warnings on the plant look", plant);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_args(argc, argv, o)) {
        std::cerr << kUsage;
        return 2;
    }
    std::vector<Clip> clips = matrix(o);
    if (o.cached) {
        const std::string stamp = model_stamp(o);
        std::vector<Clip> kept;
        for (const Clip& c : clips) {
            const std::string stem = o.cache + "/" + c.file;
            if (read_file(stem + ".key") == scene_key(c) &&
                read_file(stem + ".dets.key") == scene_key(c) + " | " + stamp)
                kept.push_back(c);
        }
        clips = kept;
    }
    const std::vector<StreamCase> streams = stream_matrix(o);
    if (o.list) {
        for (const Clip& c : clips) std::cout << c.name << "  " << scene_key(c) << "\n";
        for (const StreamCase& c : streams) std::cout << c.name << "\n";
        return 0;
    }
    if (clips.empty() && streams.empty()) {
        std::cerr << "tallygate_accuracy: no clip matches --only " << o.only << "\n";
        return 2;
    }
    if (model_stamp(o).empty()) {
        std::cerr << "tallygate_accuracy: no model at " << o.model << "\n";
        return 2;
    }
    std::error_code made;
    std::filesystem::create_directories(o.cache, made);
    if (made) {
        std::cerr << "tallygate_accuracy: cannot create " << o.cache << ": " << made.message()
                  << "\n";
        return 2;
    }
    // The clips run side by side; each detector keeps to one thread.
    if (o.jobs > 1) cv::setNumThreads(1);

    std::vector<Outcome> outcomes(clips.size());
    std::atomic<size_t> next{0};
    std::mutex progress;
    const auto worker = [&]() {
        Runner runner(o);
        for (size_t i = next++; i < clips.size(); i = next++) {
            outcomes[i] = runner.run(clips[i]);
            std::lock_guard<std::mutex> lock(progress);
            std::cerr << "[" << i + 1 << "/" << clips.size() << "] " << clips[i].name
                      << (outcomes[i].ok ? "" : " failed: " + outcomes[i].error) << "\n";
        }
    };
    std::vector<std::thread> threads;
    for (int j = 0; j < std::min<int>(o.jobs, static_cast<int>(clips.size())); ++j)
        threads.emplace_back(worker);
    for (auto& t : threads) t.join();

    if (!clips.empty())
        std::printf("%-36s %-9s %3s %5s %-6s %6s  %-18s %-18s %4s %5s %6s\n", "clip", "size", "fps",
                "px/f", "belt", "frames", "truth per batch", "counted per batch", "miss", "extra",
                "boards");
    int exact = 0, failed = 0, misses = 0, extras = 0, truth_total = 0;
    for (size_t i = 0; i < clips.size(); ++i) {
        const Clip& c = clips[i];
        const Outcome& r = outcomes[i];
        const std::string size = std::to_string(c.scene.width) + "x" + std::to_string(c.scene.height);
        if (!r.ok) {
            std::printf("%-36s %-9s %3d %5.1f %-6s  error: %s\n", c.name.c_str(), size.c_str(),
                        c.fps, static_cast<double>(c.scene.speed), c.belt.c_str(),
                        r.error.c_str());
            ++failed;
            continue;
        }
        const std::string boards =
            std::to_string(r.boards_counted) + "/" + std::to_string(r.boards_truth);
        std::printf("%-36s %-9s %3d %5.1f %-6s %6d  %-18s %-18s %4d %5d %6s\n", c.name.c_str(),
                    size.c_str(), c.fps, static_cast<double>(c.scene.speed), c.belt.c_str(),
                    r.frames, join(r.truth).c_str(), join(r.counted).c_str(), r.misses, r.extras,
                    boards.c_str());
        misses += r.misses;
        extras += r.extras;
        for (int t : r.truth) truth_total += t;
        if (r.misses == 0 && r.extras == 0 && r.boards_counted == r.boards_truth) ++exact;
    }
    if (!clips.empty())
        std::printf("\n%d of %zu clips exact (every batch and board); %d chickens in all, %d "
                    "missed, %d counted extra%s\n",
                    exact, clips.size(), truth_total, misses, extras,
                    failed ? (", " + std::to_string(failed) + " clip(s) failed").c_str() : "");

    // The model-fit watch: on the plant look it must warn within the first batch (by the
    // first board's crossing in the truth); on the standard look it must say nothing.
    int in_time = 0;
    if (!clips.empty()) {
        std::printf("\nmodel fit (score baseline %.3f): signal@clip frame first raised\n",
                    read_model_baseline(o.model).chicken_score_median);
        std::printf("%-36s %-7s %11s %9s %9s %4s  %s\n", "clip", "belt", "first board",
                    "low share", "trk/bird", "odd", "raised");
        int quiet = 0;
        int raised_by[kFitSignals] = {};
        for (size_t i = 0; i < clips.size(); ++i) {
            const Outcome& r = outcomes[i];
            if (!r.ok) continue;
            std::printf("%-36s %-7s %11d %9.3f %9.2f %4d  %s\n", clips[i].name.c_str(),
                        r.belt_kind.empty() ? "-" : r.belt_kind.c_str(), r.first_board_frame,
                        r.fit.most_low_share, r.fit.most_tracks_per_chicken,
                        r.fit.odd_boxes, r.fit.names().c_str());
            quiet += r.fit.any() ? 0 : 1;
            const int e = r.fit.earliest();
            in_time += e >= 0 && e <= r.first_board_frame ? 1 : 0;
            for (int s = 0; s < kFitSignals; ++s) raised_by[s] += r.fit.first[s] >= 0 ? 1 : 0;
        }
        std::printf("\n%d of %zu clips raised no model-fit signal; %d of %zu warned by the first "
                    "board's crossing; raised by signal:",
                    quiet, clips.size(), in_time, clips.size());
        for (int s = 0; s < kFitSignals; ++s)
            std::printf(" %s %d", fit_signal_name(static_cast<FitSignal>(s)), raised_by[s]);
        std::printf("\n");
    }

    int streams_quiet = 0;
    if (!clips.empty()) print_pace(clips, outcomes);

    int streams_within = 0;
    std::vector<StreamOutcome> stream_outcomes;
    if (!streams.empty()) {
        std::printf("\n%-26s %5s %5s %4s %6s  %6s %7s %6s  %s\n", "stream", "lanes", "px/f",
                    "box", "frames", "truth", "counted", "boards", "within");
        for (const StreamCase& c : streams) {
            // A synthetic detector's scores are no model's: no baseline to hold them to.
            const StreamOutcome r = count_stream(c, o.config, 0.0, o.trace ? c.name : "");
            streams_quiet += r.fit.any() ? 0 : 1;
            if (r.fit.any())
                std::printf("%-26s model fit: %s\n", c.name.c_str(), r.fit.names().c_str());
            stream_outcomes.push_back(r);
            const std::string boards =
                std::to_string(r.boards_counted) + "/" + std::to_string(r.boards_truth);
            std::printf("%-26s %5d %5.1f %4.0f %6d  %6d %7d %6s  %s\n", c.name.c_str(),
                        c.synth.lanes, c.synth.speed, c.synth.box, r.frames, r.truth, r.counted,
                        boards.c_str(), r.within() ? "yes" : "NO");
            if (r.within()) ++streams_within;
        }
        std::printf("\n%d of %zu noisy streams within 1 %% of the chickens and 3 of the boards\n",
                    streams_within, streams.size());
        std::printf("%d of %zu noisy streams raised no model-fit signal\n", streams_quiet,
                    streams.size());
        print_stream_pace(streams, stream_outcomes);
    }
    print_warnings(clips, outcomes, streams, stream_outcomes);
    // The plant look is not counted right by a model that does not fit it: what must hold
    // there is the warning.
    if (o.table == "plant") return in_time == static_cast<int>(clips.size()) ? 0 : 1;
    return exact == static_cast<int>(clips.size()) &&
                   streams_within == static_cast<int>(streams.size())
               ? 0
               : 1;
}
