// Where the time of one frame goes: runs the service's own Pipeline over
// generated 1280x720 and 1920x1080 conveyor clips and prints per-frame
// figures (mean, 95th percentile) for reading (decoding), the detector, the
// counting core (suppression, tracking, crossing), the batch-store calls, the
// outputs (the annotated view with every 2nd frame handed to the live-frame
// writer, the notifier, the recorder's frame copy; x264 at the given preset
// encodes on the recorder's thread), and the whole iteration. Each resolution
// runs with the view off, the view on, and the view and recording on (preset
// medium and veryfast); the last line of a run says how long the exit
// sequence took (the store's last close, the encoder's drain and the copy).
// The whole iteration is also given in CPU time of the whole process (all
// threads, so the detector's workers, the JPEG writer and the encoder count
// too): on a shared 2-core machine wall time alone mixes our work with
// everybody else's.
//
// usage: bench_pipeline [WORK_DIR=/tmp/tallygate-bench] [FRAMES=300]
//        bench_pipeline --decode [WORK_DIR] [FRAMES]
//
// --decode compares the two decoders a source can have on the same clips:
// FFmpeg (OpenCV's back end) and a GStreamer pipeline with the software H.264
// decoder (avdec_h264) where the board's pipeline has the hardware one. For
// each it prints the CPU of decoding alone (every thread of the process, per
// frame), the whole iteration's CPU with the view off, and the decode's share
// of it; and what converting the decoder's NV12 to BGR costs, the part that
// stays on the CPU when the decoding itself does not.
//
// A recording run reads the clip as fast as the loop goes; the paced run
// takes frames at the clip's 25 fps, as a camera delivers them, and says how
// far behind the camera the loop ends up: a lag that stays near zero means a
// live camera is counted and recorded in real time.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "config/app_config.hpp"
#include "pipeline/pipeline.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Nothing stops a benchmark run early.
const std::atomic<bool> g_stop{false};

double cpu_ms_now(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Series {
    const char* name;
    std::vector<double> wall;
    std::vector<double> cpu;
    std::vector<double> thread;
    void add(double wall_ms, double cpu_ms, double thread_ms) {
        wall.push_back(wall_ms);
        cpu.push_back(cpu_ms);
        thread.push_back(thread_ms);
    }
    static std::pair<double, double> mean_p95(std::vector<double> v) {
        if (v.empty()) return {0, 0};
        std::sort(v.begin(), v.end());
        double sum = 0;
        for (double x : v) sum += x;
        return {sum / v.size(), v[v.size() * 95 / 100]};
    }
    void print(bool with_cpu) const {
        const auto [wm, wp] = mean_p95(wall);
        const auto [cm, cp] = mean_p95(cpu);
        if (with_cpu)
            std::printf("  %-24s wall %7.3f p95 %7.3f | cpu of all threads %7.3f p95 %7.3f ms\n",
                        name, wm, wp, cm, cp);
        else
            std::printf("  %-24s wall %7.3f p95 %7.3f ms\n", name, wm, wp);
    }
};

std::string ensure_clip(const std::string& dir, int width, int height) {
    const std::string clip =
        dir + "/belt_" + std::to_string(width) + "x" + std::to_string(height) + ".mp4";
    if (std::filesystem::exists(clip)) return clip;
    const std::string cmd = std::string(SCENEGEN_BIN) + " video --out " + clip + " --truth " +
                            clip + ".truth.csv --chickens 20 --boards 2 --seed 99 --width " +
                            std::to_string(width) + " --height " + std::to_string(height) +
                            " --speed " + std::to_string(width / 200) + " > /dev/null";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "cannot generate %s\n", clip.c_str());
        std::exit(1);
    }
    return clip;
}

// What runs besides the counting: the annotated view with the live JPEG, and
// the recorder at an x264 preset (empty: no recording).
// `paced`: frames are taken no faster than the clip's frame rate, as a
// camera delivers them.
struct Mode {
    bool view_on;
    const char* record_preset;
    bool paced = false;
};

// Collects the pipeline's own stage times, the process's CPU per frame and
// the lag behind a camera.
class Figures : public FrameOutput {
  public:
    Series read{"read (decode)", {}, {}, {}}, detect{"detector", {}, {}, {}},
        count{"counting core", {}, {}, {}}, batch{"batch-store calls", {}, {}, {}},
        outputs{"outputs", {}, {}, {}}, whole{"whole iteration", {}, {}, {}};
    int crossings = 0;
    double lag_ms = 0.0, most_lag_ms = 0.0;

