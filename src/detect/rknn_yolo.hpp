#pragma once
// The YOLO detector on the NPU runtime: owns the runtime context for its whole life and turns
// one BGR frame into detections in that frame's pixels. Frame-loop thread only. Load failures
// are printed and leave is_loaded() false; a failing frame gives an empty list.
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
    // Why a readable model was refused (it does not fit IMGSZ or NUM_CLASSES);
    // empty when the file itself was the problem, or when it loaded.
    const std::string& load_error() const { return load_error_; }
    bool is_transposed() const { return transposed; }
    int prediction_count() const { return n_pred; }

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
    bool last_failed_ = false;
};
