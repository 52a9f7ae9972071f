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
// Memory: the queue holds at most EncoderFigures::capacity_frames frames,
// the one being encoded included: as many frames of the size opened as fit in
// `queue_bytes`, at least two. Frames of another size (a stream that came back
// changed) count by their bytes, two always fitting. The queued frames and the
// buffers kept for reuse together stay within that many bytes. Past the queue
// the encoder holds what it refers to: x264 is tuned without lookahead
// (record_rules.hpp), and GStreamer's source takes one frame at a time.
//
// A full queue means the encoder is behind. For a camera (FullQueue::Drop)
// the frame is left out of the recording and write() returns at once: the
// frame loop never waits for the encoder, since a loop held up falls behind
// the camera and its counts are what pays the farmers. The first frame left
// out of a recording is said on the error log, and the number left out is
// said with the kept recording. A file (FullQueue::Wait) is simply read at the
// encoder's pace: write() waits for room and the recording holds every frame.
// Closing a file (the encoder's last frames and the MP4 index) and the copy
// run on the finishing thread: the next recording starts encoding meanwhile.
//
// Both threads run at a lower priority (nice 10) than the frame loop, and so
// do the copying child and the x264 threads, which GStreamer's streaming
// thread starts. GStreamer's streaming threads come from GLib's shared pool,
// which takes the scheduling of the thread that first made such a pool in the
// process: the encoding thread, as long as nothing in the service uses
// GStreamer before the recorder.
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

// What write() does with a frame when the queue is full.
enum class FullQueue {
    Wait,  // waits for room: nothing is lost, the caller goes at the encoder's pace
    Drop,  // leaves the frame out of the recording and returns
};

// The queue's figures since the start.
struct EncoderFigures {
    size_t capacity_frames = 0;  // the queue's bound
    size_t most_queued = 0;      // the most frames it held at once
    size_t waits = 0;            // writes that waited for room (FullQueue::Wait)
    size_t dropped = 0;          // frames left out of recordings (FullQueue::Drop)
};

class RecordingEncoder {
  public:
    // `hold`, when given, runs on the encoding thread before each frame is
    // encoded: a test stalls the encoder there to see what the caller meets.
    RecordingEncoder(EncoderSettings settings, int width, int height, int fps, size_t queue_bytes,
                     FullQueue when_full, RecorderLog log, std::function<void()> hold = {});
    ~RecordingEncoder();
    RecordingEncoder(const RecordingEncoder&) = delete;
    RecordingEncoder& operator=(const RecordingEncoder&) = delete;

    // A new recording into `pending_path` (the one before must have been
    // kept or discarded). Opening is said: "[RECORD] Speculating: " or
    // "[RECORD] Failed to open: "; a recording that did not open takes no
    // frames and ends as usual.
    void start(const std::string& pending_path);
    // Copies `frame` into the queue. When the queue is full, waits for room
    // or leaves the frame out, as `when_full` says.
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
    EncoderFigures figures();

  private:
    enum class Kind { Start, Frame, Keep, Discard, Stop };
    struct Command {
        Kind kind;
        std::string path;  // Start: pending file; Keep: destination
        cv::Mat frame;
        size_t dropped = 0;  // Keep: frames left out of the recording
    };
    struct Ending {
        std::unique_ptr<cv::VideoWriter> writer;
        std::string pending_path;
        std::string destination;  // empty: discard
        long frames = 0;
        size_t dropped = 0;
        bool stop = false;
    };

    bool full(size_t bytes) const;
    void push(Command command);
    void encode_loop();
    void finish_loop();
    void finish(Ending& ending);
    void hand_to_finisher(Ending ending);

    const EncoderSettings settings_;
    const cv::Size size_;
    const int fps_;
    size_t capacity_frames_ = 2;
    size_t capacity_bytes_ = 0;
    const size_t queue_bytes_;
    const FullQueue when_full_;
    RecorderLog log_;
    const std::function<void()> hold_;

    std::mutex mutex_;                // guards everything down to finishing_
    std::condition_variable work_;    // the encoder's queue has a command
    std::condition_variable ending_;  // the finisher has a recording to end
    std::condition_variable room_;
    std::condition_variable idle_;
    std::deque<Command> queue_;
    size_t queued_frames_ = 0;  // the one being encoded included
    size_t queued_bytes_ = 0;
    size_t most_queued_ = 0;
    std::vector<cv::Mat> spares_;  // buffers of encoded frames, for reuse
    size_t spare_bytes_ = 0;
    bool encoder_busy_ = false;
    size_t waits_ = 0;
    size_t dropped_ = 0;
    // The recording the owner last started: frames left out of it so far.
    std::string owner_path_;
    size_t owner_dropped_ = 0;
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
