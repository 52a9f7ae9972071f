// How far behind a live camera the frame loop counts: serves a generated
// 1920x1080 30 fps clip over RTSP on 127.0.0.1 (tools/streams/rtsp_server.py),
// reads it through the service's live capture (its own thread, newest frame
// wins) and runs the detector on every frame taken, as the frame loop does.
// Each frame carries its number in vertical stripes, so the lag of a frame
// taken at time t is (t - t0) * fps - (number - number0) frames, against the
// freshest frame of the run (the network and decoder's own fixed delay is
// not in it). Prints lag p50/p99 in frames and milliseconds and the share of
// frames read but skipped, for an unhindered loop and for one slowed to
// about 12 fps.
//
// usage: bench_live_lag [WORK_DIR=/tmp/tallygate-live-lag] [SECONDS=20]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "pipeline/live_capture.hpp"
#include "pipeline/video_source.hpp"
#include "config/app_config.hpp"
#include "detect/rknn_yolo.hpp"
#include "process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr int kStripe = 120;  // 16 bits across the frame

int number_in(const cv::Mat& frame) {
    int n = 0;
    const int y = frame.rows / 2;
    for (int bit = 0; (bit + 1) * kStripe <= frame.cols; ++bit) {
        const cv::Vec3b& px = frame.at<cv::Vec3b>(y, bit * kStripe + kStripe / 2);
        if ((px[0] + px[1] + px[2]) / 3 > 128) n |= 1 << bit;
    }
    return n;
}

// Stripes over camera-like noise, so the stream costs what a camera's does to
// decode.
std::string ensure_clip(const std::string& dir, int seconds) {
    const std::string path = dir + "/index_1080p30_" + std::to_string(seconds) + "s.mp4";
    if (std::filesystem::exists(path)) return path;
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), kFps,
                           cv::Size(kWidth, kHeight));
    if (!writer.isOpened()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    cv::Mat frame(kHeight, kWidth, CV_8UC3), noise(kHeight, kWidth, CV_8UC3);
    cv::RNG rng(7);
    for (int i = 0; i < seconds * kFps; ++i) {
        frame.setTo(cv::Scalar(60, 60, 60));
        for (int bit = 0; (bit + 1) * kStripe <= kWidth; ++bit)
            if (i & (1 << bit))
                cv::rectangle(frame, cv::Rect(bit * kStripe, 0, kStripe, kHeight),
                              cv::Scalar(230, 230, 230), cv::FILLED);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 24);
        frame += noise;
        writer.write(frame);
    }
    writer.release();
    return path;
}

pid_t start_server(const std::string& clip, int port) {
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string script = std::string(TALLYGATE_SOURCE_DIR) + "/tools/streams/rtsp_server.py";
        const std::string p = std::to_string(port);
        execl("/usr/bin/python3", "python3", script.c_str(), clip.c_str(), p.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Ready in well under a second on a warm cache; a fresh one needs more.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return pid;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void run(const std::string& clip, int seconds, std::chrono::milliseconds extra_work,
         RKNNYOLO& detector) {
    const int port = free_port();
    const pid_t server = start_server(clip, port);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
    VideoInput cap = open_capture(url);
    if (!cap.isOpened()) {
        std::fprintf(stderr, "cannot open %s\n", url.c_str());
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        return;
    }
    LiveCaptureSettings settings;
    settings.stall_timeout = std::chrono::milliseconds(kLiveStreamTimeoutMs);
    std::vector<double> lags;  // frames, against the freshest frame of the run
    int64_t skipped_total = 0;
    int64_t read_total = 0;
    {
        LiveCapture live([&cap](cv::Mat& image, FrameStamp&) { return cap.read(image); },
                         settings);
        cv::Mat frame;
        FrameStamp stamp;
        int64_t skipped = 0;
        const Clock::time_point start = Clock::now();
        std::vector<std::pair<double, int>> seen;  // (seconds since start, number)
        // The clip ends a little before `seconds`: stop early enough.
        while (Clock::now() - start < std::chrono::seconds(seconds - 3)) {
            if (!live.next(frame, stamp, skipped)) break;
            seen.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(),
                              number_in(frame));
            skipped_total += skipped;
            detector(frame);
            if (extra_work.count() > 0) std::this_thread::sleep_for(extra_work);
        }
        read_total = live.frames_read();
        // Lag against the frame that arrived with the least delay.
        double base = 1e18;
        for (const auto& [t, n] : seen) base = std::min(base, t * kFps - n);
        for (const auto& [t, n] : seen) lags.push_back(t * kFps - n - base);
    }
    cap.release();
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);

    const double p50 = percentile(lags, 0.50), p99 = percentile(lags, 0.99);
    std::printf("%-28s taken %5zu  lag p50 %5.2f frames (%6.1f ms)  p99 %5.2f frames (%6.1f ms)"
                "  skipped %5.1f%% of %lld read\n",
                extra_work.count() > 0
                    ? ("loop + " + std::to_string(extra_work.count()) + " ms/frame").c_str()
                    : "loop (detector only)",
                lags.size(), p50, p50 * 1000.0 / kFps, p99, p99 * 1000.0 / kFps,
                read_total > 0 ? 100.0 * static_cast<double>(skipped_total) /
                                     static_cast<double>(read_total)
                               : 0.0,
                static_cast<long long>(read_total));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0] == '-') {
        // Any option is a question: the only arguments are a folder and a number.
        const bool asked = std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h";
        (asked ? std::cout : std::cerr)
            << "usage: bench_live_lag [WORK_DIR=/tmp/tallygate-live-lag] [SECONDS=20]\n"
               "Serves a generated 1080p 30 fps clip over RTSP on 127.0.0.1 and prints how far\n"
               "behind the camera the frame loop counts (lag p50/p99) and the share of frames\n"
               "skipped, unhindered and with the loop slowed.\n";
        return asked ? 0 : 2;
    }
    const std::string dir = argc > 1 ? argv[1] : "/tmp/tallygate-live-lag";
    const int seconds = argc > 2 ? std::max(8, std::atoi(argv[2])) : 20;
    // One line per run as it ends, also when the output goes to a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::filesystem::create_directories(dir);
    const std::string clip = ensure_clip(dir, seconds);
    const AppConfig defaults;
    RKNNYOLO detector(MODEL_FILE, defaults.CORE_MASK, defaults.IMGSZ, defaults.CONF,
                      defaults.NUM_CLASSES, defaults.SCORE_SIGMOID);
    if (!detector.is_loaded()) return 1;
    std::printf("live lag, 1920x1080 @ %d fps over RTSP on 127.0.0.1, %d s per run\n", kFps,
                seconds);
    run(clip, seconds, std::chrono::milliseconds(0), detector);
    run(clip, seconds, std::chrono::milliseconds(80), detector);
    return 0;
}
