// Where the time of one frame goes: runs the loop's stages over generated
// 1280x720 and 1920x1080 conveyor clips and prints per-frame figures (mean,
// 95th percentile) for decoding, the detector, the counting core (suppression,
// tracking, crossing), the batch-store calls, the annotated view (drawing, and
// handing every 2nd frame to the live-frame writer, which encodes the JPEG on
// its own thread), the recorder (the frame copied into its queue; x264 at the
// given preset encodes on the recorder's thread), and the whole iteration with
// and without decoding and the detector. Each resolution runs with the view
// off, the view on, and the view and recording on (preset medium, the
// default, and veryfast); the last lines of a recording run say how often the
// loop waited for the encoder and how long the final drain took. Each stage is
// given in wall time and in CPU time of the whole process (all threads, so
// the detector's worker threads and the JPEG writer count too): on a shared
// 2-core machine wall time alone mixes our work with everybody else's.
//
// usage: bench_pipeline [WORK_DIR=/tmp/tallygate-bench] [FRAMES=300]
//
// A recording run reads the clip as fast as the loop goes, so the encoder
// sets its pace; the paced run takes frames at the clip's 25 fps and says how
// far behind the camera the loop ends up: a lag that stays near zero means a
// live camera is counted and recorded in real time.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/videoio.hpp>

#include "batch/batch_store.hpp"
#include "clock/run_clock.hpp"
#include "config/app_config.hpp"
#include "count/counting_core.hpp"
#include "detect/rknn_yolo.hpp"
#include "render/annotated_view.hpp"
#include "record/video_batch_writer.hpp"
#include "render/live_frame.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_ms_now(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall time, CPU time of the whole process and CPU time of the loop's own
// thread from one point on. The last is the loop's cost apart from other
// threads (the detector's workers, the JPEG writer) and other processes.
struct Stopwatch {
    Clock::time_point wall = Clock::now();
    double cpu = cpu_ms_now();
    double thread = cpu_ms_now(CLOCK_THREAD_CPUTIME_ID);
    double wall_ms() const { return std::chrono::duration<double, std::milli>(Clock::now() - wall).count(); }
    double cpu_ms() const { return cpu_ms_now() - cpu; }
    double thread_ms() const { return cpu_ms_now(CLOCK_THREAD_CPUTIME_ID) - thread; }
};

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
    void add(const Stopwatch& w) { add(w.wall_ms(), w.cpu_ms(), w.thread_ms()); }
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
        const auto [tm, tp] = mean_p95(thread);
        std::printf(
            "  %-24s wall %7.3f p95 %7.3f | cpu %7.3f p95 %7.3f | loop thread %7.3f p95 %7.3f ms\n",
            name, wm, wp, cm, cp, tm, tp);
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

