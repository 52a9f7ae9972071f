#pragma once
// The slice of the Rockchip NPU runtime that the detector uses. On the board this is the vendor
// SDK's own header; elsewhere the same calls are served by our CPU back end (OpenCV dnn running
// the ONNX export of the model). Every call returns 0 on success and a negative code on failure.
#ifdef TALLYGATE_RKNN_VENDOR
#include <rknn_api.h>
#else
#include "detect/rknn_api_slice.h"
#endif
