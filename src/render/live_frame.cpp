#include "render/live_frame.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <utility>

namespace {

// Nice value of the writer thread (Linux gives each thread its own).
constexpr int kWriterNice = 10;

bool write_all(int fd, const std::vector<uchar>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool live_export_due(int frame_idx, int every_n) {
    // In 64 bits, so the most negative N has an absolute value.
    const long long n = std::llabs(static_cast<long long>(every_n));
    if (n == 0) return frame_idx == 0;
    return static_cast<long long>(frame_idx) % n == 0;
}

bool encode_live_frame(const cv::Mat& image, int quality, std::vector<uchar>& jpeg) {
    try {
        jpeg.clear();
        return cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, quality}) &&
               !jpeg.empty();
    } catch (const std::exception&) {
        // OpenCV refuses images it cannot encode by throwing; the view is
        // not worth stopping the count for.
        return false;
    }
}

bool write_live_frame(const cv::Mat& image, const std::string& path, int quality,
                      std::vector<uchar>& jpeg) {
    return encode_live_frame(image, quality, jpeg) && put_live_frame(jpeg, path);
}

bool put_live_frame(const std::vector<uchar>& jpeg, const std::string& path) {
    try {
        const std::filesystem::path parent = std::filesystem::path(path).parent_path();
        std::error_code ec;
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
        if (ec) return false;
        const std::string temp = path + ".tmp";
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const bool ok = write_all(fd, jpeg);
        if (::close(fd) != 0 || !ok || std::rename(temp.c_str(), path.c_str()) != 0) {
            std::remove(temp.c_str());
            return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

LiveFrameWriter::LiveFrameWriter(std::string path, int quality, JpegSink sink)
    : path_(std::move(path)),
      quality_(quality),
      sink_(std::move(sink)),
      thread_([this] { run(); }) {}

LiveFrameWriter::~LiveFrameWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void LiveFrameWriter::submit(cv::Mat& frame) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(slot_, frame);
        hand_over();
    }
    wake_.notify_one();
}

void LiveFrameWriter::submit_copy(const cv::Mat& frame) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frame.copyTo(slot_);
        // A copy is a view of its own, never the black frame a reset asked for.
        pending_ = true;
        pending_blank_ = false;
    }
    wake_.notify_one();
}

// mutex_ held; slot_ holds the new frame.
void LiveFrameWriter::hand_over() {
    // A black frame that is replaced before it is written passes its
    // blackness on: the reset it stands for must reach the viewer.
    pending_blank_ = (pending_ && pending_blank_) || blank_next_;
    blank_next_ = false;
    pending_ = true;
}

void LiveFrameWriter::blank_next() {
    std::lock_guard<std::mutex> lock(mutex_);
    blank_next_ = true;
}

void LiveFrameWriter::remove_file() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++generation_;
        pending_ = false;
        pending_blank_ = false;
    }
    idle_.notify_all();
    std::lock_guard<std::mutex> file(file_mutex_);
    if (!path_.empty()) std::remove(path_.c_str());
}

void LiveFrameWriter::flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !pending_ && !busy_; });
}

size_t LiveFrameWriter::written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

void LiveFrameWriter::run() {
    // The live view is a preview: on a busy machine it gives way to the
    // counting (newest frame wins, so it only shows fewer frames). Without
    // this, waking the writer for each export takes the loop's core away
    // from it in the middle of a frame.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWriterNice);
    cv::Mat working;
    std::vector<uchar> jpeg;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return pending_ || stop_; });
        if (!pending_) break;  // stopping, nothing left to write
        std::swap(working, slot_);
        const bool blank = pending_blank_;
        const uint64_t generation = generation_;
        pending_ = false;
        pending_blank_ = false;
        busy_ = true;
        lock.unlock();

        if (blank) working.setTo(cv::Scalar::all(0));
        bool ok = false;
        // With a sink, each image gets a buffer of its own: readers of the
        // sink may hold the previous one for as long as they send it.
        std::shared_ptr<std::vector<uchar>> shared;
        std::vector<uchar>& bytes = sink_ ? *(shared = std::make_shared<std::vector<uchar>>()) : jpeg;
        if (encode_live_frame(working, quality_, bytes)) {
            std::lock_guard<std::mutex> file(file_mutex_);
            bool current;
            {
                std::lock_guard<std::mutex> state(mutex_);
                current = generation == generation_;
            }
            if (current) {
                ok = path_.empty() || put_live_frame(bytes, path_);
                if (sink_) sink_(std::move(shared));
            }
        }

        lock.lock();
        if (ok) ++written_;
        busy_ = false;
        idle_.notify_all();
    }
}
