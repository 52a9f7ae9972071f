// Where the time of one frame goes: runs the loop's stages over generated
// 1280x720 and 1920x1080 conveyor clips and prints per-frame figures (mean,
// 95th percentile) for decoding, the detector, suppression + tracking +
// crossing, the batch-store calls, and the whole iteration.
//
// usage: bench_pipeline [WORK_DIR=/tmp/tallygate-bench] [FRAMES=300]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "app/class_split.hpp"
#include "app/line_crossing.hpp"
#include "batch/batch_store.hpp"
#include "detect/rknn_yolo.hpp"
#include "track/byte_tracker.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Series {
    const char* name;
    std::vector<double> ms;
    void print() const {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        double sum = 0;
        for (double v : sorted) sum += v;
        const double mean = sorted.empty() ? 0 : sum / sorted.size();
        const double p95 = sorted.empty() ? 0 : sorted[sorted.size() * 95 / 100];
        std::printf("  %-34s mean %8.3f ms   p95 %8.3f ms\n", name, mean, p95);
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
    RKNNYOLO detector(MODEL_FILE, 1, 320, 0.3f, 2, false);
    if (!detector.is_loaded()) std::exit(1);
    const std::string store_dir = dir + "/store";
    std::filesystem::remove_all(store_dir);
    std::filesystem::create_directories(store_dir);
    BatchStore store(store_dir + "/tallygate.db", store_dir + "/current_batch.json", "BENCH",
                     "ayam-potong", "20:00", 300.0f, 30.0f, 1, 0, [](const std::string&) {});
    ByteTracker tracker_ayam(0.5f, 0.1f, 0.8f, 30, 3);
    ByteTracker tracker_talenan(0.5f, 0.1f, 0.6f, 30, 3);
    TrackedMap tracked_ayam, tracked_talenan;
    CountedSet counted_ayam, counted_talenan;
    ClassRows ayam, talenan;
    const int line_x = resolve_line_x(width, -1, 0.5f);

    cv::VideoCapture cap(clip, cv::CAP_FFMPEG);
    cv::Mat frame;
    Series decode{"decode", {}}, detect{"detector", {}}, track{"suppress + track + cross", {}},
        batch{"batch-store calls", {}}, whole{"whole iteration", {}};
    int crossings = 0;
    for (int f = 0; f < max_frames; ++f) {
        const auto t_start = Clock::now();
        if (!cap.read(frame)) break;
        decode.ms.push_back(ms_since(t_start));

        auto t = Clock::now();
        const std::vector<Detection> dets = detector(frame);
        detect.ms.push_back(ms_since(t));

        t = Clock::now();
        double batch_ms = 0;
        if (!dets.empty()) {
            split_classes(dets, 0, 1, ayam, talenan);
            if (ayam.size() > 0) {
                const auto tb = Clock::now();
                store.ping_activity();
                batch_ms += ms_since(tb);
                suppress_rows(ayam);
            }
            suppress_rows(talenan);
            const TrackResult ra = tracker_ayam.update(ayam.boxes, ayam.scores);
            const TrackResult rt = tracker_talenan.update(talenan.boxes, talenan.scores);
            const auto now = Clock::now();
            for (const auto& e : crossing_pass(CountClass::Talenan, rt, talenan.cx, tracked_talenan,
                                               counted_talenan, line_x, "rtl", now)) {
                const auto tb = Clock::now();
                store.record_talenan_crossing(e.track_id, talenan.scores(e.row));
                batch_ms += ms_since(tb);
            }
            for (const auto& e : crossing_pass(CountClass::Ayam, ra, ayam.cx, tracked_ayam,
                                               counted_ayam, line_x, "rtl", now)) {
                const auto tb = Clock::now();
                store.record_ayam_crossing(e.track_id);
                batch_ms += ms_since(tb);
                ++crossings;
            }
        }
        const auto tb = Clock::now();
        store.current_batch_number();
        store.current_batch_count();
        store.display_total();
        batch_ms += ms_since(tb);
        track.ms.push_back(ms_since(t) - batch_ms);
        batch.ms.push_back(batch_ms);
        whole.ms.push_back(ms_since(t_start));
    }
    store.shutdown();
    std::printf("%dx%d, %zu frames, %d ayam crossings (per frame):\n", width, height,
                whole.ms.size(), crossings);
    for (const Series* s : {&decode, &detect, &track, &batch, &whole}) s->print();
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
