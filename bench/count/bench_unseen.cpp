// Per-frame cost of watching the band before the counting line for what no
// detection explains (UnseenWatch::on_frame: the band's cell figures, the
// light, the cells' looks and the blobs in passage), on 1280x720 and
// 1920x1080 frames of a perforated belt moving 17 px per frame under camera
// noise, with 10 boxes in the frame (3 over the band).
#include <chrono>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "count/unseen_crossing.hpp"

namespace {

constexpr int kFrames = 16;

std::vector<cv::Mat> belt_frames(int width, int height) {
    std::vector<cv::Mat> frames;
    cv::RNG rng(5);
    for (int f = 0; f < kFrames; ++f) {
        cv::Mat img(height, width, CV_8UC3, cv::Scalar(120, 70, 25));
        const int shift = (17 * f) % 44;
        for (int x = shift - 44; x < width; x += 44)
            for (int y = 0; y < height; y += 44)
                cv::rectangle(img, cv::Rect(x, y, 10, 10), cv::Scalar(20, 18, 12), cv::FILLED);
        cv::Mat noise(img.size(), CV_16SC3);
        rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(2));
        cv::Mat out;
        cv::add(img, noise, out, cv::noArray(), CV_8UC3);
        frames.push_back(out);
    }
    return frames;
}

void BM_UnseenWatch(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = width * 9 / 16;
    const std::vector<cv::Mat> frames = belt_frames(width, height);
    UnseenWatch watch;
    const cv::Rect band = watch.band(width, height, width / 2, 1);
    std::vector<UnseenBox> boxes;
    const float s = static_cast<float>(width) / 1280.0f;
    for (int i = 0; i < 10; ++i) {
        const float x = static_cast<float>(band.x) + static_cast<float>(i % 4 - 1) * 300.0f * s;
        const float y = static_cast<float>(i) * 70.0f * s;
        boxes.push_back({x, y, x + 136.0f * s, y + 100.0f * s});
    }
    auto time = FrameClock::time_point{} + std::chrono::hours(1);
    long f = 0;
    for (auto _ : state) {
        const cv::Mat& frame = frames[static_cast<size_t>(f % kFrames)];
        benchmark::DoNotOptimize(
            watch.on_frame(time, frame(band), band, boxes, 425.0 * s, 136.0 * s).size());
        time += std::chrono::milliseconds(40);
        ++f;
    }
}
BENCHMARK(BM_UnseenWatch)->Arg(1280)->Arg(1920)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
