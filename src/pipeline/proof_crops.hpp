#pragma once
// Proof crops: at each counted crossing the bird's box, with a margin, is cut
// from the frame as read (nothing drawn on it) and written as a JPEG at
// OUTPUT_DIR/<counting date>/crops/batch_<N>/track_<id>.jpg, the name the
// batch store keeps with the crossing (proof_crop_file).
//
// The name is decided in the frame loop, before the store records the
// crossing: the loop asks reserve() whether the writer has room, and only
// then does the crossing name a crop. A full queue drops the crop there and
// then (the crossing names none, the count is kept) and says so once per
// burst; the frame loop never waits for the writer. A crop that is queued but
// cannot be written (disk full, a folder that cannot be made) is forgotten by
// the store (BatchStore::forget_crop), so no record names a file that failed
// to be written. Only a kill between the count and the write can leave a
// crossing naming a crop that is not there; readers take a missing file as
// no crop.
//
// Crops of a discarded batch are removed with it: the store's end event lists
// them, and their removal queues behind their own writes.
//
// Owns: ProofCropWriter owns one writer thread (nice 10, below the frame
// loop) and its queue; ProofCropsOutput owns a writer, which the store's
// event listener reaches through a weak reference (a discard after the
// output is gone removes nothing; the run is over by then). Lifecycle: construct -> per frame
// frame_read(), counted() -> stopped() (after the store's last close) drains the queue and joins;
// the destructor does the same. Threads: reserve(), frame_read() and counted() from the frame loop;
// remove() from any thread; the writer calls the forget function on its own thread.
#include <opencv2/core.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/frame_report.hpp"

class BatchStore;

struct ProofCropSettings {
    std::string output_dir;
    float margin = 0.15f;  // of the box's width and height, on each side
    int quality = 85;      // JPEG
    // Crops waiting for the writer: at a few tens of kilobytes of pixels each,
    // a couple of megabytes at most; far more than a belt counts in the time a
    // healthy disk takes to write them.
    size_t queue_limit = 64;
    // Runs on the writer thread before each job; empty in the service. Tests
    // stall the writer here to fill its queue.
    std::function<void()> hold;
};

// The part of `frame_size` a crop of `box` (x1, y1, x2, y2) takes: the box
// grown by `margin` of its size on each side, cut to the frame. Empty when
// the box lies outside the frame or has no area.
cv::Rect proof_crop_rect(const cv::Vec4f& box, const cv::Size& frame_size, float margin);

// What the writer did since it started.
struct ProofCropFigures {
    size_t written = 0;
    size_t dropped = 0;      // refused by reserve(): the queue was full
    size_t failed = 0;       // queued but not written
    size_t bytes = 0;        // JPEG bytes written
    double writer_ms = 0.0;  // encoding and writing, summed over the crops written
    size_t most_queued = 0;
};

class ProofCropWriter {
  public:
    using LineFn = std::function<void(const std::string&)>;
    // `forget` is told the relative name of each crop that could not be
    // written; `warn` and `info` get the writer's lines.
    ProofCropWriter(ProofCropSettings settings, LineFn forget, LineFn warn, LineFn info);
    ~ProofCropWriter();
    ProofCropWriter(const ProofCropWriter&) = delete;
    ProofCropWriter& operator=(const ProofCropWriter&) = delete;

    // Whether a crop may be queued now; a refusal is counted as a drop and
    // the first of a burst is said. One caller (the frame loop): room it was
    // told of is still there at its next write().
    bool reserve();
    // Queues `crop` (taken over, not copied) for OUTPUT_DIR/`relative`.
    void write(const std::string& relative, cv::Mat crop);
    // Removes these crops (relative names) once the writes queued before are
    // done, then their folders if empty. Never dropped; done at once after close().
    void remove(std::vector<std::string> relatives);
    // Waits until everything queued so far is done.
    void flush();
    // Drains the queue and joins the thread. Idempotent.
    void close();
    ProofCropFigures figures();

  private:
    struct Job {
        std::string relative;  // write: the crop's name
        cv::Mat crop;          // empty: remove `removals`
        std::vector<std::string> removals;
    };
    void run();
    bool write_now(const std::string& relative, const cv::Mat& crop, std::string& error);
    void remove_now(const std::vector<std::string>& relatives);

    const ProofCropSettings settings_;
    const LineFn forget_;
    const LineFn warn_;
    const LineFn info_;

    std::mutex mutex_;  // guards everything down to figures_
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<Job> queue_;
    size_t queued_crops_ = 0;  // writes in the queue or being written
    bool busy_ = false;
    bool closed_ = false;
    ProofCropFigures figures_;

    // Frame loop only: the drop burst in progress.
    size_t burst_drops_ = 0;
    // Writer thread only: the failure streak in progress.
    size_t failing_ = 0;

    std::thread thread_;
};

// The output registered with the pipeline. reserve() is the frame loop's
// question before it records a crossing.
class ProofCropsOutput : public FrameOutput {
  public:
    ProofCropsOutput(ProofCropSettings settings, BatchStore& store);
    ~ProofCropsOutput() override;

    bool reserve() { return writer_->reserve(); }
    std::shared_ptr<ProofCropWriter> writer() { return writer_; }

    void frame_read(const cv::Mat& frame, bool still) override;
    void counted(const CountedChicken& c) override;
    void stopped(const FrameReport& last) override;

  private:
    const float margin_;
    BatchStore& store_;
    std::shared_ptr<ProofCropWriter> writer_;
    cv::Mat frame_;  // the frame as read, shared with the loop until it draws
};
