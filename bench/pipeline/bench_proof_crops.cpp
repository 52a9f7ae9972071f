// What keeping a proof crop of every counted chicken costs. Runs the service's own Pipeline
// over a generated conveyor clip twice, proof crops off and on, and prints the frame loop's
// time per frame (all frames, and the frames with a count, where the crop is cut and queued),
// the JPEG bytes per crop, and the writer thread's time per crop (encoding and writing, off
// the frame loop). The figures per day assume a busy line: 6,000 chickens an hour, 16 hours.
//
// usage: bench_proof_crops [WORK_DIR=/tmp/tallygate-bench-crops] [WIDTH=1920] [HEIGHT=1080]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "config/app_config.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/proof_crops.hpp"
#include "pipeline/tool_run.hpp"

namespace fs = std::filesystem;

namespace {

const std::atomic<bool> g_stop{false};

// The frame loop's own time per frame: everything but reading and the detector, which crops
// do not touch, and the whole of it.
class LoopTimes : public FrameOutput {
  public:
    std::vector<double> all, counting, counting_frames;
    void frame_done(const FrameReport& r, cv::Mat&) override {
        const double loop = r.times.count + r.times.store + r.times.outputs;
        all.push_back(r.times.read + r.times.detect + loop);
        counting.push_back(loop);
        if (!r.counted.empty()) counting_frames.push_back(loop);
    }
};

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

double p95(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() * 95 / 100];
}

struct Run {
    LoopTimes times;
    std::vector<std::string> crops;  // the files written
    uintmax_t crop_bytes = 0;
};

Run run_once(const std::string& clip, bool crops, const std::string& keep_dir) {
    Run out;
    const ToolRun tool("bench-crops");
    AppConfig c;
    c.SOURCE = clip;
    c.MODEL_PATH = MODEL_FILE;
    // Every batch is stored: a discarded one takes its crops with it.
    c.MIN_OBJECT_PER_BATCH = 1;
    c.MIN_DURATION_PER_BATCH = 0;
    PipelineSettings s = tool.settings(c, false);
    s.proof_crops = crops;
    auto times = std::make_shared<LoopTimes>();
    {
        Pipeline p(std::move(s), g_stop);
        p.add_output(times);
        p.run();
    }
    out.times = *times;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(tool.scratch(), ec)) {
        if (e.path().extension() != ".jpg" ||
            e.path().string().find("/crops/") == std::string::npos)
            continue;
        out.crop_bytes += e.file_size();
        const fs::path kept = fs::path(keep_dir) / e.path().filename();
        fs::copy_file(e.path(), kept, fs::copy_options::overwrite_existing, ec);
        out.crops.push_back(kept.string());
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::printf(
            "usage: bench_proof_crops [WORK_DIR=/tmp/tallygate-bench-crops] [WIDTH=1920] "
            "[HEIGHT=1080]\n");
        return 0;
    }
    const std::string work = argc > 1 ? argv[1] : "/tmp/tallygate-bench-crops";
    const std::string width = argc > 2 ? argv[2] : "1920";
    const std::string height = argc > 3 ? argv[3] : "1080";
    fs::create_directories(work + "/crops");
    const std::string clip = work + "/belt_" + width + "x" + height + ".mp4";
    if (!fs::exists(clip)) {
        const std::string cmd = std::string(SCENEGEN_BIN) + " video --out " + clip + " --truth " +
                                clip + ".csv --chickens 60 --boards 3 --seed 5 --width " + width +
                                " --height " + height + " --spacing dense > /dev/null";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "cannot generate %s\n", clip.c_str());
            return 1;
        }
    }

    std::printf("proof crops on %s (the service's pipeline, bundled model)\n", clip.c_str());
    const Run off = run_once(clip, false, work + "/crops");
    const Run on = run_once(clip, true, work + "/crops");
    for (const auto& [name, r] : {std::pair<const char*, const Run*>{"crops off", &off},
                                  std::pair<const char*, const Run*>{"crops on ", &on}}) {
        std::printf(
            "  %s: %zu frames, %zu with a count | whole frame %.2f ms (p95 %.2f) | "
            "loop without read and detector %.3f ms (p95 %.3f), on frames with a count "
            "%.3f ms (p95 %.3f)\n",
            name, r->times.all.size(), r->times.counting_frames.size(), mean(r->times.all),
            p95(r->times.all), mean(r->times.counting), p95(r->times.counting),
            mean(r->times.counting_frames), p95(r->times.counting_frames));
    }
    if (on.crops.empty()) {
        std::printf("  no crops were written\n");
        return 1;
    }

    // The writer's time per crop: the kept crops written again by a writer of their own.
    std::vector<cv::Mat> images;
    for (const std::string& f : on.crops) images.push_back(cv::imread(f));
    ProofCropSettings s;
    s.output_dir = work + "/rewrite";
    s.queue_limit = images.size() + 1;
    const auto quiet = [](const std::string&) {};
    ProofCropWriter writer(s, quiet, quiet, quiet);
    for (size_t i = 0; i < images.size(); ++i)
        writer.write("d/crops/batch_1/track_" + std::to_string(i) + ".jpg", images[i].clone());
    writer.close();
    const ProofCropFigures f = writer.figures();
    const double bytes = static_cast<double>(on.crop_bytes) / static_cast<double>(on.crops.size());
    const double per_day = 6000.0 * 16.0;
    std::printf(
        "  %zu crops: %.1f KB each (%dx%d px on average), writer %.2f ms each; at "
        "6,000 chickens an hour for 16 hours: %.0f crops, %.0f MB and %.0f s of the "
        "writer's thread a day\n",
        on.crops.size(), bytes / 1024.0, static_cast<int>(mean([&] {
            std::vector<double> w;
            for (const auto& m : images) w.push_back(m.cols);
            return w;
        }())),
        static_cast<int>(mean([&] {
            std::vector<double> h;
            for (const auto& m : images) h.push_back(m.rows);
            return h;
        }())),
        f.writer_ms / static_cast<double>(std::max<size_t>(f.written, 1)), per_day,
        per_day * bytes / 1e6,
        per_day * f.writer_ms / static_cast<double>(std::max<size_t>(f.written, 1)) / 1e3);
    fs::remove_all(work + "/rewrite");
    return 0;
}
