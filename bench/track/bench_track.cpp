// Per-frame cost of the counting core (class split, suppression, both trackers, the crossing
// passes and pruning, with the service's default settings), with 5, 30 and 100 chickens moving
// right to left across a 1280x720 frame with box jitter; the same scenes through a noisy
// detector (misses, more jitter, phantom boxes, class flips); and greedy_match on a 100 x 100
// cost matrix; and the 6-lane noisy detection stream of the accuracy table.
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/app_config.hpp"
#include "count/counting_core.hpp"
#include "synth_stream.hpp"
#include "track/byte_tracker.hpp"

namespace {

constexpr float kWidth = 1280.0f;
constexpr float kHeight = 720.0f;
constexpr float kBox = 60.0f;
constexpr float kSpeed = 3.0f;    // px per frame
constexpr float kPath = 1500.0f;  // from beyond the right edge to beyond the left
constexpr int kPeriod = static_cast<int>(kPath / kSpeed);  // frames until the scene repeats

using Frame = std::vector<Detection>;

// One full period of the scene, so cycling through it is continuous motion.
std::vector<Frame> make_scene(int objects) {
    const int lanes = (objects + 9) / 10;
    const int per_lane = (objects + lanes - 1) / lanes;
    const float lane_h = kHeight / static_cast<float>(lanes);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> jitter(-1.0f, 1.0f);
    std::uniform_real_distribution<float> score(0.6f, 0.95f);

    std::vector<Frame> frames(kPeriod);
    for (int f = 0; f < kPeriod; ++f) {
        Frame& fr = frames[static_cast<size_t>(f)];
        fr.resize(static_cast<size_t>(objects));
        for (int i = 0; i < objects; ++i) {
            const int lane = i / per_lane;
            const float offset = kPath * static_cast<float>(i % per_lane) / per_lane + 17.0f * lane;
            const float travelled = std::fmod(offset + kSpeed * static_cast<float>(f), kPath);
            const float cx = kWidth + 110.0f - travelled;
            const float y1 = lane_h * static_cast<float>(lane) + (lane_h - kBox) / 2.0f;
            Detection& d = fr[static_cast<size_t>(i)];
            d.box = cv::Vec4f(cx - kBox / 2 + jitter(rng), y1 + jitter(rng),
                              cx + kBox / 2 + jitter(rng), y1 + kBox + jitter(rng));
            d.score = score(rng);
            d.class_id = 0;
        }
    }
    return frames;
}

// The scene as a poor detector sees it: 15 % of boxes missed, 4 px of jitter on every edge,
// about one phantom box every three frames and 5 % of the chickens called cutting boards.
std::vector<Frame> make_noisy_scene(int objects) {
    std::vector<Frame> frames = make_scene(objects);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (Frame& fr : frames) {
        Frame noisy;
        for (Detection d : fr) {
            if (unit(rng) < 0.15f) continue;
            for (int k = 0; k < 4; ++k) d.box[k] += (unit(rng) * 2.0f - 1.0f) * 4.0f;
            if (unit(rng) < 0.05f) d.class_id = 1;
            noisy.push_back(d);
        }
        if (unit(rng) < 0.3f) {
            Detection p;
            const float x = unit(rng) * (kWidth - kBox), y = unit(rng) * (kHeight - kBox);
            p.box = cv::Vec4f(x, y, x + kBox, y + kBox);
            p.score = 0.3f + 0.4f * unit(rng);
            p.class_id = unit(rng) < 0.5f ? 0 : 1;
            noisy.push_back(p);
        }
        fr = std::move(noisy);
    }
    return frames;
}

void run_core(benchmark::State& state, const std::vector<Frame>& frames) {
    CountingCore core(counting_settings_from(AppConfig{}));
    core.set_line_x(static_cast<int>(kWidth) / 2);
    FrameClock::time_point t{};
    size_t f = 0;
    int64_t crossings = 0;
    for (auto _ : state) {
        const auto& events = core.update(frames[f], t);
        crossings += static_cast<int64_t>(events.size());
        benchmark::DoNotOptimize(events.data());
        f = (f + 1) % frames.size();
        t += std::chrono::milliseconds(40);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["crossings/frame"] = benchmark::Counter(static_cast<double>(crossings) /
                                                           static_cast<double>(state.iterations()));
    state.counters["last_id"] = static_cast<double>(core.last_track_id());
}

void BM_CountingCore(benchmark::State& state) {
    run_core(state, make_scene(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_CountingCore)->Arg(5)->Arg(30)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_CountingCoreNoisy(benchmark::State& state) {
    run_core(state, make_noisy_scene(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_CountingCoreNoisy)->Arg(5)->Arg(30)->Arg(100)->Unit(benchmark::kMicrosecond);

// The accuracy table's hardest detection stream: 6 lanes of 80-pixel chickens at 20 px/frame, a
// fifth of the boxes missed, 5 px of jitter, 1.5 phantom boxes per frame, 5 % class flips.
void BM_CountingCoreNoisyStream(benchmark::State& state) {
    SynthOptions o;
    o.seed = 7020;
    o.objects = 600;
    o.boards = 12;
    o.lanes = static_cast<int>(state.range(0));
    o.box = 80.0;
    o.interval = 30;
    o.speed = 20.0;
    o.miss = 0.2;
    o.jitter = 5.0;
    o.fp = 1.5;
    o.flip = 0.05;
    const SynthStream stream = make_synth_stream(o);
    std::vector<Frame> frames(static_cast<size_t>(stream.frames));
    for (const SynthRow& r : stream.rows) {
        Detection d;
        d.box = cv::Vec4f(static_cast<float>(r.x1), static_cast<float>(r.y1),
                          static_cast<float>(r.x2), static_cast<float>(r.y2));
        d.score = static_cast<float>(r.score);
        d.class_id = r.cls;
        frames[static_cast<size_t>(r.frame)].push_back(d);
    }
    run_core(state, frames);
}
BENCHMARK(BM_CountingCoreNoisyStream)->Arg(6)->Unit(benchmark::kMicrosecond);

void BM_GreedyMatch(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    Eigen::MatrixXf cost(n, n);
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) cost(r, c) = u(rng);
    }
    for (auto _ : state) {
        auto pairs = greedy_match(cost, 0.2f);
        benchmark::DoNotOptimize(pairs.data());
    }
}
BENCHMARK(BM_GreedyMatch)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
