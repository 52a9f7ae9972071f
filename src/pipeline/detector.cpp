/*
 * Passes detection on to a model object built from the settings, and plays back given boxes and
 * failures where no model is wanted.
 */
#include "pipeline/detector.hpp"

#include "detect/rknn_yolo.hpp"

ModelDetector::ModelDetector(const DetectorSettings& s)
    : model_(std::make_unique<RKNNYOLO>(s.model_path, s.core_mask, s.imgsz, s.conf, s.num_classes,
                                        s.score_sigmoid, s.emulate)) {}

ModelDetector::~ModelDetector() = default;

bool ModelDetector::is_loaded() const {
    return model_->is_loaded();
}

const std::string& ModelDetector::load_error() const {
    return model_->load_error();
}

const std::vector<std::string>& ModelDetector::class_names() const {
    return model_->class_names();
}

int ModelDetector::class_count() const {
    return model_->class_count();
}

std::vector<Detection> ModelDetector::detect(const cv::Mat& frame, long) {
    return (*model_)(frame);
}

bool ModelDetector::last_call_failed() const {
    return model_->last_call_failed();
}

std::vector<Detection> ScriptedDetector::detect(const cv::Mat&, long frame_number) {
    // Counted before the failure test, so calls() includes the failed ones.
    ++calls_;
    // An unset `fail_` means no call fails; it is tested first because calling an empty
    // std::function throws.
    failed_ = fail_ && fail_(frame_number);
    if (failed_) return {};
    return boxes_(frame_number);
}
