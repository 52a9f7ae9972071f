// tallygate-eval: measures a detection model against a labelled folder and, on request, checks
// the service's count of a labelled clip, so that a model is deployed only when both hold.
//
// The folder is in the YOLO layout (DIR/images/*.png|jpg, DIR/labels/<stem>.txt). The model
// runs as the service runs it (same letterbox and decoding); its boxes are compared with the
// labels per class. The clip goes through the service's own pipeline, with its store in a
// scratch folder and nothing drawn, recorded, served or published, and its batches are
// compared with the clip's ground truth.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "belt_truth.hpp"
#include "clock/run_clock.hpp"
#include "config/app_config.hpp"
#include "count/class_split.hpp"
#include "eval_chart.hpp"
#include "eval_metrics.hpp"
#include "pipeline/model_baseline.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/tool_run.hpp"

namespace fs = std::filesystem;

namespace {

const char* kUsage =
    "usage: tallygate-eval --model PATH --labels DIR [--conf C] [--imgsz N] [--chart OUT.png]\n"
    "                      [--min-ap50 X] [--min-recall X]\n"
    "                      [--clip CLIP.mp4 --truth CLIP.truth.csv [--config FILE.env]]\n"
    "                      [--npu-outputs float32|float16|int8 [--calibration LIST]]\n"
    "  --model PATH     the detection model (ONNX), as the service loads it\n"
    "  --labels DIR     DIR/images/*.png|jpg and DIR/labels/<same name>.txt, one\n"
    "                   \"class cx cy w h\" line per box, normalised to the image; an image\n"
    "                   without a label file has no objects\n"
    "  --conf C         confidence threshold of precision, recall and the confusion matrix\n"
    "                   (default 0.25); AP uses every box the model scores above 0.001\n"
    "  --imgsz N        model input size (default 320)\n"
    "  --chart OUT.png  precision-recall curves per class at IoU 0.5\n"
    "  --min-ap50 X     gate: every labelled class reaches AP at IoU 0.5 of X\n"
    "  --min-recall X   gate: every labelled class reaches recall X at --conf\n"
    "  --write-baseline the model's scores of whole chickens (class 0) found at IoU 0.5 and\n"
    "                   --conf, written beside it as MODEL.baseline: the service warns when\n"
    "                   the birds it counts score far below them\n"
    "  --clip, --truth  gate: the service counts the clip exactly as its ground truth (batch by\n"
    "                   batch, and the boards); run with the configuration of --config (default:\n"
    "                   the built-in settings), with --model and --imgsz in place of its own\n"
    "  --npu-outputs T  the model's outputs as the board's NPU hands them out: float16, or int8\n"
    "                   with the ranges of the frames in LIST (NPU_OUTPUTS, NPU_CALIBRATION)\n"
    "Prints a table per class (precision, recall, AP50, AP50-95), the confusion matrix and the\n"
    "counting check. Exit status: 0 when every gate given holds, 1 when one does not (a line\n"
    "starting \"FAIL\" says which), 2 on bad use.\n";

// Boxes scored below this are not worth ranking: they would add nothing but length to the tail
// of the precision-recall curve.
constexpr float kCurveFloor = 0.001f;

struct Options {
    // Read from the files named, before any long work.
    BeltTruth belt_truth;
    AppConfig app_config;
    std::string model;
    std::string labels;
    float conf = 0.25f;
    int imgsz = 320;
    std::string chart;
    std::optional<double> min_ap50;
    std::optional<double> min_recall;
    std::string clip;
    std::string truth;
    std::string config;
    bool write_baseline = false;
    std::string npu_outputs;
    std::string calibration;
};

class UsageError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

double number(const std::string& key, const char* text, double lo, double hi) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v < lo || v > hi)
        throw UsageError(key + " needs a number from " + std::to_string(lo) + " to " +
                         std::to_string(hi) + ", not \"" + text + "\"");
    return v;
}

