/*
 * Cuts a picture of each counted bird out of the current frame and saves it as a JPEG on a
 * background thread, keeping the store's crossing records in step with what reaches the disk. The
 * frame loop asks for room, then the counted event computes the crop rectangle, clones the pixels
 * and queues a job. The writer thread takes jobs in order, both writes and removals, and reports a
 * failed write back to the store. One mutex guards the queue, its counters and the figures; it is
 * released during disk work and callbacks so the frame loop is not held up. Closing refuses new
 * crops, finishes the queued jobs and joins the thread.
 */
#include "pipeline/proof_crops.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "batch/batch_store.hpp"
#include "log/log.hpp"

namespace fs = std::filesystem;

namespace {

// Below the frame loop, like the recorder's threads: a slow disk delays the
// crops, never the counting.
constexpr int kWriterNice = 10;

// On Linux a thread id given to PRIO_PROCESS changes that thread alone, so the frame loop keeps
// its priority.
void lower_this_thread() {
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    // getpriority() can return -1 as a real nice value, so only errno tells a failure apart.
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, tid);
    // Only ever raises the nice value: a process already started at 15 stays at 15.
    if (errno == 0 && now < kWriterNice) setpriority(PRIO_PROCESS, tid, kWriterNice);
}

}  // namespace

// Rounds outwards, then clips. Box (100, 50, 200, 130) with margin 0.25 grows by 25 and 20 to (75,
// 30, 225, 150), a 150x120 crop; in a frame 210 wide the right edge stops at 210 and the width is
// 135.
cv::Rect proof_crop_rect(const cv::Vec4f& box, const cv::Size& frame_size, float margin) {
    const float w = box[2] - box[0];
    const float h = box[3] - box[1];
    // Written as a negated comparison so that NaN sizes are turned away too.
    if (!(w > 0.0f) || !(h > 0.0f)) return {};
    const float mx = w * margin;
    const float my = h * margin;
    const int x1 = std::max(0, static_cast<int>(std::floor(box[0] - mx)));
    const int y1 = std::max(0, static_cast<int>(std::floor(box[1] - my)));
    const int x2 = std::min(frame_size.width, static_cast<int>(std::ceil(box[2] + mx)));
    const int y2 = std::min(frame_size.height, static_cast<int>(std::ceil(box[3] + my)));
    if (x2 <= x1 || y2 <= y1) return {};
    return {x1, y1, x2 - x1, y2 - y1};
}

ProofCropWriter::ProofCropWriter(ProofCropSettings settings, LineFn forget, LineFn warn,
                                 LineFn info)
    : settings_(std::move(settings)),
      forget_(std::move(forget)),
      warn_(std::move(warn)),
      info_(std::move(info)) {
    // Started in the body, once every member that run() uses has been initialised.
    thread_ = std::thread([this] { run(); });
}

ProofCropWriter::~ProofCropWriter() {
    close();
}

// Room is judged by queued_crops_, which includes the crop being written: with a limit of 64, one
// in hand and 63 waiting means a refusal. A closed writer refuses as well.
bool ProofCropWriter::reserve() {
    bool room = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        room = !closed_ && queued_crops_ < settings_.queue_limit;
        if (!room) ++figures_.dropped;
    }
    if (!room) {
        if (++burst_drops_ == 1)
            warn_("proof crops: the writer is behind (" + std::to_string(settings_.queue_limit) +
                  " crops waiting); crops of counted chickens are dropped until it catches up; "
                  "the counts are kept");
        return false;
    }
    // The first crop accepted after a burst ends it and reports its size, so a burst costs two
    // lines however many crops it dropped.
    if (burst_drops_ > 0) {
        info_("proof crops: the writer caught up; " + std::to_string(burst_drops_) +
              " crop(s) were dropped");
        burst_drops_ = 0;
    }
    return true;
}

// Does not check the limit itself; it relies on the caller having had a yes from reserve().
void ProofCropWriter::write(const std::string& relative, cv::Mat crop) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_) {
            ++queued_crops_;
            figures_.most_queued = std::max(figures_.most_queued, queued_crops_);
            queue_.push_back(Job{relative, std::move(crop), {}});
            work_.notify_one();
            return;
        }
    }
    // Closed: the crossing must not name a crop that will never be written.
    forget_(relative);
}

// Removals do not count towards queue_limit, so they take no room from crops. After close() the
// files are deleted on the caller's thread.
void ProofCropWriter::remove(std::vector<std::string> relatives) {
    if (relatives.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_) {
            queue_.push_back(Job{{}, {}, std::move(relatives)});
            work_.notify_one();
            return;
        }
    }
    remove_now(relatives);
}

void ProofCropWriter::flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    // An empty queue is not enough: the last job has left it while still being worked on, which
    // busy_ shows.
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void ProofCropWriter::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        work_.notify_one();
    }
    // Joined with the mutex released, because the writer needs it to drain the queue.
    if (thread_.joinable()) thread_.join();
}

ProofCropFigures ProofCropWriter::figures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return figures_;
}