void run(const std::string& dir, int width, int height, int max_frames, Mode mode) {
    const bool view_on = mode.view_on;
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
    // Recorded as a file source: every frame goes into a recording, which is
    // kept at each close, as the service records a file.
    std::unique_ptr<VideoBatchWriter> recorder;
    if (mode.record_preset) {
        std::filesystem::remove_all(dir + "/record");
        RecorderSetup setup;
        setup.clock = clock;
        setup.log = {[](const std::string&) {}, [](const std::string& l) {
                         std::fprintf(stderr, "%s\n", l.c_str());
                     }};
        recorder = std::make_unique<VideoBatchWriter>(
            dir + "/record/shm", dir + "/record/out", width, height,
            static_cast<int32_t>(cap.get(cv::CAP_PROP_FPS)), defaults.RECORD_DELAY_SECONDS,
            defaults.RECORD_END_DELAY, defaults.RECORD_RETENTION_DAYS, defaults.RECORD_CRF,
            mode.record_preset, true, setup);
        store.set_batch_closed_callback([&recorder](int32_t n, const std::string& date) {
            recorder->on_batch_closed(n, date);
        });
    }
    cv::Mat frame;
    AnnotatedView view(ViewSettings{});
    const std::string live_path = dir + "/shm/live_frame.jpg";
    LiveFrameWriter live(live_path, defaults.LIVE_STREAM_QUALITY);
    Series decode{"decode", {}, {}, {}}, detect{"detector", {}, {}, {}},
        count{"counting core", {}, {}, {}}, batch{"batch-store calls", {}, {}, {}},
        draw{"view drawing", {}, {}, {}}, hand_over{"live export hand-over", {}, {}, {}},
        record{"recorder feed", {}, {}, {}},
        rest{"all but decode+detector", {}, {}, {}}, whole{"whole iteration", {}, {}, {}};
    int crossings = 0;
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / cap.get(cv::CAP_PROP_FPS)));
    const Clock::time_point origin = Clock::now();
    Clock::duration lag{}, most_lag{};
    for (int f = 0; f < max_frames; ++f) {
        if (mode.paced) {
            // How late this frame is taken after the camera would have sent it.
            const Clock::time_point due = origin + f * interval;
            std::this_thread::sleep_until(due);
            lag = Clock::now() - due;
            most_lag = std::max(most_lag, lag);
        }
        const Stopwatch iteration;
        if (!cap.read(frame)) break;
        decode.add(iteration);

        Stopwatch sw;
        if (recorder) {
            recorder->note_motion();
            recorder->feed_frame(frame);
            record.add(sw);
        }

        sw = Stopwatch();
        const std::vector<Detection> dets = detector(frame);
        detect.add(sw);

        sw = Stopwatch();
        clock->advance_to(positions.next(cap.get(cv::CAP_PROP_POS_MSEC)));
        const std::vector<CrossingEvent>& events = core.update(dets, clock->mono_now());
        count.add(sw);

        sw = Stopwatch();
        store.on_frame();
        if (core.saw_ayam()) {
            store.ping_activity();
            if (recorder) recorder->note_ayam_detection();
        }
        bool counted = false, closed = false, opened = false;
        for (const CrossingEvent& e : events) {
            const ClassRows& rows = core.rows(e.cls);
            const cv::Vec4f box(rows.boxes(e.row, 0), rows.boxes(e.row, 1),
                                rows.boxes(e.row, 2), rows.boxes(e.row, 3));
            if (e.cls == CountClass::Talenan) {
                if (store.record_talenan_crossing(e.track_id, core.score_of(e))) {
                    closed = true;
                    if (view_on) view.note_talenan_crossing(e.track_id, box, e.cx, f);
                }
            } else {
                opened = store.record_ayam_crossing(e.track_id).second || opened;
                counted = true;
                if (view_on) view.note_ayam_crossing(e.track_id, box, e.cx, f);
                ++crossings;
            }
        }
        ViewFigures figures;
        figures.batch_number = store.current_batch_number();
        figures.batch_count = store.current_batch_count();
        figures.total = store.display_total();
        batch.add(sw);

        if (view_on) {
            sw = Stopwatch();
            view.draw_tracks(frame, core.rows(CountClass::Talenan),
                             core.result(CountClass::Talenan), core.rows(CountClass::Ayam),
                             core.result(CountClass::Ayam));
            view.start_effects(counted, closed, opened);
            figures.width = width;
            figures.height = height;
            figures.line_x = core.line_x();
            figures.frame_idx = f;
            view.draw_overlay(frame, figures);
            draw.add(sw);
            sw = Stopwatch();
            if (live_export_due(f, defaults.LIVE_STREAM_EVERY_N)) live.submit(frame);
            hand_over.add(sw);
        }
        whole.add(iteration);
        const size_t last = whole.wall.size() - 1;
        rest.add(whole.wall[last] - decode.wall[last] - detect.wall[last],
                 whole.cpu[last] - decode.cpu[last] - detect.cpu[last],
                 whole.thread[last] - decode.thread[last] - detect.thread[last]);
    }
    live.flush();
    store.shutdown();
    const Stopwatch drain;
    size_t encoder_waits = 0;
    if (recorder) {
        encoder_waits = recorder->encoder_waits();
        recorder->shutdown();
    }
    const double drain_ms = drain.wall_ms();
    std::printf("%dx%d, %zu frames, %d ayam crossings, view %s, recording %s%s%s (per frame):\n",
                width, height, whole.wall.size(), crossings,
                view_on ? "on, live JPEG every 2nd frame" : "off",
                mode.record_preset ? "on, x264 preset " : "off",
                mode.record_preset ? mode.record_preset : "",
                mode.paced ? ", paced as a camera" : "");
    for (const Series* s :
         {&decode, &detect, &count, &batch, &draw, &hand_over, &record, &rest, &whole})
        if (!s->wall.empty()) s->print();
    if (view_on) std::printf("  live frames written: %zu\n", live.written());
    if (recorder)
        std::printf("  loop waited for the encoder %zu times; final drain and copy %.0f ms\n",
                    encoder_waits, drain_ms);
    if (mode.paced)
        std::printf("  behind the camera: %.1f ms at the last frame, %.1f ms at most\n",
                    std::chrono::duration<double, std::milli>(lag).count(),
                    std::chrono::duration<double, std::milli>(most_lag).count());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0] == '-') {
        // Any option is a question: the only arguments are a folder and a number.
        const bool asked = std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h";
        (asked ? std::cout : std::cerr)
            << "usage: bench_pipeline [WORK_DIR=/tmp/tallygate-bench] [FRAMES=300]\n"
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
