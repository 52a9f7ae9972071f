// A runtime library for the board build's compile check: every call fails,
// so nothing built against it can pass for a working NPU.
#include "rknn_api.h"

int rknn_init(rknn_context*, void*, uint32_t, uint32_t, rknn_init_extend*) {
    return RKNN_ERR_FAIL;
}
int rknn_set_core_mask(rknn_context, rknn_core_mask) {
    return RKNN_ERR_FAIL;
}
int rknn_query(rknn_context, rknn_query_cmd, void*, uint32_t) {
    return RKNN_ERR_FAIL;
}
int rknn_set_input_shapes(rknn_context, uint32_t, rknn_tensor_attr[]) {
    return RKNN_ERR_FAIL;
}
int rknn_inputs_set(rknn_context, uint32_t, rknn_input[]) {
    return RKNN_ERR_FAIL;
}
int rknn_run(rknn_context, rknn_run_extend*) {
    return RKNN_ERR_FAIL;
}
int rknn_outputs_get(rknn_context, uint32_t, rknn_output[], rknn_output_extend*) {
    return RKNN_ERR_FAIL;
}
int rknn_outputs_release(rknn_context, uint32_t, rknn_output[]) {
    return RKNN_ERR_FAIL;
}
int rknn_destroy(rknn_context) {
    return RKNN_ERR_FAIL;
}
