// What recording costs: per-frame CPU of the encoder at 720p and 1080p for the
// default settings and the candidates it was chosen from, the peak memory of
// a recording run, and the frames left out of a camera's recording when the
// encoder is slower than the camera.
//
// usage: bench_record [WORK_DIR=/tmp/tallygate-bench-record] [SECONDS=3]
//
// Each run is a process of its own (this program started again), so its peak
// resident memory is its own. A run records SECONDS of a generated belt (16
// rendered frames played forth and back, kept in WORK_DIR between runs)
// through VideoBatchWriter:
// - encoding runs record as a file does: every frame is encoded, the frames
//   come as fast as the encoder takes them, so the queue stays full. The CPU
//   per frame is the process's less the feeding thread's, i.e. the recorder's
//   threads and GStreamer's (colour conversion, x264, muxing, closing the file).
// - camera runs feed the frames at 25 fps as a camera does and say how many
//   frames the recording kept and left out, how long the loop's calls took and
//   how far behind the camera the loop fell.
// The memory figures are the peak (VmHWM) less what the process held before
// the recorder was made (the frames to feed, the libraries).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/videoio.hpp>

#include "record/video_batch_writer.hpp"
#include "scene_gen.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBankFrames = 16;
constexpr int kCameraFps = 25;

double cpu_ms(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A line of /proc/self/status in megabytes ("VmRSS", "VmHWM").
double status_mb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return 0;
}

std::string bank_path(const std::string& dir, int width, int height) {
    return dir + "/belt_" + std::to_string(width) + "x" + std::to_string(height) + ".raw";
}

// Renders the belt once per size (a second or more a frame at 1080p) and
// keeps the raw frames for later runs.
void ensure_bank(const std::string& dir, int width, int height) {
    const std::string path = bank_path(dir, width, height);
    const uintmax_t bytes = uintmax_t{kBankFrames} * width * height * 3;
    std::error_code ec;
    if (fs::file_size(path, ec) == bytes) return;
    std::printf("rendering %d frames of %dx%d belt into %s ...\n", kBankFrames, width, height,
                path.c_str());
    std::fflush(stdout);
    SceneConfig config;
    config.width = width;
    config.height = height;
    config.seed = 11;
    config.chickens = 40;
    config.boards = 2;
    Scene scene(config);
    std::ofstream out(path + ".part", std::ios::binary);
    cv::Mat frame;
    std::vector<SceneBox> boxes;
    for (int f = 0; f < kBankFrames; ++f) {
        scene.render(40 + f, frame, boxes);
        out.write(reinterpret_cast<const char*>(frame.data),
                  static_cast<std::streamsize>(frame.total() * frame.elemSize()));
    }
    out.close();
    fs::rename(path + ".part", path);
}

std::vector<cv::Mat> load_bank(const std::string& dir, int width, int height) {
    std::ifstream in(bank_path(dir, width, height), std::ios::binary);
    std::vector<cv::Mat> bank;
    for (int f = 0; f < kBankFrames; ++f) {
        cv::Mat frame(height, width, CV_8UC3);
        in.read(reinterpret_cast<char*>(frame.data),
                static_cast<std::streamsize>(frame.total() * frame.elemSize()));
        bank.push_back(frame);
    }
    return bank;
}

// Frame i of a belt played forth and back, so the motion never jumps.
const cv::Mat& belt_frame(const std::vector<cv::Mat>& bank, int i) {
    const int period = 2 * (kBankFrames - 1);
    const int k = i % period;
    return bank[k < kBankFrames ? k : period - k];
}

int frames_in(const std::string& path) {
    cv::VideoCapture cap(path, cv::CAP_FFMPEG);
    int n = 0;
    cv::Mat frame;
    while (cap.isOpened() && cap.read(frame)) ++n;
    return n;
}

