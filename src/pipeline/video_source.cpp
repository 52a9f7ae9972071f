#include "pipeline/video_source.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "config/app_config.hpp"
#include "config/gst_pipeline_text.hpp"
#include "log/log.hpp"

VideoInput open_capture(const std::string& source, const std::string& ffmpeg_options) {
    if (is_gst_source(source)) {
        GstCaptureSettings settings;
        settings.pipeline = gst_pipeline_of(source);
        settings.open_timeout = std::chrono::milliseconds(kLiveStreamTimeoutMs);
        settings.read_timeout = std::chrono::milliseconds(kLiveStreamTimeoutMs);
        return VideoInput(std::make_unique<GstCapture>(settings));
    }
    const bool live = is_live_source(source);
    cv::VideoCapture cap;
    if (live) {
        setenv("OPENCV_FFMPEG_CAPTURE_OPTIONS", ffmpeg_options.c_str(), 1);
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
    return VideoInput(std::move(cap));
}

double effective_fps(double reported, int output_fps) {
    return reported <= 1.0 || !(reported <= kMaxCameraFps) ? static_cast<double>(output_fps)
                                                           : reported;
}

std::string file_source_problem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode))
        return "is not a regular file";
    if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
    if (S_ISREG(st.st_mode) && st.st_size == 0) return "is empty";
    return "";
}

std::string file_source_unusable(const std::string& path) {
    if (is_gst_source(path)) {
        const std::string why = gst_pipeline_problem(gst_pipeline_of(path));
        if (!why.empty()) return why;
        const VideoInput cap = open_capture(path);
        return cap.isOpened() ? "" : "the GStreamer pipeline gives no frame: " + cap.error();
    }
    std::string why = file_source_problem(path);
    if (!why.empty()) return why;
    // A pipe or a device would give its first frames to this check: only a
    // regular file is opened twice.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    VideoInput cap = open_capture(path);
    return cap.isOpened() ? "" : "not a video the decoder can read";
}

namespace {

// Sleeps in one-second slices: a shutdown is not held up, and the waiting
// loop is still seen alive.
void wait_seconds(int seconds, const std::atomic<bool>& stop, const std::function<void()>& alive) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!stop.load()) {
        if (alive) alive();
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::seconds(1)));
    }
}

}  // namespace

bool connect_stream(const SourceSettings& settings, const std::atomic<bool>& stop,
                    VideoInput& cap, int& width, int& height, double& fps,
                    const std::function<void()>& alive) {
    int attempts = 0;
    while (!stop.load()) {
        if (alive) alive();
        cap = open_capture(settings.source, settings.ffmpeg_capture_options);
        if (cap.isOpened()) break;
        if (!settings.live && is_gst_source(settings.source)) {
            tglog::fail("cannot start the GStreamer pipeline " +
                        source_for_display(settings.source) + ": " + cap.error());
            return false;
        }
        if (!settings.live) {
            // A file that is not there or cannot be decoded will not become
            // one by waiting: retries are for cameras.
            std::string why = file_source_problem(settings.source);
            if (why.empty()) why = "not a video the decoder can read";
            tglog::fail("cannot open video file " + settings.source + ": " + why);
            return false;
        }
        ++attempts;
        // FFmpeg says nothing about why; GStreamer names the element that
        // failed (a decoder missing on this machine, a refused login).
        if (!cap.error().empty()) tglog::error("GStreamer: " + cap.error());
        if (settings.max_reconnect_attempts > 0 && attempts >= settings.max_reconnect_attempts) {
            tglog::error("Cannot open source after " + std::to_string(attempts) +
                         " attempts: " + source_for_display(settings.source));
            return false;
        }
        tglog::say("Cannot open source, retry in " + std::to_string(settings.reconnect_delay_sec) +
                   "s...");
        wait_seconds(settings.reconnect_delay_sec, stop, alive);
    }
    if (stop.load()) return false;
    width = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_WIDTH));
    height = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_HEIGHT));
    const double reported = cap.get(cv::CAP_PROP_FPS);
    fps = effective_fps(reported, settings.output_fps);
    if (reported > kMaxCameraFps) {
        std::ostringstream line;
        line << "[INFO] The source reports " << reported
             << " frames/s, a clock rate rather than a camera's: recordings and rates use "
                "OUTPUT_FPS="
             << settings.output_fps;
        tglog::say(line.str());
    }
    return true;
}

