#pragma once
// Calls of the CPU back end only, which no board runtime has: the back end can hand out the
// model's outputs as a converted model's outputs come out of the board's NPU, so that what the
// board will count can be measured here.
//
// RKNN_TENSOR_FLOAT16: every output rounded to 16-bit floats (the toolkit's unquantized
// conversion). RKNN_TENSOR_INT8: every output 8-bit asymmetric affine, one scale and zero point
// per tensor, real = (q - zp) * scale, the range each output's minimum and maximum over the
// calibration frames (taken to include 0), as the vendor toolkit's default quantization takes
// it. The output attributes then carry the type, qnt_type, zp and scale; rknn_outputs_get
// gives the 8-bit (or 16-bit) buffer for want_float 0 and the floats it stands for for 1.
// Only the outputs are emulated: the toolkit also quantizes every layer inside the network.
// RKNN_TENSOR_FLOAT32 goes back to the outputs as computed.
#include <cstdint>

#include "detect/rknn_runtime.hpp"

#ifndef TALLYGATE_RKNN_VENDOR
// `frames` are model inputs at the current input size (NHWC RGB, as rknn_inputs_set takes
// them), needed for RKNN_TENSOR_INT8 only. RKNN_ERR_PARAM_INVALID for another type or an
// 8-bit request without frames; RKNN_ERR_FAIL when the network fails on a frame.
int rknn_cpu_set_output_type(rknn_context context, rknn_tensor_type type,
                             const uint8_t* const* frames, uint32_t n_frames);
#endif