// Returns false when --help was asked for.
bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") return false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--write-baseline") {
            o.write_baseline = true;
            continue;
        }
        if (i + 1 >= argc) throw UsageError(a.rfind("--", 0) == 0 ? "missing value for " + a
                                                                 : "unexpected argument: " + a);
        const char* v = argv[++i];
        if (a == "--model") o.model = v;
        else if (a == "--labels") o.labels = v;
        else if (a == "--conf") o.conf = static_cast<float>(number(a, v, 0.0, 1.0));
        else if (a == "--imgsz") o.imgsz = static_cast<int>(number(a, v, 32, 4096));
        else if (a == "--chart") o.chart = v;
        else if (a == "--min-ap50") o.min_ap50 = number(a, v, 0.0, 2.0);
        else if (a == "--min-recall") o.min_recall = number(a, v, 0.0, 2.0);
        else if (a == "--clip") o.clip = v;
        else if (a == "--truth") o.truth = v;
        else if (a == "--config") o.config = v;
        else if (a == "--npu-outputs") o.npu_outputs = v;
        else if (a == "--calibration") o.calibration = v;
        else throw UsageError("unknown argument: " + a);
    }
    if (o.model.empty() || o.labels.empty()) throw UsageError("--model and --labels are required");
    if (o.clip.empty() != o.truth.empty()) throw UsageError("--clip and --truth go together");
    if (!o.config.empty() && o.clip.empty()) throw UsageError("--config needs --clip");
    if (!o.npu_outputs.empty() && o.npu_outputs != "float32" && o.npu_outputs != "float16" &&
        o.npu_outputs != "int8")
        throw UsageError("--npu-outputs is float32, float16 or int8, not \"" + o.npu_outputs + "\"");
    if (o.npu_outputs == "int8" && o.calibration.empty())
        throw UsageError("--npu-outputs int8 needs --calibration");
    if (!fs::is_regular_file(o.model)) throw UsageError("no model file at " + o.model);
    if (!fs::is_directory(o.labels + "/images"))
        throw UsageError("no images folder in " + o.labels);
    for (const std::string* f : {&o.clip, &o.truth, &o.config})
        if (!f->empty() && !fs::is_regular_file(*f)) throw UsageError("no file at " + *f);
    // Read and checked now: a wrong file must not be found after the labels
    // were measured and the whole clip counted.
    if (!o.truth.empty()) {
        try {
            o.belt_truth = read_belt_truth(o.truth);
        } catch (const std::exception& e) {
            throw UsageError(e.what());
        }
    }
    if (!o.config.empty()) {
        // The loader lets ENV_FILE win over the path it is given; here the file named on the
        // command line is the one the check is about.
        ::unsetenv("ENV_FILE");
        try {
            for (const std::string& w : o.app_config.load_from_env(o.config.c_str()))
                std::cerr << "tallygate-eval: " << w << "\n";
        } catch (const ConfigError& e) {
            throw UsageError(o.config + ": " + e.what());
        }
    }
    return true;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The model's own loading lines would break the table; they are diagnostics, so they go to
// standard error while the guard lives.
class StdoutToStderr {
  public:
    StdoutToStderr() : saved_(std::cout.rdbuf(std::cerr.rdbuf())) {}
    ~StdoutToStderr() { std::cout.rdbuf(saved_); }
    StdoutToStderr(const StdoutToStderr&) = delete;
    StdoutToStderr& operator=(const StdoutToStderr&) = delete;

  private:
    std::streambuf* saved_;
};

struct Measured {
    EvalResult result;
    std::vector<std::string> names;
    size_t images = 0;
    std::vector<float> chicken_scores;  // of whole labelled chickens found
};

// The boxes of each class that the counting core keeps of the model's raw output (its
// suppression of overlapping and nested boxes): what the service counts is what is measured.
std::vector<Detection> suppressed(const std::vector<Detection>& dets, int classes) {
    std::vector<Detection> kept;
    for (int c = 0; c < classes; ++c) {
        ClassRows rows, none;
        split_classes(dets, c, -1, rows, none);
        suppress_rows(rows);
        kept.insert(kept.end(), rows.detections.begin(), rows.detections.end());
    }
    return kept;
}