    void counted(const CountedChicken&) override { ++crossings; }
    void frame_done(const FrameReport& r, cv::Mat&) override {
        const StageTimes& t = r.times;
        read.add(t.read, 0, 0);
        detect.add(t.detect, 0, 0);
        count.add(t.count, 0, 0);
        batch.add(t.store, 0, 0);
        outputs.add(t.outputs, 0, 0);
        const Clock::time_point now = Clock::now();
        const double cpu = cpu_ms_now();
        if (r.frame_number > 0) {
            whole.add(std::chrono::duration<double, std::milli>(now - last_).count(),
                      cpu - last_cpu_, 0);
            // How late this frame is taken after the camera would have sent it.
            const double due = std::chrono::duration<double, std::milli>(r.frame_time - first_time_).count();
            lag_ms = std::chrono::duration<double, std::milli>(now - origin_).count() - due;
            most_lag_ms = std::max(most_lag_ms, lag_ms);
        } else {
            origin_ = now;
            first_time_ = r.frame_time;
        }
        last_ = now;
        last_cpu_ = cpu;
    }
    void stopping() override { stop_at_ = Clock::now(); }
    double exit_ms() const {
        return std::chrono::duration<double, std::milli>(Clock::now() - stop_at_).count();
    }

  private:
    Clock::time_point last_{}, origin_{}, stop_at_{};
    FrameClock::time_point first_time_{};
    double last_cpu_ = 0.0;
};

// The whole iteration's figures; `source` empty: the clip through FFmpeg.
std::shared_ptr<Figures> run(const std::string& dir, int width, int height, int max_frames,
                             Mode mode, const std::string& source = "") {
    const std::string clip = ensure_clip(dir, width, height);
    const std::string work = dir + "/run";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work + "/shm");
    AppConfig config;
    config.SOURCE = source.empty() ? clip : source;
    config.MODEL_PATH = MODEL_FILE;
    config.OUTPUT_DIR = work;
    config.DB_PATH = work + "/tallygate.db";
    config.STATE_FILE = work + "/current_batch.json";
    config.CROSS_CSV = work + "/batch_crossings.csv";
    config.SHM_DIR = work + "/shm";
    config.LIVE_STREAM_FRAME_PATH = work + "/shm/live_frame.jpg";
    config.LIVE_STREAM_ENABLED = mode.view_on;
    config.MIN_OBJECT_PER_BATCH = 1;
    config.MIN_DURATION_PER_BATCH = 0;
    config.HTTP_PORT = 0;
    config.MQTT_HOST.clear();
    config.RECORD_VIDEO = mode.record_preset != nullptr;
    if (mode.record_preset) config.RECORD_PRESET = mode.record_preset;
    PipelineSettings settings = pipeline_settings_from(config, false, mode.paced);
    settings.draw_view = mode.view_on;

    // The clip cut to the frames asked for.
    auto capture = make_capture_source(settings.source, g_stop);
    struct Limited : FrameSource {
        std::unique_ptr<FrameSource> inner;
        long left;
        bool live() const override { return false; }
        bool connect(SourceFormat& f) override { return inner->connect(f); }
        ReadOutcome read(cv::Mat& frame, SourceFormat& f) override {
            return left-- > 0 ? inner->read(frame, f) : ReadOutcome::Finished;
        }
        double position_msec() const override { return inner->position_msec(); }
        SourceFigures figures() const override { return inner->figures(); }
        void close() override { inner->close(); }
    };
    auto limited = std::make_unique<Limited>();
    limited->inner = std::move(capture);
    limited->left = max_frames;
    PipelineParts parts;
    parts.source = std::move(limited);

    auto figures = std::make_shared<Figures>();
    {
        // The service's lines are not the benchmark's table.
        std::streambuf* saved = std::cout.rdbuf(nullptr);
        Pipeline pipeline(settings, g_stop, std::move(parts));
        pipeline.add_output(figures);
        pipeline.run();
        std::cout.rdbuf(saved);
    }
    std::printf("%dx%d, %zu frames, %d ayam crossings, view %s, recording %s%s%s (per frame):\n",
                width, height, figures->read.wall.size(), figures->crossings,
                mode.view_on ? "on, live JPEG every 2nd frame" : "off",
                mode.record_preset ? "on, x264 preset " : "off",
                mode.record_preset ? mode.record_preset : "",
                mode.paced ? ", paced as a camera" : "");
    for (const Series* s : {&figures->read, &figures->detect, &figures->count, &figures->batch,
                            &figures->outputs})
        if (!s->wall.empty()) s->print(false);
    figures->whole.print(true);
    std::printf("  exit sequence (last close, encoder drain, copy): %.0f ms\n", figures->exit_ms());
    if (mode.paced)
        std::printf("  behind the camera: %.1f ms at the last frame, %.1f ms at most\n",
                    figures->lag_ms, figures->most_lag_ms);
    return figures;
}

