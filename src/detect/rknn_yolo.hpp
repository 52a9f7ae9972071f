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
//
// It also takes the split head of the NPU vendor's YOLO examples: three outputs per stride, in
// the order box distribution [1, 4 x bins, H, W], class scores [1, classes, H, W] and score sum
// [1, 1, H, W] (decode_split). Which of the two a model is follows from its output count.
// Outputs the runtime hands out in 8 bits (asymmetric affine, as the NPU's quantized outputs
// are) are read as such: the score test runs on the 8-bit values and only the predictions that
// pass it are turned into floats. A single 8-bit output whose one step is too coarse to tell
// class scores apart is refused: it puts boxes and scores in one range.
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "detect/rknn_runtime.hpp"
#include "detect/yolo_decode.hpp"

// How the CPU back end hands out the model's outputs (rknn_cpu.hpp), to measure here what the
// board's NPU will give: 32-bit floats, 16-bit floats, or 8 bits with each output's range taken
// from `calibration`, a list of frames (one image path per line, relative to the list's
// folder; the vendor toolkit's dataset file). The board's runtime takes the outputs' types
// from the .rknn file and ignores this.
struct NpuOutputEmulation {
    enum Type { Float32, Float16, Int8 } type = Float32;
    std::string calibration;
};

// NPU_OUTPUTS (float32, float16 or int8) and NPU_CALIBRATION; anything else is float32.
inline NpuOutputEmulation npu_output_emulation(const std::string& type,
                                               const std::string& calibration) {
    NpuOutputEmulation e;
    e.type = type == "int8"      ? NpuOutputEmulation::Int8
             : type == "float16" ? NpuOutputEmulation::Float16
                                 : NpuOutputEmulation::Float32;
    e.calibration = calibration;
    return e;
}

class RKNNYOLO {
  public:
    RKNNYOLO(const std::string& model_path, int core_mask, int imgsz, float conf_thresh,
             int num_classes, bool score_sigmoid, const NpuOutputEmulation& emulate = {});
    ~RKNNYOLO();
    RKNNYOLO(const RKNNYOLO&) = delete;
    RKNNYOLO& operator=(const RKNNYOLO&) = delete;

    bool is_loaded() const { return loaded; }
    // Why a readable model was refused (it does not fit IMGSZ, NUM_CLASSES or its own class
    // names); empty when the file itself was the problem, or when it loaded.
    const std::string& load_error() const { return load_error_; }
    bool is_transposed() const { return transposed; }
    // Whether the model has the split head (three outputs per stride).
    bool is_split() const { return !levels_.empty(); }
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
    // One output as the runtime hands it out.
    struct Output {
        bool int8 = false;  // 8-bit asymmetric affine, read with want_float 0
        float scale = 1.0f;
        int32_t zp = 0;
        uint32_t n_elems = 0;
    };
    // One stride of the split head: its outputs' indexes and its grid.
    struct Level {
        uint32_t box = 0, cls = 0, sum = 0;
        int h = 0, w = 0, bins = 0;
        bool nhwc = false;
    };
    bool emulate_outputs(const NpuOutputEmulation& emulate, const std::string& model_path);
    bool read_split_head(uint32_t n_output, const std::string& model_path, bool named);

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
    std::vector<Output> outputs_;
    std::vector<Level> levels_;
    bool last_failed_ = false;
};
