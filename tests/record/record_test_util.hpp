#pragma once
// Helpers shared by the recorder's tests.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "clock/local_time.hpp"
#include "record/recording_encoder.hpp"

// Frames a recording holds, read back; -1 when it does not open.
inline int frames_in(const std::string& path) {
    cv::VideoCapture cap(path, cv::CAP_FFMPEG);
    if (!cap.isOpened()) return -1;
    int n = 0;
    cv::Mat frame;
    while (cap.read(frame)) ++n;
    return n;
}

// The types of an MP4 file's top-level boxes in file order ("ftyp", "moov",
// "mdat", ...); empty when it cannot be read.
inline std::vector<std::string> mp4_boxes(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<std::string> boxes;
    if (!f) return boxes;
    unsigned char head[16];
    long at = 0;
    while (std::fseek(f, at, SEEK_SET) == 0 && std::fread(head, 1, 8, f) == 8) {
        unsigned long long size = (static_cast<unsigned long long>(head[0]) << 24) |
                                  (head[1] << 16) | (head[2] << 8) | head[3];
        boxes.emplace_back(reinterpret_cast<const char*>(head) + 4, 4);
        if (size == 1 && std::fread(head + 8, 1, 8, f) == 8) {
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | head[i];
        }
        if (size < 8) break;
        at += static_cast<long>(size);
    }
    std::fclose(f);
    return boxes;
}

// The .mp4 files under `dir`, by path relative to it.
inline std::vector<std::string> mp4_files(const std::string& dir) {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".mp4")
            found.push_back(fs::relative(it->path(), dir).string());
    return found;
}

// Lines the recorder said, from whichever of its threads.
struct Said {
    std::mutex mutex;
    std::vector<std::string> info;
    std::vector<std::string> error;
    RecorderLog log() {
        return {[this](const std::string& l) {
                    std::lock_guard<std::mutex> lock(mutex);
                    info.push_back(l);
                },
                [this](const std::string& l) {
                    std::lock_guard<std::mutex> lock(mutex);
                    error.push_back(l);
                }};
    }
};

// Holds the recorder's encoding thread before each frame until opened: an
// encoder stalled for as long as a test likes, with no timing involved.
class EncoderGate {
  public:
    std::function<void()> hold() {
        return [this] {
            std::unique_lock<std::mutex> lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
        };
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Whether the encoder reached the gate with a frame (within a minute).
    bool wait_until_held() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [this] { return held_ > 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool open_ = false;
};
