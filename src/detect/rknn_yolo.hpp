#pragma once
// The YOLO detector on the NPU runtime: owns the runtime context for its whole life and turns
// one BGR frame into detections in that frame's pixels. Frame-loop thread only. Load failures
// are printed and leave is_loaded() false; a failing frame gives an empty list.
//
// It takes the single-output layouts of common YOLO exports, [1, 4 + classes, N] and
// [1, N, 4 + classes] (box centre x, centre y, width, height in input pixels, then one score
// per class), for any N and class count. The class count is the number of class names the
// model's metadata carries ("names", as training tools write it), else num_classes; the layout
// follows from the output shape and that count, and a shape that fits neither is refused.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "detect/rknn_runtime.hpp"
#include "detect/yolo_decode.hpp"

class RKNNYOLO {
  public:
    RKNNYOLO(const std::string& model_path, int core_mask, int imgsz, float conf_thresh,
             int num_classes, bool score_sigmoid);
    ~RKNNYOLO();
    RKNNYOLO(const RKNNYOLO&) = delete;
    RKNNYOLO& operator=(const RKNNYOLO&) = delete;

    bool is_loaded() const { return loaded; }
    // Why a readable model was refused (it does not fit IMGSZ, NUM_CLASSES or its own class
    // names); empty when the file itself was the problem, or when it loaded.
    const std::string& load_error() const { return load_error_; }
    bool is_transposed() const { return transposed; }
    int prediction_count() const { return n_pred; }
    // The model's class names, in class order; empty when it does not name them.
    const std::vector<std::string>& class_names() const { return class_names_; }
    // Class scores per prediction: the names' count when the model names its classes, else
    // the num_classes given.
    int class_count() const { return num_classes; }

    // Letterboxed RGB model input (imgsz x imgsz, contiguous); letterbox = scale, scale,
    // pad_top, pad_left.
    cv::Mat preprocess(const cv::Mat& frame, cv::Vec4f& letterbox);
    // Detections in prediction order; empty when not loaded or when the runtime fails.
    std::vector<Detection> operator()(const cv::Mat& frame);
    // Whether the last call failed (the frame could not be run), as opposed
    // to a frame in which nothing was found.
    bool last_call_failed() const { return last_failed_; }

  private:
    int imgsz;
    float conf_thresh;
    int num_classes;
    bool score_sigmoid;
    bool loaded = false;
    bool transposed = false;
    int n_pred = 0;
    rknn_context ctx = 0;
    cv::Mat input_;  // reused model input buffer
    std::string load_error_;
    std::vector<std::string> class_names_;
    bool last_failed_ = false;
};
