// Where the time of one frame goes: runs the loop's stages over generated
// 1280x720 and 1920x1080 conveyor clips and prints per-frame figures (mean,
// 95th percentile) for decoding, the detector, the counting core (suppression,
// tracking, crossing), the batch-store calls, and the whole iteration. Each
// stage is given in wall time and in CPU time of the whole process (all
// threads, so the detector's worker threads count too): on a shared 2-core
// machine wall time alone mixes our work with everybody else's.
//
// usage: bench_pipeline [WORK_DIR=/tmp/tallygate-bench] [FRAMES=300]
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "batch/batch_store.hpp"
#include "clock/run_clock.hpp"
#include "config/app_config.hpp"
#include "count/counting_core.hpp"
#include "detect/rknn_yolo.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_ms_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall and CPU time from one point on.
struct Stopwatch {
    Clock::time_point wall = Clock::now();
    double cpu = cpu_ms_now();
    double wall_ms() const { return std::chrono::duration<double, std::milli>(Clock::now() - wall).count(); }
    double cpu_ms() const { return cpu_ms_now() - cpu; }
};

struct Series {
    const char* name;
    std::vector<double> wall;
    std::vector<double> cpu;
    void add(double wall_ms, double cpu_ms) {
        wall.push_back(wall_ms);
        cpu.push_back(cpu_ms);
    }
    void add(const Stopwatch& w) { add(w.wall_ms(), w.cpu_ms()); }
    static std::pair<double, double> mean_p95(std::vector<double> v) {
        if (v.empty()) return {0, 0};
        std::sort(v.begin(), v.end());
        double sum = 0;
        for (double x : v) sum += x;
        return {sum / v.size(), v[v.size() * 95 / 100]};
    }
    void print() const {
        const auto [wm, wp] = mean_p95(wall);
        const auto [cm, cp] = mean_p95(cpu);
        std::printf("  %-26s wall mean %8.3f p95 %8.3f ms   cpu mean %8.3f p95 %8.3f ms\n", name,
                    wm, wp, cm, cp);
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

void run(const std::string& dir, int width, int height, int max_frames) {
    const std::string clip = ensure_clip(dir, width, height);
    const AppConfig defaults;
    RKNNYOLO detector(MODEL_FILE, defaults.CORE_MASK, defaults.IMGSZ, defaults.CONF,
                      defaults.NUM_CLASSES, defaults.SCORE_SIGMOID);
    if (!detector.is_loaded()) std::exit(1);
    const std::string store_dir = dir + "/store";
    std::filesystem::remove_all(store_dir);
    std::filesystem::create_directories(store_dir);
    // Video time, as the service counts a file.
    BatchStoreTiming timing;
    auto clock = RunClock::video(std::chrono::system_clock::now());
    timing.clock = clock;
    BatchStore store(store_dir + "/tallygate.db", store_dir + "/current_batch.json", "BENCH",
                     "ayam-potong", defaults.DAILY_CUTOFF_TIME, defaults.BATCH_TIMEOUT_SECONDS,
                     defaults.IGNORE_BATCH_LABEL_TIMEOUT_SECONDS, 1, 0,
                     [](const std::string&) {}, timing);
    CountingCore core(counting_settings_from(defaults));
    core.set_line_x(resolve_line_x(width, defaults.LINE_X, defaults.LINE_X_FRAC));

    cv::VideoCapture cap(clip, cv::CAP_FFMPEG);
    FramePositions positions(cap.get(cv::CAP_PROP_FPS));
    cv::Mat frame;
    Series decode{"decode", {}, {}}, detect{"detector", {}, {}},
        count{"counting core", {}, {}}, batch{"batch-store calls", {}, {}},
        whole{"whole iteration", {}, {}};
    int crossings = 0;
    for (int f = 0; f < max_frames; ++f) {
        const Stopwatch iteration;
        if (!cap.read(frame)) break;
        decode.add(iteration);

        Stopwatch sw;
        const std::vector<Detection> dets = detector(frame);
        detect.add(sw);

        sw = Stopwatch();
        clock->advance_to(positions.next(cap.get(cv::CAP_PROP_POS_MSEC)));
        const std::vector<CrossingEvent>& events = core.update(dets, clock->mono_now());
        count.add(sw);

        sw = Stopwatch();
        store.on_frame();
        if (core.saw_ayam()) store.ping_activity();
        for (const CrossingEvent& e : events) {
            if (e.cls == CountClass::Talenan) {
                store.record_talenan_crossing(e.track_id, core.score_of(e));
            } else {
                store.record_ayam_crossing(e.track_id);
                ++crossings;
            }
        }
        store.current_batch_number();
        store.current_batch_count();
        store.display_total();
        batch.add(sw);
        whole.add(iteration);
    }
    store.shutdown();
    std::printf("%dx%d, %zu frames, %d ayam crossings (per frame):\n", width, height,
                whole.wall.size(), crossings);
    for (const Series* s : {&decode, &detect, &count, &batch, &whole}) s->print();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp/tallygate-bench";
    const int frames = argc > 2 ? std::atoi(argv[2]) : 300;
    std::filesystem::create_directories(dir);
    run(dir, 1280, 720, frames);
    run(dir, 1920, 1080, frames);
    return 0;
}