// One run, in the child process. Prints one line of key=value figures.
int child_run(bool camera, const std::string& dir, int width, int height, int record_width,
              int record_height, int seconds, const std::string& element, int crf,
              const std::string& preset) {
    const std::vector<cv::Mat> bank = load_bank(dir, width, height);
    const std::string run_dir = dir + "/run_" + std::to_string(getpid());
    fs::remove_all(run_dir);
    {
        // GStreamer's start-up (its registry, the plugins) is paid once per
        // process, not per frame: done before anything is measured, and, as
        // in the service, first on a recorder's thread, whose scheduling
        // GStreamer's threads then take.
        RecordingEncoder warm(
            {"x264enc", 30, "ultrafast"}, 64, 64, kCameraFps, 1 << 20, FullQueue::Wait,
            {[](const std::string&) {},
             [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); }});
        warm.start(run_dir + ".warm.mp4");
        const cv::Mat small(64, 64, CV_8UC3, cv::Scalar(80, 80, 80));
        for (int i = 0; i < 3; ++i) warm.write(small);
        warm.discard();
        warm.close();
    }
    const double rss_before = status_mb("VmRSS");

    std::string saved_line;
    size_t said_behind = 0;
    RecorderSetup setup;
    setup.encoder = element;
    setup.log = {[&](const std::string& l) {
                     if (l.rfind("[RECORD] Saved: ", 0) == 0) saved_line = l;
                 },
                 [&](const std::string& l) {
                     if (l.find("behind the camera") != std::string::npos)
                         ++said_behind;
                     else
                         std::fprintf(stderr, "%s\n", l.c_str());
                 }};
    const int frames = seconds * kCameraFps;
    double loop_ms_sum = 0, loop_ms_max = 0, most_lag_ms = 0;
    const double cpu0 = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
    const double thread0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    EncoderFigures figures;
    {
        VideoBatchWriter recorder(run_dir + "/shm", run_dir + "/out", record_width, record_height,
                                  kCameraFps, 10.0f, 1.0f, 3, crf, preset, !camera, setup);
        const Clock::time_point origin = Clock::now();
        const auto interval = std::chrono::microseconds(1000000 / kCameraFps);
        for (int i = 0; i < frames; ++i) {
            if (camera) {
                const Clock::time_point due = origin + i * interval;
                std::this_thread::sleep_until(due);
                most_lag_ms =
                    std::max(most_lag_ms,
                             std::chrono::duration<double, std::milli>(Clock::now() - due).count());
            }
            const Clock::time_point t0 = Clock::now();
            recorder.note_motion();
            recorder.feed_frame(belt_frame(bank, i));
            recorder.note_ayam_detection();
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            loop_ms_sum += ms;
            loop_ms_max = std::max(loop_ms_max, ms);
        }
        figures = recorder.encoder_figures();
        recorder.shutdown();
    }
    const double thread_ms = cpu_ms(CLOCK_THREAD_CPUTIME_ID) - thread0;
    const double recorder_cpu_ms = cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - thread_ms;
    const double rss_peak = status_mb("VmHWM");

    uintmax_t bytes = 0;
    int recorded = -1;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(run_dir + "/out", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().extension() != ".mp4") continue;
        bytes += fs::file_size(it->path());
        recorded = frames_in(it->path().string());
    }
    fs::remove_all(run_dir);
    const size_t recorded_frames = static_cast<size_t>(std::max(recorded, 0));
    std::printf(
        "figures encode_cpu_ms=%.2f loop_ms_mean=%.2f loop_ms_max=%.2f lag_ms_max=%.1f "
        "fed=%d recorded=%d dropped=%zu said=%zu most_queued=%zu capacity=%zu waits=%zu "
        "rss_before_mb=%.0f rss_peak_mb=%.0f mbit_s=%.2f saved_line_ok=%d\n",
        recorder_cpu_ms / std::max<size_t>(recorded_frames, 1), loop_ms_sum / frames, loop_ms_max,
        most_lag_ms, frames, recorded, figures.dropped, said_behind, figures.most_queued,
        figures.capacity_frames, figures.waits, rss_before, rss_peak,
        static_cast<double>(bytes) * 8.0 / 1e6 /
            (static_cast<double>(recorded_frames) / kCameraFps),
        saved_line.find("(" + std::to_string(recorded) + " frames") != std::string::npos);
    return 0;
}

struct Candidate {
    std::string label;
    std::string element;
    int crf;
    std::string preset;
};

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs this program as a child for one run and reads its figures.
std::map<std::string, double> run_child(const std::string& self, bool camera,
                                        const std::string& dir, int width, int height,
                                        int record_width, int record_height, int seconds,
                                        const Candidate& c) {
    std::ostringstream cmd;
    cmd << quoted(self) << " --run " << (camera ? "camera" : "encode") << " " << quoted(dir) << " "
        << width << " " << height << " " << record_width << " " << record_height << " " << seconds
        << " " << quoted(c.element) << " " << c.crf << " " << quoted(c.preset + ".");
    std::map<std::string, double> figures;
    FILE* pipe = popen(cmd.str().c_str(), "r");
    if (!pipe) return figures;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        std::istringstream words(buffer);
        std::string word;
        words >> word;
        if (word != "figures") continue;
        while (words >> word) {
            const auto eq = word.find('=');
            if (eq != std::string::npos)
                figures[word.substr(0, eq)] = std::atof(word.c_str() + eq + 1);
        }
    }
    pclose(pipe);
    return figures;
}