Measured measure(const Options& o) {
    DetectorSettings ds;
    ds.model_path = o.model;
    ds.imgsz = o.imgsz;
    ds.conf = std::min(o.conf, kCurveFloor);
    ds.emulate = npu_output_emulation(o.npu_outputs, o.calibration);
    std::unique_ptr<ModelDetector> model;
    {
        StdoutToStderr quiet;
        model = std::make_unique<ModelDetector>(ds);
    }
    if (!model->is_loaded())
        throw UsageError("cannot load the model " + o.model +
                         (model->load_error().empty() ? "" : ": " + model->load_error()));
    Measured m;
    const int classes = model->class_count();
    m.names = model->class_names();
    for (int c = static_cast<int>(m.names.size()); c < classes; ++c)
        m.names.push_back("class " + std::to_string(c));

    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(o.labels + "/images")) {
        std::string ext = e.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        if (e.is_regular_file() && (ext == ".png" || ext == ".jpg" || ext == ".jpeg"))
            files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) throw UsageError("no .png or .jpg images in " + o.labels + "/images");

    std::vector<EvalImage> images;
    for (const fs::path& f : files) {
        const cv::Mat frame = cv::imread(f.string(), cv::IMREAD_COLOR);
        if (frame.empty()) throw UsageError("cannot read the image " + f.string());
        EvalImage img;
        img.width = frame.cols;
        img.height = frame.rows;
        const std::string label = o.labels + "/labels/" + f.stem().string() + ".txt";
        std::string why;
        if (fs::exists(label) &&
            !parse_yolo_labels(read_text(label), frame.cols, frame.rows, img.truth, why))
            throw UsageError(label + ": " + why);
        for (const EvalBox& b : img.truth)
            if (b.class_id >= classes)
                throw UsageError(label + ": class " + std::to_string(b.class_id) +
                                 " is not one of the model's " + std::to_string(classes));
        const std::vector<Detection> dets = model->detect(frame, 0);
        if (model->last_call_failed())
            throw std::runtime_error("the model could not run on " + f.string());
        for (const Detection& d : suppressed(dets, classes))
            img.detections.push_back({d.box[0], d.box[1], d.box[2], d.box[3], d.class_id, d.score});
        images.push_back(std::move(img));
    }
    m.images = images.size();
    m.result = evaluate_detections(images, classes, o.conf);
    m.chicken_scores = whole_box_scores(images, 0, o.conf);
    return m;
}

void print_table(const Options& o, const Measured& m) {
    size_t width = 10;
    for (const std::string& n : m.names) width = std::max(width, n.size());
    const int w = static_cast<int>(width);
    std::printf("model %s, %zu images in %s, conf %.3f, imgsz %d\n\n", o.model.c_str(), m.images,
                o.labels.c_str(), static_cast<double>(o.conf), o.imgsz);
    std::printf("%-*s %4s %7s %7s %9s %7s %7s %8s\n", w, "class", "id", "labels", "found",
                "precision", "recall", "AP50", "AP50-95");
    double ap50 = 0, ap = 0;
    int labelled = 0;
    for (const ClassMetrics& c : m.result.classes) {
        const char* name = m.names[static_cast<size_t>(c.class_id)].c_str();
        if (c.labels == 0) {
            std::printf("%-*s %4d %7d %7d %9s %7s %7s %8s\n", w, name, c.class_id, c.labels,
                        c.detections, "n/a", "n/a", "n/a", "n/a");
            continue;
        }
        std::printf("%-*s %4d %7d %7d %9.3f %7.3f %7.3f %8.3f\n", w, name, c.class_id, c.labels,
                    c.detections, c.precision, c.recall, c.ap50, c.ap50_95);
        ap50 += c.ap50;
        ap += c.ap50_95;
        ++labelled;
    }
    if (labelled)
        std::printf("%-*s %4s %7s %7s %9s %7s %7.3f %8.3f\n", w, "mean", "", "", "", "", "",
                    ap50 / labelled, ap / labelled);

    std::printf("\nconfusion at IoU 0.5 and conf %.3f (rows: labelled, columns: detected)\n",
                static_cast<double>(o.conf));
    std::vector<std::string> heads = m.names;
    heads.push_back("background");
    size_t cw = 6;
    for (const std::string& h : heads) cw = std::max(cw, h.size());
    const int wc = static_cast<int>(cw);
    std::printf("%-*s", wc, "");
    for (const std::string& h : heads) std::printf(" %*s", wc, h.c_str());
    std::printf("\n");
    for (size_t r = 0; r < heads.size(); ++r) {
        std::printf("%-*s", wc, heads[r].c_str());
        for (size_t c = 0; c < heads.size(); ++c) {
            // Nothing is both unlabelled and undetected: that cell has no meaning.
            if (r + 1 == heads.size() && c + 1 == heads.size())
                std::printf(" %*s", wc, "-");
            else
                std::printf(" %*d", wc, m.result.confusion[r][c]);
        }
        std::printf("\n");
    }
}