FrameReader::~FrameReader() {
    stop();
}

void FrameReader::stop() {
    if (!live_) return;
    read_before_ += live_->frames_read();
    live_.reset();
}

bool FrameReader::connect(VideoInput& cap, int& width, int& height, double& fps) {
    for (;;) {
        if (!connect_stream(settings_, stop_, cap, width, height, fps, alive_)) return false;
        if (alive_) alive_();
        fps_ = fps;
        lag_.restart();
        if (!settings_.live || start_live(cap)) return true;
        note_drop(cap);
    }
}

bool FrameReader::start_live(VideoInput& cap) {
    stop();
    const int warmup = settings_.warmup_frames;
    if (warmup > 0) tglog::say("Warming up stream...");
    LiveCaptureSettings settings;
    settings.warmup_frames = warmup;
    settings.stall_timeout = std::chrono::milliseconds(kLiveStreamTimeoutMs);
    // From here on only the capture thread touches `cap`, until stop().
    live_ = std::make_unique<LiveCapture>(
        [&cap, delay = settings_.capture_delay](cv::Mat& image, FrameStamp& stamp) {
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
            if (!cap.read(image)) return false;
            stamp.pos_frames = cap.get(cv::CAP_PROP_POS_FRAMES);
            stamp.pos_msec = cap.get(cv::CAP_PROP_POS_MSEC);
            stamp.frame_count = cap.get(cv::CAP_PROP_FRAME_COUNT);
            stamp.fps = cap.get(cv::CAP_PROP_FPS);
            return true;
        },
        settings);
    // A camera that freezes right after opening is a dropped stream within
    // the stall timeout, not after a timeout for every warm-up frame.
    if (!live_->wait_warmed_up()) return false;
    if (warmup > 0) tglog::say("Stream ready!");
    return true;
}

int64_t FrameReader::frames_read() const {
    return file_frames_ + read_before_ + (live_ ? live_->frames_read() : 0);
}

std::string FrameReader::health_text() const {
    const int64_t read = frames_read();
    std::string text = std::to_string(drop_count_) + " drop(s), " + std::to_string(skipped_) +
                       " frame(s) skipped of " + std::to_string(read) + " read";
    if (all_catch_ups_ > 0) {
        char more[200];
        std::snprintf(more, sizeof more,
                      ", reopened %d time(s) to catch up with the camera: %.1f s not counted, "
                      "%lld frame(s) never read",
                      all_catch_ups_, all_not_counted_,
                      static_cast<long long>(lag_.frames_never_read()));
        text += more;
    }
    return text;
}

void FrameReader::note_drop(VideoInput& cap) {
    stop();
    if (!in_outage_) {
        in_outage_ = true;
        // A stream that never gave a frame was without video since now.
        if (last_frame_at_ == std::chrono::steady_clock::time_point{})
            last_frame_at_ = std::chrono::steady_clock::now();
    }
    ++drop_count_;
    tglog::info("Live stream: " + health_text());
    tglog::say("Stream dropped (attempt " + std::to_string(drop_count_) + "), reconnecting...");
    cap.release();
    wait_seconds(settings_.reconnect_delay_sec, stop_, alive_);
}

