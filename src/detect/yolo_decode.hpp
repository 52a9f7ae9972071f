#pragma once
// Pure parts of the detector: letterboxing a frame into the model input, reading the output
// layout from its shape, and turning output floats into frame-pixel detections. No runtime,
// no state; any thread.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

// One detector box in pixels of the frame given to the detector.
struct Detection {
    cv::Vec4f box;  // x1, y1, x2, y2, inside [0, width] x [0, height]
    float score = 0;
    int class_id = 0;
    std::vector<std::vector<cv::Point2f>> keypoints;  // always empty with this detector
};

struct OutputLayout {
    bool transposed =
        false;       // true: attribute-major [.., K, n]; false: prediction-major [.., n, K]
    int n_pred = 0;  // zero when unknown: derived from the output length per frame
};

// Most class scores a prediction may carry: far above any detector's class list (COCO has 80,
// LVIS about 1,200), low enough that a corrupt count cannot ask for absurd buffers.
constexpr int kMaxClasses = 4096;

// Layout from the output dimensions, K = num_classes + 4: second-to-last == K gives
// attribute-major, else last == K gives prediction-major, else unknown (false, 0). Every
// dimension before the last two must be 1 (one image, one detection tensor), else unknown.
OutputLayout output_layout(const uint32_t* dims, uint32_t n_dims, int num_classes);

// Letterboxes a BGR frame into an imgsz x imgsz RGB image (bilinear resize, centred, border
// 114) and fills letterbox with scale, scale, pad_top, pad_left. `out` is reused when it
// already has the right size.
void letterbox_frame(const cv::Mat& bgr, int imgsz, cv::Mat& out, cv::Vec4f& letterbox);

struct DecodeParams {
    int num_classes = 2;  // 1 to kMaxClasses
    float conf_thresh = 0.3f;
    bool score_sigmoid = false;
    int frame_w = 0;
    int frame_h = 0;
};

// Decodes `bytes` of output floats. Predictions whose best class score is not above the
// threshold are skipped; an output shorter than the layout's prediction count decodes nothing.
std::vector<Detection> decode_output(const float* out, size_t bytes, const OutputLayout& layout,
                                     const cv::Vec4f& letterbox, const DecodeParams& p);

// One output tensor as the runtime hands it out: 32-bit floats, or 8-bit asymmetric affine
// values (real = (q - zp) * scale) that are turned into floats only where read.
struct TensorView {
    const void* data = nullptr;
    bool int8 = false;
    float scale = 1.0f;
    int32_t zp = 0;
    float value(size_t i) const {
        return int8 ? static_cast<float>(static_cast<const int8_t*>(data)[i] - zp) * scale
                    : static_cast<const float*>(data)[i];
    }
};

// The single output [1, 4 + classes, N] or [1, N, 4 + classes] in 8 bits: like decode_output,
// with the score test made on the 8-bit values and only the passing predictions' boxes turned
// into floats. `elems` is the tensor's element count.
std::vector<Detection> decode_output_q8(const int8_t* out, size_t elems, float scale, int32_t zp,
                                        const OutputLayout& layout, const cv::Vec4f& letterbox,
                                        const DecodeParams& p);

// One stride of the split head that the NPU vendor's YOLO examples cut: the box distribution
// [1, 4 x bins, H, W] (left, top, right, bottom distances from the cell centre in strides, each
// a softmax over `bins` logits whose expected bin is the distance), the class scores
// [1, classes, H, W] after the sigmoid, and their sum clipped to 1 [1, 1, H, W], a first filter.
// `nhwc`: the tensors are [1, H, W, channels] instead.
struct SplitLevel {
    TensorView box, cls, sum;
    int h = 0, w = 0;
    int bins = 16;
    float stride = 8;
    bool nhwc = false;
};

// Decodes the levels in order, cells row by row: a cell whose score sum is not above the
// threshold is skipped before its class scores are read, and the box distribution is read only
// for cells whose best class score is above it.
std::vector<Detection> decode_split(const std::vector<SplitLevel>& levels,
                                    const cv::Vec4f& letterbox, const DecodeParams& p);