// Every gate of the detection figures that fails, one line each.
std::vector<std::string> detection_failures(const Options& o, const Measured& m) {
    std::vector<std::string> fails;
    if (!o.min_ap50 && !o.min_recall) return fails;
    bool any = false;
    char line[256];
    for (const ClassMetrics& c : m.result.classes) {
        if (c.labels == 0) continue;
        any = true;
        const char* name = m.names[static_cast<size_t>(c.class_id)].c_str();
        if (o.min_ap50 && c.ap50 < *o.min_ap50) {
            std::snprintf(line, sizeof line, "FAIL: AP50 of %s is %.3f, below --min-ap50 %g", name,
                          c.ap50, *o.min_ap50);
            fails.push_back(line);
        }
        if (o.min_recall && c.recall < *o.min_recall) {
            std::snprintf(line, sizeof line, "FAIL: recall of %s is %.3f, below --min-recall %g",
                          name, c.recall, *o.min_recall);
            fails.push_back(line);
        }
    }
    // A folder without a single labelled box measures nothing; passing it would wave any
    // model through.
    if (!any) fails.push_back("FAIL: no labelled boxes in " + o.labels + " to gate on");
    return fails;
}

// Chickens per batch as the counting core found them; a board closes the batch.
class BatchTally : public FrameOutput {
  public:
    std::vector<int> batches{0};
    int boards = 0;
    void frame_done(const FrameReport& r, cv::Mat&) override {
        if (!r.crossings) return;
        for (const CrossingEvent& e : *r.crossings) {
            if (e.cls == CountClass::Ayam) {
                ++batches.back();
            } else {
                ++boards;
                batches.push_back(0);
            }
        }
    }
};