ReadOutcome FrameReader::read(VideoInput& cap, cv::Mat& frame, int& width, int& height,
                              double& fps) {
    if (!settings_.live) {
        cap.read(frame);
        if (frame.empty()) return ReadOutcome::Finished;
        ++file_frames_;
        if (!first_frame_logged_)
            log_first_frame({cap.get(cv::CAP_PROP_POS_FRAMES), cap.get(cv::CAP_PROP_POS_MSEC),
                             cap.get(cv::CAP_PROP_FRAME_COUNT), cap.get(cv::CAP_PROP_FPS)});
        return ReadOutcome::Frame;
    }
    FrameStamp stamp;
    int64_t skipped = 0;
    if (live_ && live_->next(frame, stamp, skipped)) {
        skipped_ += skipped;
        const auto now = std::chrono::steady_clock::now();
        if (in_outage_) {
            const double gap = std::chrono::duration<double>(now - last_frame_at_).count();
            seconds_without_video_ += gap;
            in_outage_ = false;
            if (catching_up_) {
                // The camera went on sending while the stream was reopened.
                catching_up_ = false;
                const auto lost = static_cast<int64_t>(std::llround(gap * fps_));
                lag_.add_never_read(lost);
                spell_not_counted_ += gap;
                spell_never_read_ += lost;
                all_not_counted_ += gap;
            }
        }
        last_frame_at_ = now;
        log_first_frame(stamp);
        if (!lag_.started()) {
            std::chrono::steady_clock::time_point first_at;
            FrameStamp first;
            if (live_->first_read(first_at, first))
                lag_.start(first_at, first.pos_msec, first.number);
        }
        lag_.on_frame(now, stamp.pos_msec, stamp.number, fps_, stamp.longest_read);
        bool finished = false;
        if (too_far_behind(cap, width, height, fps, finished))
            return finished ? ReadOutcome::Finished : ReadOutcome::Reconnected;
        note_caught_up(now);
        return ReadOutcome::Frame;
    }
    note_drop(cap);
    if (!connect(cap, width, height, fps)) return ReadOutcome::Finished;
    ++reconnect_count_;
    return ReadOutcome::Reconnected;
}

bool FrameReader::too_far_behind(VideoInput& cap, int& width, int& height, double& fps,
                                 bool& finished) {
    const double lag = lag_.seconds();
    if (!(settings_.max_camera_lag_sec > 0.0) || lag <= settings_.max_camera_lag_sec) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!behind_camera_) {
        behind_camera_ = true;
        catch_ups_ = 0;
        spell_not_counted_ = 0.0;
        spell_never_read_ = 0;
        char text[400];
        std::snprintf(text, sizeof text,
                      "the live stream falls behind its camera: the frame taken was %.1f s old "
                      "(MAX_CAMERA_LAG_SEC=%g), the machine cannot decode and count it in real "
                      "time; it is reopened at the present whenever it falls that far behind, "
                      "and the time in between is booked as without video (a lighter load or a "
                      "lower camera resolution or rate fixes it)",
                      lag, settings_.max_camera_lag_sec);
        tglog::warning(text);
    }
    ++catch_ups_;
    ++all_catch_ups_;
    last_catch_up_ = now;
    stop();
    cap.release();
    // Nothing the camera sent after the frame just taken will be counted: the
    // time from that frame's own moment to the next frame read is booked.
    in_outage_ = true;
    catching_up_ = true;
    last_frame_at_ = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(lag));
    finished = !connect(cap, width, height, fps);
    return true;
}

void FrameReader::note_caught_up(std::chrono::steady_clock::time_point now) {
    if (!behind_camera_ || settings_.max_camera_lag_sec <= 0.0) return;
    // Kept up for a while since the last catch-up, by a good margin: one
    // spell is one warning and one recovery line.
    if (now - last_catch_up_ < std::chrono::seconds(kCaughtUpSeconds) ||
        lag_.seconds() > 0.5 * settings_.max_camera_lag_sec)
        return;
    behind_camera_ = false;
    char text[300];
    std::snprintf(text, sizeof text,
                  "Live stream keeps up with its camera again (%.1f s behind): reopened %d "
                  "time(s) to catch up, %.1f s not counted, %lld frame(s) never read",
                  lag_.seconds(), catch_ups_, spell_not_counted_,
                  static_cast<long long>(spell_never_read_));
    tglog::info(text);
}

void FrameReader::log_first_frame(const FrameStamp& stamp) {
    if (first_frame_logged_) return;
    first_frame_logged_ = true;
    std::ostringstream text;
    text << "First frame decoded \xE2\x80\x94 pos_frames=" << stamp.pos_frames
         << " pos_msec=" << stamp.pos_msec << " frame_count=" << stamp.frame_count
         << " fps=" << stamp.fps;
    tglog::info(text.str());
}
