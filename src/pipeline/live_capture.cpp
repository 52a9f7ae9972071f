#include "pipeline/live_capture.hpp"

#include <algorithm>
#include <utility>

LiveCapture::LiveCapture(ReadFn read, LiveCaptureSettings settings)
    : read_(std::move(read)),
      settings_(settings),
      warmup_left_(settings.warmup_frames > 0 ? settings.warmup_frames : 0),
      last_progress_(std::chrono::steady_clock::now()) {
    thread_ = std::thread([this] { run(); });
}

LiveCapture::~LiveCapture() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void LiveCapture::run() {
    // Decoded into a buffer of the thread's own, then swapped with the frame
    // waiting to be taken: a published frame is never written to.
    cv::Mat back;
    FrameStamp back_stamp;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        const auto started = std::chrono::steady_clock::now();
        const bool ok = read_(back, back_stamp) && !back.empty();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!ok) {
                failed_ = true;
            } else {
                last_progress_ = std::chrono::steady_clock::now();
                longest_read_ = std::max(
                    longest_read_, std::chrono::duration<double>(last_progress_ - started).count());
                back_stamp.number = ++reads_;
                if (reads_ == 1) {
                    first_at_ = last_progress_;
                    first_stamp_ = back_stamp;
                }
                if (warmup_left_ > 0) {
                    --warmup_left_;
                } else {
                    std::swap(back, latest_);
                    std::swap(back_stamp, latest_stamp_);
                    ++published_;
                }
            }
        }
        changed_.notify_all();
        if (!ok) return;
    }
}

std::chrono::steady_clock::time_point LiveCapture::stall_deadline_locked() const {
    return last_progress_ + settings_.stall_timeout;
}

bool LiveCapture::dropped_locked(std::chrono::steady_clock::time_point now) const {
    return failed_ || now >= stall_deadline_locked();
}

bool LiveCapture::wait_warmed_up() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (warmup_left_ == 0) return true;
        if (dropped_locked(std::chrono::steady_clock::now())) return false;
        changed_.wait_until(lock, stall_deadline_locked());
    }
}

bool LiveCapture::next(cv::Mat& frame, FrameStamp& stamp, int64_t& skipped) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // A frame already read is handed over even when the stream failed
        // right after it.
        if (published_ > taken_) break;
        if (dropped_locked(std::chrono::steady_clock::now())) return false;
        changed_.wait_until(lock, stall_deadline_locked());
    }
    skipped = published_ - taken_ - 1;
    taken_ = published_;
    stamp = latest_stamp_;
    stamp.longest_read = longest_read_;
    longest_read_ = 0.0;
    // The caller's previous buffer goes back to the capture thread for the
    // next read, unless something else still looks at it.
    if (frame.u != nullptr && frame.u->refcount == 1) {
        std::swap(frame, latest_);
    } else {
        frame = latest_;
        latest_.release();
    }
    return true;
}

bool LiveCapture::first_read(std::chrono::steady_clock::time_point& at, FrameStamp& stamp) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reads_ == 0) return false;
    at = first_at_;
    stamp = first_stamp_;
    return true;
}

int64_t LiveCapture::frames_read() {
    std::lock_guard<std::mutex> lock(mutex_);
    return published_;
}
