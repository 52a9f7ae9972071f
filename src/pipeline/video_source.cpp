/*
 * Opens video sources and hands out their frames, turning a lost or lagging live stream into a
 * reconnect instead of an end. open_capture() picks the back end, connect_stream() retries around
 * it, and FrameReader::connect() adds the capture thread for a live source. read() then returns a
 * frame, or reopens the stream and says so. Losing a stream sets in_outage_ and last_frame_at_,
 * and the first frame after it settles the time without video. The capture thread uses the
 * caller's VideoInput, so it has to be stopped before that input is released or reopened.
 */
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
        // OpenCV's FFmpeg back end reads this variable while it opens, so it must be set first. It
        // belongs to the whole process and stays set for later openings, files included.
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

// The upper bound is tested as a negated "<=" so that a NaN rate also falls back. With output_fps
// 25, a reported 0 or 90000 gives 25, while 29.97 and exactly 240 are kept.
double effective_fps(double reported, int output_fps) {
    return reported <= 1.0 || !(reported <= kMaxCameraFps) ? static_cast<double>(output_fps)
                                                           : reported;
}

std::string file_source_problem(const std::string& path) {
    struct stat st {};
    // stat() follows symbolic links, so a link is judged by its target and a dangling one gives
    // the system's "no such file" reason.
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode))
        return "is not a regular file";
    if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
    // Size is tested for regular files only: a pipe or a device can report 0 bytes and still have
    // data to give.
    if (S_ISREG(st.st_mode) && st.st_size == 0) return "is empty";
    return "";
}

// Runs the cheap checks first and then a trial opening, which closes again when the local capture
// goes out of scope. For a GStreamer source the text is checked before the pipeline is really
// started, so a faulty description is reported without starting anything.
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
    // Empty here means "not tried", not "readable": for a pipe or a device, a decoding problem
    // shows only when connect_stream() opens it.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    VideoInput cap = open_capture(path);
    return cap.isOpened() ? "" : "not a video the decoder can read";
}

namespace {

// Sleeps in one-second slices: a shutdown is not held up, and the waiting
// loop is still seen alive.
void wait_seconds(int seconds, const std::atomic<bool>& stop, const std::function<void()>& alive) {
    // A fixed deadline on the steady clock makes the time spent in `alive` part of the wait, and a
    // change of the system time does not stretch it. Even a wait of 0 seconds calls `alive` once,
    // unless `stop` is already set.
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
        // The assignment discards whatever capture `cap` held, so no capture thread may still be
        // reading it; FrameReader's reconnecting paths call stop() before they get here.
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
        // The limit is checked before the wait: with 3 attempts there are three openings and two
        // delays, and the third failure returns at once.
        if (settings.max_reconnect_attempts > 0 && attempts >= settings.max_reconnect_attempts) {
            tglog::error("Cannot open source after " + std::to_string(attempts) +
                         " attempts: " + source_for_display(settings.source));
            return false;
        }
        tglog::say("Cannot open source, retry in " + std::to_string(settings.reconnect_delay_sec) +
                   "s...");
        wait_seconds(settings.reconnect_delay_sec, stop, alive);
    }
    // Reached with an open capture, or because `stop` ended the loop. A stop set during a
    // successful opening still counts as giving up, and width, height and fps are then left
    // untouched.
    if (stop.load()) return false;
    width = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_WIDTH));
    height = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_HEIGHT));
    const double reported = cap.get(cv::CAP_PROP_FPS);
    fps = effective_fps(reported, settings.output_fps);
    // Only a rate that is too high is reported; an unknown one (1 or less) is replaced silently.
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

// The capture thread works through a reference to the caller's VideoInput, so the reader must be
// stopped or destroyed before that object.
FrameReader::~FrameReader() {
    stop();
}

// Adds the ending capture's count to read_before_ before dropping it, so that frames_read() keeps
// its total across connections: 100 frames from one and 40 from the next make 140. A second call
// finds no capture and does nothing, so callers need not ask whether a thread runs.
void FrameReader::stop() {
    if (!live_) return;
    read_before_ += live_->frames_read();
    live_.reset();
}

