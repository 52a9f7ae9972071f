#pragma once
// The slice of the Rockchip NPU runtime that the detector uses. On the board this is the vendor
// SDK's own header; elsewhere the same calls are served by our CPU back end (OpenCV dnn running
// the ONNX export of the model). Every call returns 0 on success and a negative code on failure.
#include <cstddef>

#ifdef TALLYGATE_RKNN_VENDOR
#include <rknn_api.h>
#else
#include "detect/rknn_api_slice.h"
#endif

// The runtime library reads and writes these records by its own layout: the
// declarations the detector is built against (the vendor's header on the
// board, ours elsewhere) must give the published sizes and offsets, or every
// field after a drift is read from the wrong bytes.
static_assert(sizeof(rknn_input_output_num) == 8, "rknn_input_output_num is 8 bytes");
static_assert(sizeof(rknn_tensor_attr) == 376, "rknn_tensor_attr is 376 bytes");
static_assert(
    offsetof(rknn_tensor_attr, n_dims) == 4 && offsetof(rknn_tensor_attr, dims) == 8 &&
        offsetof(rknn_tensor_attr, name) == 72 && offsetof(rknn_tensor_attr, n_elems) == 328 &&
        offsetof(rknn_tensor_attr, size) == 332 && offsetof(rknn_tensor_attr, fmt) == 336 &&
        offsetof(rknn_tensor_attr, type) == 340 && offsetof(rknn_tensor_attr, qnt_type) == 344 &&
        offsetof(rknn_tensor_attr, fl) == 348 && offsetof(rknn_tensor_attr, zp) == 352 &&
        offsetof(rknn_tensor_attr, scale) == 356 && offsetof(rknn_tensor_attr, w_stride) == 360 &&
        offsetof(rknn_tensor_attr, size_with_stride) == 364 &&
        offsetof(rknn_tensor_attr, pass_through) == 368 &&
        offsetof(rknn_tensor_attr, h_stride) == 372,
    "rknn_tensor_attr fields at the published offsets");
static_assert(sizeof(rknn_input) == 32 && offsetof(rknn_input, buf) == 8 &&
                  offsetof(rknn_input, size) == 16 && offsetof(rknn_input, pass_through) == 20 &&
                  offsetof(rknn_input, type) == 24 && offsetof(rknn_input, fmt) == 28,
              "rknn_input at the published layout");
static_assert(sizeof(rknn_output) == 24 && offsetof(rknn_output, is_prealloc) == 1 &&
                  offsetof(rknn_output, index) == 4 && offsetof(rknn_output, buf) == 8 &&
                  offsetof(rknn_output, size) == 16,
              "rknn_output at the published layout");
