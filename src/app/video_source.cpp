/*
 * Opens the video source through FFmpeg, delivers its frames and bridges dropped camera
 * connections. connect_stream repeats open_capture until a capture opens, warms up a live source,
 * then reports size and frame rate; FrameReader::read calls it again when a live read brings no
 * frame. A file takes the short way: a failed open or an empty read ends the run without a retry.
 * Waits between attempts are plain sleeps, so a shutdown request takes effect only after the
 * current one.
 */
#include "app/video_source.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "config/app_config.hpp"

cv::VideoCapture open_capture(const std::string& source) {
    const bool live = is_live_source(source);
    cv::VideoCapture cap;
    if (live) {
        // Must come before the open, because the FFmpeg back end reads this variable while
        // opening. The final 1 replaces a value already in the environment.
        setenv("OPENCV_FFMPEG_CAPTURE_OPTIONS", g_config.OPENCV_FFMPEG_CAPTURE_OPTIONS.c_str(), 1);
        // Property and value alternate in this list. The timeouts go in with the open call because
        // the first one has to bound that call itself.
        const std::vector<int> params = {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, kLiveStreamTimeoutMs,
                                         cv::CAP_PROP_READ_TIMEOUT_MSEC, kLiveStreamTimeoutMs};
        cap.open(source, cv::CAP_FFMPEG, params);
        cap.set(cv::CAP_PROP_BUFFERSIZE, 1);
    } else {
        cap.open(source, cv::CAP_FFMPEG);
        // Capture options from the environment (no buffering) would otherwise
        // skip to the first keyframe and lose the start of the file.
        cap.set(cv::CAP_PROP_POS_FRAMES, 0);
    }
    return cap;
}

void warmup_stream(cv::VideoCapture& cap, int frames) {
    std::cout << "Warming up stream..." << std::endl;
    cv::Mat discard;
    // Read results are not checked, so a failed read also uses up one of the requested frames.
    for (int i = 0; i < frames; ++i) cap.read(discard);
    std::cout << "Stream ready!" << std::endl;
}

double effective_fps(double reported, int output_fps) {
    // With an output rate of 15, a reported 0 or 1.0 becomes 15.0, while 25.0 is kept.
    return reported <= 1.0 ? static_cast<double>(output_fps) : reported;
}

std::string file_source_problem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "is a directory";
    // Character devices and pipes pass as well. Their size says nothing about their content, which
    // is why the check for emptiness below is limited to regular files.
    if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode))
        return "is not a regular file";
    if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
    if (S_ISREG(st.st_mode) && st.st_size == 0) return "is empty";
    return "";
}

bool connect_stream(cv::VideoCapture& cap, int& width, int& height, double& fps) {
    int attempts = 0;
    while (!shutdown_requested.load()) {
        cap = open_capture(g_config.SOURCE);
        if (cap.isOpened()) break;
        if (!is_live) {
            // A file that is not there or cannot be decoded will not become
            // one by waiting: retries are for cameras.
            std::string why = file_source_problem(g_config.SOURCE);
            // An empty reason means the path itself is fine, which leaves the content as the
            // cause.
            if (why.empty()) why = "not a video the decoder can read";
            std::cerr << "Error: cannot open video file " << g_config.SOURCE << ": " << why
                      << std::endl;
            return false;
        }
        ++attempts;
        // Zero or less means retry without limit. With a limit of 3 it sleeps after the first and
        // second failures and gives up right after the third.
        if (g_config.MAX_RECONNECT_ATTEMPTS > 0 && attempts >= g_config.MAX_RECONNECT_ATTEMPTS) {
            std::cerr << "Cannot open source after " << attempts << " attempts: " << g_config.SOURCE
                      << std::endl;
            return false;
        }
        std::cout << "Cannot open source, retry in " << g_config.RECONNECT_DELAY_SEC << "s..."
                  << std::endl;
        std::this_thread::sleep_for(std::chrono::seconds(g_config.RECONNECT_DELAY_SEC));
    }
    // The loop also ends when shutdown is requested, possibly with no open capture, so this test
    // must come before the capture is used.
    if (shutdown_requested.load()) return false;
    if (is_live && g_config.WARMUP_FRAMES > 0) warmup_stream(cap, g_config.WARMUP_FRAMES);
    width = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_WIDTH));
    height = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_HEIGHT));
    fps = effective_fps(cap.get(cv::CAP_PROP_FPS), g_config.OUTPUT_FPS);
    return true;
}

ReadOutcome FrameReader::read(cv::VideoCapture& cap, cv::Mat& frame, int& width, int& height,
                              double& fps) {
    cap.read(frame);
    if (frame.empty()) {
        if (!is_live) return ReadOutcome::Finished;
        // Counts drops over the whole run, whereas connect_stream starts its own attempt count
        // from zero on each call.
        ++drop_count_;
        std::cout << "Stream dropped (attempt " << drop_count_ << "), reconnecting..." << std::endl;
        cap.release();
        std::this_thread::sleep_for(std::chrono::seconds(g_config.RECONNECT_DELAY_SEC));
        if (!connect_stream(cap, width, height, fps)) return ReadOutcome::Finished;
        // The frame is still empty here, so the caller has to read again before using it.
        return ReadOutcome::Reconnected;
    }
    if (!first_frame_logged_) {
        first_frame_logged_ = true;
        std::cout << "[" << now_str() << "] [INFO] First frame decoded \xE2\x80\x94 "
                  << "pos_frames=" << cap.get(cv::CAP_PROP_POS_FRAMES)
                  << " pos_msec=" << cap.get(cv::CAP_PROP_POS_MSEC)
                  << " frame_count=" << cap.get(cv::CAP_PROP_FRAME_COUNT)
                  << " fps=" << cap.get(cv::CAP_PROP_FPS) << std::endl;
    }
    return ReadOutcome::Frame;
}
