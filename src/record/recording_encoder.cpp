#include "record/recording_encoder.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <system_error>
#include <utility>

#include "record/recording_copy.hpp"

RecordingEncoder::RecordingEncoder(EncoderSettings settings, int width, int height, int fps,
                                   size_t queue_bytes, FullQueue when_full, RecorderLog log,
                                   std::function<void()> hold)
    : settings_(std::move(settings)),
      size_(width, height),
      fps_(fps),
      queue_bytes_(queue_bytes),
      when_full_(when_full),
      log_(std::move(log)),
      hold_(std::move(hold)) {
    const size_t frame_bytes =
        static_cast<size_t>(std::max(width, 1)) * static_cast<size_t>(std::max(height, 1)) * 3;
    capacity_frames_ = std::max<size_t>(2, queue_bytes_ / frame_bytes);
    capacity_bytes_ = capacity_frames_ * frame_bytes;
    encoder_ = std::thread([this] { encode_loop(); });
    finisher_ = std::thread([this] { finish_loop(); });
}

namespace {

// The counting loop comes first for the CPU: the recorder's threads run at
// this nice value, and so do the GStreamer and x264 threads they start (Linux
// keeps the value per thread and a new thread takes its creator's), and the
// copying child. An encoder short of CPU falls behind and a camera's frames
// are left out of the recording, instead of the loop falling behind the camera.
constexpr int kRecorderNice = 10;

void lower_this_threads_priority() {
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    const int now = getpriority(PRIO_PROCESS, tid);
    // Raising a nice value is always allowed; a thread already lower stays so.
    if (now < kRecorderNice) setpriority(PRIO_PROCESS, tid, kRecorderNice);
}

}  // namespace

RecordingEncoder::~RecordingEncoder() {
    close();
}

void RecordingEncoder::start(const std::string& pending_path) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        owner_path_ = pending_path;
        owner_dropped_ = 0;
    }
    push({Kind::Start, pending_path, {}});
}

void RecordingEncoder::write(const cv::Mat& frame) {
    cv::Mat buffer;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) return;
        const size_t bytes = frame.total() * frame.elemSize();
        if (full(bytes)) {
            if (when_full_ == FullQueue::Drop) {
                ++dropped_;
                if (owner_dropped_++ == 0) {
                    const std::string path = owner_path_;
                    lock.unlock();
                    log_.error(
                        "[RECORD] The encoder is behind the camera: frames are left out of " +
                        path + " while its " + std::to_string(capacity_frames_) +
                        " queued frames wait; counting goes on. A hardware RECORD_ENCODER, "
                        "a faster RECORD_PRESET or a lower camera resolution or frame rate "
                        "lets it keep up");
                }
                return;
            }
            ++waits_;
            room_.wait(lock, [this, bytes] { return !full(bytes); });
        }
        if (!spares_.empty()) {
            buffer = std::move(spares_.back());
            spares_.pop_back();
            spare_bytes_ -= buffer.total() * buffer.elemSize();
        }
        // The frame's room is taken under the same lock as the check.
        queued_bytes_ += bytes;
        ++queued_frames_;
        most_queued_ = std::max(most_queued_, queued_frames_);
    }
    // The copy is made outside the lock, into a buffer of an earlier frame:
    // no allocation once the pool has its frames.
    frame.copyTo(buffer);
    push({Kind::Frame, {}, std::move(buffer)});
}

void RecordingEncoder::keep(const std::string& destination) {
    size_t dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped = owner_dropped_;
    }
    push({Kind::Keep, destination, {}, dropped});
}

void RecordingEncoder::discard() {
    push({Kind::Discard, {}, {}});
}

void RecordingEncoder::push(Command command) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        queue_.push_back(std::move(command));
    }
    work_.notify_one();
}

void RecordingEncoder::flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] {
        return queue_.empty() && !encoder_busy_ && endings_.empty() && !finishing_;
    });
}

void RecordingEncoder::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        queue_.push_back({Kind::Stop, {}, {}});
        closed_ = true;
    }
    work_.notify_one();
    encoder_.join();
    finisher_.join();
}

size_t RecordingEncoder::waits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
}

// mutex_ held. Whether a frame of `bytes` must wait or be left out: the
// queue has its number of frames, or the frame would take it past its bytes
// (a stream that came back larger than the size opened); two frames always fit.
bool RecordingEncoder::full(size_t bytes) const {
    if (queued_frames_ >= capacity_frames_) return true;
    return queued_frames_ >= 2 && queued_bytes_ + bytes > capacity_bytes_;
}

EncoderFigures RecordingEncoder::figures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {capacity_frames_, most_queued_, waits_, dropped_};
}

