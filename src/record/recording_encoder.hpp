#pragma once
// The recorder's work off the frame loop: encoding on a thread of its own,
// and finishing recordings (closing the file, copying or deleting it) on
// another, so the loop only copies each frame into a queue.
//
// Owns the two threads, the frame queue, the open encoder and the recordings
// being finished. Commands come from one owner thread, in order: start(),
// write() per frame, then keep() or discard(); close() (or the destructor)
// drains everything, waits for every copy and joins. Messages go through the
// two log functions, from either thread.
//
// The queue is bounded (`queue_bytes`, at least two frames): frames are never
// dropped from a recording, so when it is full, write() waits until the
// encoder has taken a frame. A frame loop that feeds frames faster than the
// encoder can take them is thus held to the encoder's pace. For a camera
// that means falling behind it, and the first such wait is said; a file is
// simply read at the encoder's pace (`say_waits` false). Closing a file (the encoder's last frames
// and the MP4 index, up to seconds) and the copy run on the finishing thread: the next recording
// starts encoding meanwhile.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "record/record_rules.hpp"

struct RecorderLog {
    std::function<void(const std::string&)> info;   // normal progress
    std::function<void(const std::string&)> error;  // failures the operator must hear of
};

class RecordingEncoder {
  public:
    RecordingEncoder(EncoderSettings settings, int width, int height, int fps, size_t queue_bytes,
                     bool say_waits, RecorderLog log);
    ~RecordingEncoder();
    RecordingEncoder(const RecordingEncoder&) = delete;
    RecordingEncoder& operator=(const RecordingEncoder&) = delete;

    // A new recording into `pending_path` (the one before must have been
    // kept or discarded). Opening is said: "[RECORD] Speculating: " or
    // "[RECORD] Failed to open: "; a recording that did not open takes no
    // frames and ends as usual.
    void start(const std::string& pending_path);
    // Copies `frame` into the queue; waits while the queue is full.
    void write(const cv::Mat& frame);
    // Ends the recording and copies it to `destination` (its folder is
    // created), then deletes the pending file; a failed copy keeps it and is
    // said on the error log.
    void keep(const std::string& destination);
    // Ends the recording and deletes its pending file.
    void discard();
    // Waits until every command so far is done, copies included.
    void flush();
    // Drains, finishes, joins. Idempotent.
    void close();

    // Times write() had to wait for room in the queue.
    size_t waits();

  private:
    enum class Kind { Start, Frame, Keep, Discard, Stop };
    struct Command {
        Kind kind;
        std::string path;  // Start: pending file; Keep: destination
        cv::Mat frame;
    };
    struct Ending {
        std::unique_ptr<cv::VideoWriter> writer;
        std::string pending_path;
        std::string destination;  // empty: discard
        long frames = 0;
        bool stop = false;
    };

    void push(Command command);
    void encode_loop();
    void finish_loop();
    void finish(Ending& ending);
    void hand_to_finisher(Ending ending);

    const EncoderSettings settings_;
    const cv::Size size_;
    const int fps_;
    size_t capacity_frames_ = 2;
    const size_t queue_bytes_;
    const bool say_waits_;
    RecorderLog log_;

    std::mutex mutex_;                // guards everything down to finishing_
    std::condition_variable work_;    // the encoder's queue has a command
    std::condition_variable ending_;  // the finisher has a recording to end
    std::condition_variable room_;
    std::condition_variable idle_;
    std::deque<Command> queue_;
    size_t queued_frames_ = 0;
    std::vector<cv::Mat> spares_;
    bool encoder_busy_ = false;
    size_t waits_ = 0;
    std::deque<Ending> endings_;
    bool finishing_ = false;
    bool closed_ = false;

    // Encoding thread only.
    std::unique_ptr<cv::VideoWriter> writer_;
    std::string current_path_;
    long current_frames_ = 0;
    bool write_failed_ = false;  // said once per recording
    cv::Mat resized_;

    std::thread encoder_;
    std::thread finisher_;
};