std::string gst_file_pipeline(const std::string& clip) {
    return "gst:filesrc location=" + clip +
           " ! qtdemux ! h264parse ! avdec_h264 ! videoconvert ! appsink";
}

// Decoding alone: CPU of every thread of the process and wall time per frame.
std::pair<double, double> decode_only(const std::string& source, int max_frames) {
    VideoInput cap = open_capture(source);
    if (!cap.isOpened()) {
        std::fprintf(stderr, "cannot open %s: %s\n", source.c_str(), cap.error().c_str());
        std::exit(1);
    }
    cv::Mat frame;
    int frames = 0;
    const double cpu0 = cpu_ms_now();
    const auto wall0 = Clock::now();
    while (frames < max_frames && cap.read(frame)) ++frames;
    const double cpu = cpu_ms_now() - cpu0;
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - wall0).count();
    return {cpu / std::max(frames, 1), wall / std::max(frames, 1)};
}

void compare_decoders(const std::string& dir, int width, int height, int max_frames) {
    const std::string clip = ensure_clip(dir, width, height);
    // The first open loads the plugins and the codecs: not a frame's cost.
    decode_only(clip, 5);
    decode_only(gst_file_pipeline(clip), 5);
    std::printf("%dx%d, %d frames, view off: per frame\n", width, height, max_frames);
    std::printf("  %-34s %12s %12s %14s %12s\n", "decoder", "decode cpu", "decode wall",
                "iteration cpu", "decode share");
    for (const auto& [name, source] :
         {std::pair<std::string, std::string>{"FFmpeg (OpenCV)", clip},
          {"GStreamer avdec_h264 + videoconvert", gst_file_pipeline(clip)}}) {
        const auto [cpu, wall] = decode_only(source, max_frames);
        std::streambuf* saved = std::cout.rdbuf(nullptr);
        const auto figures = run(dir, width, height, max_frames, Mode{false, nullptr}, source);
        std::cout.rdbuf(saved);
        const double whole = Series::mean_p95(figures->whole.cpu).first;
        std::printf("  %-34s %9.2f ms %9.2f ms %11.2f ms %11.0f %%\n", name.c_str(), cpu, wall,
                    whole, whole > 0 ? 100.0 * cpu / whole : 0.0);
    }
    // With the hardware decoder the frames still reach the service as BGR:
    // the conversion from the decoder's NV12 is what the CPU keeps.
    cv::Mat nv12(height * 3 / 2, width, CV_8UC1), bgr;
    cv::randu(nv12, 0, 255);
    const int repeats = 200;
    const double cpu0 = cpu_ms_now(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < repeats; ++i) cv::cvtColor(nv12, bgr, cv::COLOR_YUV2BGR_NV12);
    std::printf("  NV12 to BGR conversion alone (cv::cvtColor, one thread): %.2f ms cpu\n",
                (cpu_ms_now(CLOCK_THREAD_CPUTIME_ID) - cpu0) / repeats);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--decode") {
        const std::string dir = argc > 2 ? argv[2] : "/tmp/tallygate-bench";
        const int frames = argc > 3 ? std::atoi(argv[3]) : 300;
        std::filesystem::create_directories(dir);
        for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{1920, 1080}})
            compare_decoders(dir, width, height, frames);
        return 0;
    }
    if (argc > 1 && argv[1][0] == '-') {
        // Any option is a question: the only arguments are a folder and a number.
        const bool asked = std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h";
        (asked ? std::cout : std::cerr)
            << "usage: bench_pipeline [WORK_DIR=/tmp/tallygate-bench] [FRAMES=300]\n"
               "       bench_pipeline --decode [WORK_DIR] [FRAMES]\n"
               "Runs the frame loop's stages over generated 720p and 1080p belts and prints the\n"
               "time per frame of each (wall and CPU), with the view and recording off and on.\n";
        return asked ? 0 : 2;
    }
    const std::string dir = argc > 1 ? argv[1] : "/tmp/tallygate-bench";
    const int frames = argc > 2 ? std::atoi(argv[2]) : 300;
    std::filesystem::create_directories(dir);
    for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
        for (const Mode mode : {Mode{false, nullptr}, Mode{true, nullptr}, Mode{true, "medium"},
                                Mode{true, "veryfast"}, Mode{true, "medium", true},
                                Mode{true, "veryfast", true}})
            run(dir, width, height, frames, mode);
    }
    return 0;
}
