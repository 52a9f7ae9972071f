#pragma once
// What finds the chickens and boards in a frame: one narrow interface, with
// the model behind it in the service, and a scripted detector in tests and
// tools that returns given boxes per frame.
//
// Called from the pipeline's thread only, once per frame that is not still.
#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "detect/rknn_yolo.hpp"
#include "detect/yolo_decode.hpp"

class Detector {
  public:
    virtual ~Detector() = default;
    // The detections of `frame`, the `frame_number`-th frame read from the
    // source (0-based; frames kept from the detector are not skipped in it).
    virtual std::vector<Detection> detect(const cv::Mat& frame, long frame_number) = 0;
    // Whether the last call failed (the frame could not be run), as opposed
    // to a frame in which nothing was found.
    virtual bool last_call_failed() const { return false; }
};

struct DetectorSettings {
    std::string model_path;
    int core_mask = 1;
    int imgsz = 320;
    float conf = 0.25f;
    int num_classes = 2;
    bool score_sigmoid = false;
    NpuOutputEmulation emulate;  // the CPU back end's outputs as the board's NPU gives them
};

// The model run by the NPU runtime (or its CPU stand-in).
class ModelDetector : public Detector {
  public:
    explicit ModelDetector(const DetectorSettings& settings);
    ~ModelDetector() override;

    bool is_loaded() const;
    // Why a readable model was refused; empty when the file itself was the
    // problem, or when it loaded.
    const std::string& load_error() const;
    // The model's class names (empty when it does not name them) and count.
    const std::vector<std::string>& class_names() const;
    int class_count() const;

    std::vector<Detection> detect(const cv::Mat& frame, long frame_number) override;
    bool last_call_failed() const override;

  private:
    std::unique_ptr<RKNNYOLO> model_;
};

// Boxes given per frame number; `fail`, when set, says which calls fail.
class ScriptedDetector : public Detector {
  public:
    using BoxesFn = std::function<std::vector<Detection>(long frame_number)>;
    explicit ScriptedDetector(BoxesFn boxes, std::function<bool(long)> fail = {})
        : boxes_(std::move(boxes)), fail_(std::move(fail)) {}

    std::vector<Detection> detect(const cv::Mat& frame, long frame_number) override;
    bool last_call_failed() const override { return failed_; }
    long calls() const { return calls_; }

  private:
    BoxesFn boxes_;
    std::function<bool(long)> fail_;
    bool failed_ = false;
    long calls_ = 0;
};