void ProofCropWriter::run() {
    lower_this_thread();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return !queue_.empty() || closed_; });
        // Reached with an empty queue only when closed, so jobs queued before close() are still
        // carried out.
        if (queue_.empty()) break;  // closed and drained
        Job job = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the pop, so flush() never sees an empty queue and an idle
        // writer while a job is in hand.
        busy_ = true;
        lock.unlock();
        if (settings_.hold) settings_.hold();

        // An empty crop is what marks a removal, so a write must never be queued with an empty
        // image.
        if (job.crop.empty()) {
            remove_now(job.removals);
            lock.lock();
        } else {
            const auto t0 = std::chrono::steady_clock::now();
            std::string error;
            const bool ok = write_now(job.relative, job.crop, error);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
            if (ok) {
                if (failing_ > 0)
                    info_("proof crops are written again after " + std::to_string(failing_) +
                          " failure(s)");
                failing_ = 0;
            } else {
                // The store first: from here on nothing names the missing file.
                forget_(job.relative);
                if (failing_++ == 0)
                    warn_("cannot write proof crop " + settings_.output_dir + "/" + job.relative +
                          ": " + error +
                          "; its crossing names no crop (said once until one is "
                          "written again)");
            }
            lock.lock();
            // Given back only after the write has ended, so a slow write keeps its place in the
            // limit.
            --queued_crops_;
            if (ok) {
                ++figures_.written;
                figures_.writer_ms += ms;
            } else {
                ++figures_.failed;
            }
        }
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
    busy_ = false;
    idle_.notify_all();
}

// Must be called without mutex_ held, since it takes the lock itself to add the bytes.
bool ProofCropWriter::write_now(const std::string& relative, const cv::Mat& crop,
                                std::string& error) {
    std::vector<uchar> jpeg;
    try {
        if (!cv::imencode(".jpg", crop, jpeg, {cv::IMWRITE_JPEG_QUALITY, settings_.quality})) {
            error = "the image could not be encoded";
            return false;
        }
    } catch (const cv::Exception& e) {
        error = e.what();
        return false;
    }
    const fs::path path = fs::path(settings_.output_dir) / relative;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        error = "cannot make " + path.parent_path().string() + ": " + ec.message();
        return false;
    }
    // Whole or not at all: a reader never sees half a picture.
    const std::string tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(jpeg.data()),
                  static_cast<std::streamsize>(jpeg.size()));
        // Closed before the check so that buffered data is flushed and a full disk shows up as a
        // failed stream; a failed open is caught here too.
        out.close();
        if (!out) {
            fs::remove(tmp, ec);
            error = "cannot write " + tmp;
            return false;
        }
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        // Read before the clean-up below, which overwrites ec.
        error = ec.message();
        fs::remove(tmp, ec);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    figures_.bytes += jpeg.size();
    return true;
}

void ProofCropWriter::remove_now(const std::vector<std::string>& relatives) {
    std::vector<fs::path> folders;
    for (const std::string& r : relatives) {
        const fs::path path = fs::path(settings_.output_dir) / r;
        std::error_code ec;
        // A file that is already gone is not an error, so crops that failed to be written may be
        // listed.
        fs::remove(path, ec);
        if (std::find(folders.begin(), folders.end(), path.parent_path()) == folders.end())
            folders.push_back(path.parent_path());
    }
    // The batch's folder and the day's crops folder, when nothing else is in
    // them (a later batch may have taken the same number).
    for (const fs::path& folder : folders) {
        std::error_code ec;
        // Removes a directory only if it is empty, so a file arriving after the check is not lost.
        if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
        const fs::path crops = folder.parent_path();
        if (fs::is_empty(crops, ec) && !ec) fs::remove(crops, ec);
    }
}

ProofCropsOutput::ProofCropsOutput(ProofCropSettings settings, BatchStore& store)
    : margin_(settings.margin), store_(store) {
    // The forget function holds a plain reference to the store, so the store must outlive the
    // writer's thread.
    writer_ = std::make_shared<ProofCropWriter>(
        std::move(settings), [&store](const std::string& relative) { store.forget_crop(relative); },
        [](const std::string& line) { tglog::warning(line); },
        [](const std::string& line) { tglog::info(line); });
    std::weak_ptr<ProofCropWriter> weak = writer_;
    store_.add_batch_event_listener([weak](const BatchEvent& e) {
        if (e.opened || e.discarded_crops.empty()) return;
        if (auto writer = weak.lock()) writer->remove(e.discarded_crops);
    });
}

ProofCropsOutput::~ProofCropsOutput() {
    // Closed explicitly because writer() hands out shared ownership: another holder could
    // otherwise keep the thread running after this output is gone.
    writer_->close();
}

void ProofCropsOutput::frame_read(const cv::Mat& frame, bool) {
    // Shares the pixels instead of copying them for each frame; counted() cuts from the latest
    // frame given here.
    frame_ = frame;
}

void ProofCropsOutput::counted(const CountedChicken& c) {
    if (c.crop_file.empty()) return;
    const cv::Rect area =
        frame_.empty() ? cv::Rect() : proof_crop_rect(c.box, frame_.size(), margin_);
    if (area.empty()) {
        // The crossing already names this crop, so the name has to be withdrawn when there is
        // nothing to cut.
        store_.forget_crop(c.crop_file);
        return;
    }
    // A copy of the bird alone: the frame is drawn on once the outputs are done.
    writer_->write(c.crop_file, frame_(area).clone());
}

void ProofCropsOutput::stopped(const FrameReport&) {
    writer_->close();
}
