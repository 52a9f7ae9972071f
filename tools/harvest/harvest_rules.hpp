#pragma once
// The pure parts of the harvest tool: which frames of a run are worth labelling, how a
// detection is written as a YOLO label line, what the classes are called, and how much two
// frames differ. No state but FramePicker's; any thread.
#include <opencv2/core.hpp>

#include <deque>
#include <string>
#include <vector>

#include "detect/yolo_decode.hpp"

// Chooses the frames to write, in the order they are read: every `every`-th frame (frame
// numbers 0, every, 2*every, ...) and the `around` frames before and after each frame with a
// crossing. The frames before a crossing are not known to be wanted when they are read, so the
// picker remembers the last `around` frames it passed over; the caller keeps their pixels in a
// ring of the same length, in the same order.
//
// Lifecycle: construct -> next() once per frame, in order. Never fails.
class FramePicker {
  public:
    FramePicker(int every, int around);

    // The frames to write now, oldest first: held frames before a crossing, then `frame_number`
    // itself when it is wanted. A held frame may thus come after a later every-N-th frame that
    // was handed out as it was read; each frame is handed out once. When the result does not end with `frame_number`, the frame is
    // held (the caller pushes it onto its ring, dropping the oldest past `around()`).
    std::vector<long> next(long frame_number, bool crossing);

    int around() const { return around_; }
    // The frames held right now, oldest first.
    const std::deque<long>& held() const { return held_; }

  private:
    int every_;
    int around_;
    int after_left_ = 0;  // frames still wanted after the last crossing
    std::deque<long> held_;
};

// The detector's boxes thinned the way the counting core thins them, class by class: the
// detector gives several boxes per bird, a label file must give one.
std::vector<Detection> one_box_per_object(const std::vector<Detection>& detections);

// "class cx cy w h" with the box normalised to the frame and clipped to it, 6 decimals.
std::string yolo_label_line(const Detection& d, int width, int height);

// One name per class, in class order: the model's own names when it has them, otherwise
// "ayam" and "talenan" for the chosen chicken and board ids and "class<N>" for the rest.
std::vector<std::string> label_class_names(const std::vector<std::string>& model_names,
                                           int class_count, int ayam_id, int talenan_id);

// The mean absolute difference of the two frames' grey levels (0..255); a frame of another
// size or an empty one differs by 255.
double mean_grey_difference(const cv::Mat& grey_a, const cv::Mat& grey_b);

// A frame in one channel of grey, as mean_grey_difference takes it.
cv::Mat to_grey(const cv::Mat& frame);

// A file-name stem for the source: a file's name without folder and extension, a stream's
// address without its user and password, with every character other than letters, digits, '-' and '_' made '_'.
std::string source_stem(const std::string& source);