// Repeats until the source is open and, if live, warmed up. A failed warm-up is booked by
// note_drop(), which also waits out the reconnect delay. Each round calls connect_stream() afresh,
// so its attempt limit covers openings that fail in a row, not stalled warm-ups.
bool FrameReader::connect(VideoInput& cap, int& width, int& height, double& fps) {
    for (;;) {
        if (!connect_stream(settings_, stop_, cap, width, height, fps, alive_)) return false;
        if (alive_) alive_();
        fps_ = fps;
        // Lag is measured against the stream's own positions, which start anew with each
        // connection; read() sets the new starting point.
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
        [&cap, delay = settings_.capture_delay,
         until = settings_.capture_delay_until](cv::Mat& image, FrameStamp& stamp) {
            if (delay.count() > 0 && (until == std::chrono::steady_clock::time_point{} ||
                                      std::chrono::steady_clock::now() < until))
                std::this_thread::sleep_for(delay);
            if (!cap.read(image)) return false;
            // Taken on the capture thread right after the read, so the position belongs to this
            // image. Asking `cap` from the main thread could give the values of a later frame.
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
    // The catch-up part appears only once a stream was reopened for lag, and its figures cover the
    // whole run, unlike the per-spell ones in too_far_behind().
    if (spells_.all_catch_ups() > 0) {
        char more[200];
        std::snprintf(more, sizeof more,
                      ", reopened %d time(s) to catch up with the camera: %.1f s not counted, "
                      "%lld frame(s) never read",
                      spells_.all_catch_ups(), spells_.all_not_counted(),
                      static_cast<long long>(lag_.frames_never_read()));
        text += more;
    }
    return text;
}

void FrameReader::note_drop(VideoInput& cap) {
    stop();
    // Only the first drop of an outage marks its start. With a last frame at 100 s, drops at 110 s
    // and 125 s and the next frame at 140 s, two drops are counted but one gap of 40 s is booked.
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
        // An empty image is the end of a file; a decoding failure that leaves no image ends the
        // run the same way.
        if (frame.empty()) return ReadOutcome::Finished;
        ++file_frames_;
        // Tested here as well as in log_first_frame() to spare four property queries on each later
        // frame.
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
        // Negative means that no catch-up ended with this frame, since 0 is a possible gap.
        double caught_up_gap = -1.0;
        if (in_outage_) {
            const double gap = std::chrono::duration<double>(now - last_frame_at_).count();
            in_outage_ = false;
            // An ordinary drop is booked in full at once. A gap from catching up has to wait until
            // lag_ has judged this frame, because part of it may not be lost.
            if (catching_up_) {
                catching_up_ = false;
                caught_up_gap = gap;
            } else {
                seconds_without_video_ += gap;
            }
        }
        last_frame_at_ = now;
        log_first_frame(stamp);
        // The starting point is the capture's first read, not the frame in hand, which may come
        // after others were passed over. If it is not available yet, the next frame tries again.
        if (!lag_.started()) {
            std::chrono::steady_clock::time_point first_at;
            FrameStamp first;
            if (live_->first_read(first_at, first))
                lag_.start(first_at, first.pos_msec, first.number);
        }
        lag_.on_frame(now, stamp.pos_msec, stamp.number, fps_, stamp.longest_read);
        if (caught_up_gap >= 0.0) {
            // The camera went on sending while the stream was reopened, up to this frame's own
            // moment: a reader slower than the camera takes it already late (the warm-up is read
            // at its pace), and what it sent since then is read, not missed.
            const double missed = std::max(0.0, caught_up_gap - lag_.seconds());
            // For a gap of 8 s whose first frame is already 2 s late, 6 s were missed, which at 25
            // frames/s is 150 frames never read.
            const auto lost = static_cast<int64_t>(std::llround(missed * fps_));
            seconds_without_video_ += missed;
            lag_.add_never_read(lost);
            spells_.book(missed, lost);
        }
        bool finished = false;
        if (too_far_behind(now, cap, width, height, fps, finished))
            return finished ? ReadOutcome::Finished : ReadOutcome::Reconnected;
        return ReadOutcome::Frame;
    }
    // No frame came, so the connection is given up. connect() may book further drops before it
    // succeeds, so drop_count_ can grow by more than reconnect_count_. A reopening to catch up
    // does not pass here and leaves reconnect_count_ alone.
    note_drop(cap);
    if (!connect(cap, width, height, fps)) return ReadOutcome::Finished;
    ++reconnect_count_;
    return ReadOutcome::Reconnected;
}

// Feeds the lag to spells_, which decides whether to log a recovery, warn or reopen. Once it
// reopens, the result is true even if connect() fails, and `finished` tells the two apart.
bool FrameReader::too_far_behind(std::chrono::steady_clock::time_point taken, VideoInput& cap,
                                 int& width, int& height, double& fps, bool& finished) {
    const double lag = lag_.seconds();
    const LagSpells::Step step = spells_.on_frame(taken, lag);
    if (step.recovered) {
        char text[300];
        std::snprintf(text, sizeof text,
                      "Live stream keeps up with its camera again (%.1f s behind): reopened %d "
                      "time(s) to catch up, %.1f s not counted, %lld frame(s) never read",
                      lag, spells_.catch_ups(), spells_.spell_not_counted(),
                      static_cast<long long>(spells_.spell_never_read()));
        tglog::info(text);
    }
    if (!step.reopen) return false;
    if (step.warn) {
        char text[400];
        std::snprintf(text, sizeof text,
                      "the live stream falls behind its camera: the frame taken was %.1f s old "
                      "(MAX_CAMERA_LAG_SEC=%g), the machine cannot decode and count it in real "
                      "time; it is reopened at the present whenever it falls that far behind, "
                      "and the time in between is booked as without video (a lighter load or a "
                      "lower camera resolution or rate fixes it)",
                      lag, spells_.bound());
        tglog::warning(text);
    }
    // note_drop() is not used: catching up is not a drop, and waiting out the reconnect delay
    // would only lose more video.
    stop();
    cap.release();
    // Nothing the camera sent after the frame just taken will be counted: the
    // time from that frame's own moment to the next frame read is booked.
    in_outage_ = true;
    catching_up_ = true;
    // Backdates the last frame to when the camera sent it. A frame taken at 100 s with a lag of 6
    // s gives 94 s, so a next frame at 102 s makes a gap of 8 s.
    last_frame_at_ = taken - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(lag));
    finished = !connect(cap, width, height, fps);
    return true;
}

// Logs once per reader, so the line describes the first connection and is not repeated after a
// reconnect.
void FrameReader::log_first_frame(const FrameStamp& stamp) {
    if (first_frame_logged_) return;
    first_frame_logged_ = true;
    std::ostringstream text;
    text << "First frame decoded \xE2\x80\x94 pos_frames=" << stamp.pos_frames
         << " pos_msec=" << stamp.pos_msec << " frame_count=" << stamp.frame_count
         << " fps=" << stamp.fps;
    tglog::info(text.str());
}