void usage(std::ostream& os) {
    os << "usage: bench_record [WORK_DIR=/tmp/tallygate-bench-record] [SECONDS=3]\n"
          "Records SECONDS of a generated belt per run and prints, at 720p and 1080p, the\n"
          "encoder's CPU per frame, peak memory and bit rate for the default x264 settings\n"
          "and the candidates, then frames left out of a 25 fps camera's recording when the\n"
          "encoder is slower than the camera.\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--run" && argc == 12) {
        // A child: --run MODE DIR W H RECORD_W RECORD_H SECONDS ELEMENT CRF PRESET.
        std::string preset = argv[11];
        preset.pop_back();  // the "." that keeps an empty preset an argument
        return child_run(std::string(argv[2]) == "camera", argv[3], std::atoi(argv[4]),
                         std::atoi(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]),
                         std::atoi(argv[8]), argv[9], std::atoi(argv[10]), preset);
    }
    if (argc > 1 && argv[1][0] == '-') {
        const bool asked = std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h";
        usage(asked ? std::cout : std::cerr);
        return asked ? 0 : 2;
    }
    const std::string dir = argc > 1 ? argv[1] : "/tmp/tallygate-bench-record";
    const int seconds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    fs::create_directories(dir);
    ensure_bank(dir, 1280, 720);
    ensure_bank(dir, 1920, 1080);

    const std::string own = "x264enc tune=0";  // x264's own tuning: lookahead, B-frames
    const std::vector<Candidate> candidates = {
        {std::string("default: ") + kDefaultPreset + ", CRF " + std::to_string(kDefaultCrf) +
             ", tune " + kDefaultTune,
         "x264enc", -1, ""},
        {"medium, x264's own tuning (former default)", own, 23, "medium"},
        {"veryfast, x264's own tuning", own, 23, "veryfast"},
        {"medium, zerolatency", "x264enc", 23, "medium"},
        {"veryfast, zerolatency", "x264enc", 23, "veryfast"},
        {"superfast, zerolatency", "x264enc", 23, "superfast"},
        {"ultrafast, zerolatency", "x264enc", 23, "ultrafast"},
    };
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf(
        "Recording %d s (%d frames) per run on %u cores, load average %s at the start:\n"
        "a busy machine makes the CPU figures noisy and leaves a camera's encoder short.\n",
        seconds, seconds * kCameraFps, std::thread::hardware_concurrency(),
        load.substr(0, load.find(' ')).c_str());
    std::printf("Encoding as fast as the encoder goes (queue full, every frame encoded):\n");
    std::printf("  %-46s %-9s %12s %14s %9s\n", "settings", "size", "CPU ms/frame", "peak RSS+ MB",
                "Mbit/s");
    struct Size {
        int width, height, record_width, record_height;
        const char* name;
    };
    const std::vector<Size> sizes = {{1280, 720, 1280, 720, "720p"},
                                     {1920, 1080, 1920, 1080, "1080p"}};
    double rss_after = 0, rss_before = 0;  // 1080p: the default, the former default
    for (const Size& s : sizes) {
        for (size_t k = 0; k < candidates.size(); ++k) {
            const Candidate& c = candidates[k];
            auto f = run_child(self, false, dir, s.width, s.height, s.record_width, s.record_height,
                               seconds, c);
            const double rss = f["rss_peak_mb"] - f["rss_before_mb"];
            std::printf("  %-46s %-9s %12.1f %14.0f %9.2f\n", c.label.c_str(), s.name,
                        f["encode_cpu_ms"], rss, f["mbit_s"]);
            std::fflush(stdout);
            if (s.height == 1080 && k == 0) rss_after = rss;
            if (s.height == 1080 && k == 1) rss_before = rss;
        }
    }
    {
        const Candidate& c = candidates[0];
        auto f = run_child(self, false, dir, 1920, 1080, 1280, 720, seconds, c);
        std::printf("  %-46s %-9s %12.1f %14.0f %9.2f\n", (c.label + ", scaled").c_str(),
                    "1080p>720", f["encode_cpu_ms"], f["rss_peak_mb"] - f["rss_before_mb"],
                    f["mbit_s"]);
    }

    std::printf(
        "Peak memory of a 1080p recording above the process without it: %.0f MB with "
        "x264's own tuning (before), %.0f MB with the default (after).\n",
        rss_before, rss_after);

    std::printf("\nA 1080p camera at %d fps (queue bound %s):\n", kCameraFps, "96 MB of frames");
    const std::vector<Candidate> camera = {
        candidates[0],
        {"medium, zerolatency (slower than the camera)", "x264enc", 23, "medium"},
        {"medium, x264's own tuning (slower, with lookahead)", own, 23, "medium"},
    };
    for (const Candidate& c : camera) {
        auto f = run_child(self, true, dir, 1920, 1080, 1920, 1080, seconds, c);
        std::printf(
            "  %s:\n    %0.f frames fed, %0.f recorded, %0.f left out (said %0.f time(s), "
            "saved line %s); queue at most %0.f of %0.f frames\n"
            "    loop call %.2f ms mean, %.2f ms longest; at most %.1f ms behind the camera; "
            "peak RSS %.0f MB above the %.0f MB before recording\n",
            c.label.c_str(), f["fed"], f["recorded"], f["dropped"], f["said"],
            f["saved_line_ok"] > 0 ? "agrees" : "DISAGREES", f["most_queued"], f["capacity"],
            f["loop_ms_mean"], f["loop_ms_max"], f["lag_ms_max"],
            f["rss_peak_mb"] - f["rss_before_mb"], f["rss_before_mb"]);
        std::fflush(stdout);
    }
    return 0;
}