void RecordingEncoder::encode_loop() {
    lower_this_threads_priority();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return !queue_.empty(); });
        Command command = std::move(queue_.front());
        queue_.pop_front();
        encoder_busy_ = true;
        lock.unlock();

        switch (command.kind) {
            case Kind::Start: {
                if (writer_) hand_to_finisher({std::move(writer_), current_path_, "", 0, 0, false});
                current_path_ = command.path;
                current_frames_ = 0;
                write_failed_ = false;
                auto writer = std::make_unique<cv::VideoWriter>();
                try {
                    writer->open(encoder_pipeline(settings_, current_path_), cv::CAP_GSTREAMER, 0,
                                 static_cast<double>(fps_), size_, true);
                } catch (const cv::Exception&) {
                }
                if (writer->isOpened()) {
                    writer_ = std::move(writer);
                    log_.info("[RECORD] Speculating: " + current_path_);
                } else {
                    log_.error("[RECORD] Failed to open: " + current_path_);
                }
                break;
            }
            case Kind::Frame:
                if (hold_) hold_();
                if (writer_) {
                    try {
                        // A stream that came back in another size is scaled to
                        // the size the recording was opened with.
                        if (command.frame.size() != size_) {
                            cv::resize(command.frame, resized_, size_);
                            writer_->write(resized_);
                        } else {
                            writer_->write(command.frame);
                        }
                        ++current_frames_;
                    } catch (const cv::Exception& e) {
                        if (!write_failed_)
                            log_.error("[RECORD] Frames not written to " + current_path_ + ": " +
                                       e.what());
                        write_failed_ = true;
                    }
                }
                break;
            case Kind::Keep:
            case Kind::Discard:
            case Kind::Stop:
                if (!current_path_.empty() || command.kind == Kind::Stop) {
                    hand_to_finisher({std::move(writer_), current_path_,
                                      command.kind == Kind::Keep ? command.path : "",
                                      current_frames_, command.dropped,
                                      command.kind == Kind::Stop});
                }
                current_path_.clear();
                current_frames_ = 0;
                break;
        }

        lock.lock();
        if (command.kind == Kind::Frame) {
            const size_t bytes = command.frame.total() * command.frame.elemSize();
            --queued_frames_;
            queued_bytes_ -= bytes;
            // The buffer is kept for a later frame only while the queue's
            // frames and the kept buffers stay within the bound together.
            if (queued_bytes_ + spare_bytes_ + bytes <= capacity_bytes_) {
                spares_.push_back(std::move(command.frame));
                spare_bytes_ += bytes;
            }
            room_.notify_one();
        }
        encoder_busy_ = false;
        idle_.notify_all();
        if (command.kind == Kind::Stop) return;
    }
}

void RecordingEncoder::hand_to_finisher(Ending ending) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        endings_.push_back(std::move(ending));
    }
    ending_.notify_one();
}

void RecordingEncoder::finish_loop() {
    lower_this_threads_priority();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ending_.wait(lock, [this] { return !endings_.empty(); });
        Ending ending = std::move(endings_.front());
        endings_.pop_front();
        finishing_ = true;
        lock.unlock();

        finish(ending);

        lock.lock();
        finishing_ = false;
        idle_.notify_all();
        if (ending.stop) return;
    }
}

void RecordingEncoder::finish(Ending& ending) {
    const bool had_writer = ending.writer != nullptr;
    if (ending.writer) {
        try {
            ending.writer->release();
        } catch (const cv::Exception&) {
        }
        ending.writer.reset();
    }
    if (ending.pending_path.empty()) return;
    // A recording that never opened has nothing to keep.
    if (ending.destination.empty() || !had_writer) {
        std::remove(ending.pending_path.c_str());
        return;
    }
    log_.info("[RECORD] Stopped: " + ending.pending_path);
    // Finished, it waits under the name of its destination, where a start
    // after a failed or cut-short copy finds it and copies it again. Where
    // it cannot be moved (same folder, so hardly ever) it is copied from
    // where it is.
    std::string source = ending.pending_path;
    {
        const std::string waiting = waiting_recording_path(
            std::filesystem::path(source).parent_path().string(), ending.destination);
        std::error_code move_ec;
        std::filesystem::create_directories(std::filesystem::path(waiting).parent_path(), move_ec);
        if (!move_ec) std::filesystem::rename(source, waiting, move_ec);
        if (!move_ec) source = waiting;
    }
    const std::string stays = "; the recording stays in " + source +
                              (source == ending.pending_path
                                   ? " until the next start, which deletes it as unfinished"
                                   : " and is copied at the next start");
    const std::string folder = std::filesystem::path(ending.destination).parent_path().string();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        log_.error("[RECORD] Cannot create " + folder + ": " + ec.message() + stays);
        return;
    }
    const CopyOutcome outcome = copy_in_child(source, ending.destination);
    if (outcome == CopyOutcome::Copied) {
        std::string frames = std::to_string(ending.frames) + " frames";
        if (ending.dropped > 0)
            frames +=
                ", " + std::to_string(ending.dropped) + " left out while the encoder was behind";
        log_.info("[RECORD] Saved: " + ending.destination + " (" + frames + ")");
    } else {
        log_.error("[RECORD] Copy to " + ending.destination +
                   " failed: " + copy_outcome_text(outcome) + stays);
    }
}
