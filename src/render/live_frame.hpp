#pragma once
// The live frame: the annotated view exported as one JPEG file that an
// outside viewer polls.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

// Whether frame `frame_idx` is exported when every `every_n`-th frame is:
// 0, N, 2N, ... counted from the index's last start; a negative N counts like
// its absolute value, and N = 0 exports frame 0 only.
bool live_export_due(int frame_idx, int every_n);

// Encodes `image` as JPEG (`quality` 0 to 100) and puts it at `path`
// atomically: the bytes go to a temporary file in the same directory, which
// is then renamed over `path`, so a reader sees the old image or the new one,
// never a mix. Missing directories are created. False on any failure, with
// no message and no temporary file left. `jpeg` is the caller's reusable
// encoding buffer.
bool write_live_frame(const cv::Mat& image, const std::string& path, int quality,
                      std::vector<uchar>& jpeg);
// The two halves of write_live_frame.
bool encode_live_frame(const cv::Mat& image, int quality, std::vector<uchar>& jpeg);
bool put_live_frame(const std::vector<uchar>& jpeg, const std::string& path);

// Writes the live frame on a thread of its own, so JPEG encoding stays off
// the frame loop. The newest frame wins: a frame that is still waiting when
// the next one arrives is dropped. The thread runs at a lower priority (nice
// 10) than the loop: when the CPU is short, the view shows fewer frames and
// counting keeps its pace.
//
// Owns the writer thread, the frame waiting to be written and the buffers
// frames travel in: frames are handed over by swapping buffers, so neither
// side copies pixels or allocates once the buffers have their size.
//
// Besides the file (none when the path is empty), each encoded image can go
// to a sink (the web view), called on the writer thread; it must not block.
//
// Lifecycle: construct (starts the thread) -> submit()/submit_copy() per
// export, remove_file()/blank_next() on a reset -> destroy (writes what is
// waiting, then joins). The public calls are meant for one owner thread;
// they are safe against the writer thread. Write failures are silent and
// leave the loop untouched: the next export tries again.
class LiveFrameWriter {
  public:
    using JpegSink = std::function<void(std::shared_ptr<const std::vector<uchar>>)>;
    LiveFrameWriter(std::string path, int quality, JpegSink sink = {});
    ~LiveFrameWriter();
    LiveFrameWriter(const LiveFrameWriter&) = delete;
    LiveFrameWriter& operator=(const LiveFrameWriter&) = delete;

    // Takes `frame` for export and leaves in its place a spare buffer (empty
    // at first, later one of earlier frames) for the caller's next frame.
    void submit(cv::Mat& frame);
    // Exports a copy of `frame` as it is (a pending black frame does not
    // apply to it); the caller keeps it.
    void submit_copy(const cv::Mat& frame);
    // The next frame handed over is exported all black, in its size and type.
    void blank_next();
    // Deletes the file (a missing file is fine). Frames handed over before
    // the call are not written after it.
    void remove_file();
    // Waits until every frame handed over is written or dropped.
    void flush();
    // Files written so far.
    size_t written();

  private:
    void hand_over();
    void run();

    const std::string path_;
    const int quality_;
    const JpegSink sink_;

    std::mutex mutex_;  // guards everything below up to file_mutex_
    std::condition_variable wake_;
    std::condition_variable idle_;
    cv::Mat slot_;  // the frame waiting to be written, or a spare buffer
    bool pending_ = false;
    bool pending_blank_ = false;
    bool blank_next_ = false;
    bool busy_ = false;
    bool stop_ = false;
    uint64_t generation_ = 0;  // advanced by remove_file()
    size_t written_ = 0;

    std::mutex file_mutex_;  // one writer or remover of the file at a time
    std::thread thread_;
};