// Removes a scratch folder with everything in it when it goes away.
// Runs the clip through the service's pipeline and prints truth against count; the failure
// line when they differ, empty when they agree.
std::string counting_check(const Options& o) {
    const BeltTruth& truth = o.belt_truth;
    AppConfig c = o.app_config;
    const ToolRun run("eval");
    c.SOURCE = o.clip;
    c.MODEL_PATH = o.model;
    c.IMGSZ = o.imgsz;
    if (!o.npu_outputs.empty()) {
        c.NPU_OUTPUTS = o.npu_outputs;
        c.NPU_CALIBRATION = o.calibration;
    }
    PipelineSettings s = run.settings(c, false);

    PipelineParts parts;
    // A fixed noon: the run never crosses the counting day's cutoff, whenever it runs.
    parts.clock = RunClock::video(std::chrono::system_clock::from_time_t(1798113600));
    static const std::atomic<bool> never{false};
    auto tally = std::make_shared<BatchTally>();
    int rc = 0;
    {
        StdoutToStderr quiet;
        Pipeline pipeline(std::move(s), never, std::move(parts));
        pipeline.add_output(tally);
        rc = pipeline.run();
    }
    if (rc != 0)
        return "FAIL: counting check: the pipeline stopped with status " + std::to_string(rc) +
               " (see the lines above on standard error)";

    // The truth lists only batches that hold chickens; a board that closes an empty batch
    // starts none there either.
    std::vector<int> counted;
    for (int n : tally->batches)
        if (n > 0) counted.push_back(n);
    std::printf("\ncounting check on %s\n%-6s %6s %8s %6s\n", o.clip.c_str(), "batch", "truth",
                "counted", "diff");
    const size_t n = std::max(counted.size(), truth.batch_counts.size());
    int total = 0;
    for (size_t b = 0; b < n; ++b) {
        const int t = b < truth.batch_counts.size() ? truth.batch_counts[b] : 0;
        const int k = b < counted.size() ? counted[b] : 0;
        total += k;
        std::printf("%-6zu %6d %8d %+6d\n", b + 1, t, k, k - t);
    }
    std::printf("%-6s %6d %8d %+6d\n", "total", truth.chickens, total, total - truth.chickens);
    std::printf("%-6s %6d %8d %+6d\n", "boards", truth.boards, tally->boards,
                tally->boards - truth.boards);
    if (counted != truth.batch_counts || tally->boards != truth.boards) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "FAIL: counting check: %d chickens in %zu batches counted, the truth has "
                      "%d in %zu (boards %d of %d)",
                      total, counted.size(), truth.chickens, truth.batch_counts.size(),
                      tally->boards, truth.boards);
        return line;
    }
    return "";
}

// The model's own baseline: the median and the 10th percentile of its scores of whole
// chickens on these frames, beside the model.
void write_baseline(const Options& o, const Measured& m) {
    std::vector<float> s = m.chicken_scores;
    if (s.size() < 20)
        throw UsageError("--write-baseline needs at least 20 whole chickens found, not " +
                         std::to_string(s.size()));
    std::sort(s.begin(), s.end());
    ModelBaseline b;
    b.chicken_score_median = s[s.size() / 2];
    b.chicken_score_p10 = s[s.size() / 10];
    b.chickens = static_cast<long>(s.size());
    std::string error;
    if (!write_model_baseline(o.model, b, std::to_string(m.images) + " images of " + o.labels,
                              error))
        throw std::runtime_error(error);
    std::printf("\nbaseline: median score %.3f, 10th percentile %.3f over %ld whole chickens, "
                "written to %s\n",
                b.chicken_score_median, b.chicken_score_p10, b.chickens,
                model_baseline_path(o.model).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        if (!parse_args(argc, argv, o)) {
            std::cout << kUsage;
            return 0;
        }
    } catch (const UsageError& e) {
        std::cerr << "tallygate-eval: " << e.what() << "\n" << kUsage;
        return 2;
    }
    try {
        const Measured m = measure(o);
        print_table(o, m);
        if (!o.chart.empty()) {
            if (!write_pr_chart(o.chart, m.result, m.names))
                throw UsageError("cannot write the chart " + o.chart);
            std::printf("\nchart: %s\n", o.chart.c_str());
        }
        if (o.write_baseline) write_baseline(o, m);
        std::vector<std::string> fails = detection_failures(o, m);
        if (!o.clip.empty()) {
            std::fflush(stdout);
            const std::string fail = counting_check(o);
            if (!fail.empty()) fails.push_back(fail);
        }
        std::printf("\n");
        for (const std::string& f : fails) std::printf("%s\n", f.c_str());
        if (fails.empty()) std::printf("PASS: every gate holds\n");
        return fails.empty() ? 0 : 1;
    } catch (const UsageError& e) {
        std::cerr << "tallygate-eval: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "tallygate-eval: " << e.what() << "\n";
        return 1;
    }
}
