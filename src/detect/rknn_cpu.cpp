// CPU stand-in for the NPU runtime: the model file is an ONNX export run by OpenCV dnn. The
// 8-bit NHWC RGB input is fed as an NCHW float blob scaled by 1/255, which is what the vendor's
// conversion bakes into a .rknn file; outputs are handed out as 32-bit floats, or as the
// board's NPU hands them out (rknn_cpu.hpp).
#include "detect/rknn_cpu.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include "detect/protobuf_walk.hpp"
#include "detect/rknn_runtime.hpp"

namespace {

struct CpuContext {
    cv::dnn::Net net;
    std::vector<std::string> output_names;
    int in_h = 0;
    int in_w = 0;
    cv::Mat blob;  // 1 x 3 x in_h x in_w float
    bool input_ready = false;
    std::vector<cv::Mat> outputs;            // results of the last run, as floats
    std::vector<std::vector<int>> out_dims;  // output shapes for the current input shape
    // The outputs' type as handed out; for 8 bits, each output's scale and zero point.
    rknn_tensor_type out_type = RKNN_TENSOR_FLOAT32;
    std::vector<float> out_scale;
    std::vector<int32_t> out_zp;
    std::vector<cv::Mat> narrow;  // the last run's outputs at out_type (int8 or float16)
};

CpuContext* as_ctx(rknn_context c) {
    return reinterpret_cast<CpuContext*>(c);
}

// Height and width of the first graph input when the model fixes them (N x C x H x W).
// OpenCV does not expose the input shape an ONNX file declares.
void read_declared_input(CpuContext& c, const void* model, size_t size) {
    using pbwalk::Field;
    using pbwalk::first;
    using pbwalk::for_each_field;
    Field m;
    m.p = static_cast<const uint8_t*>(model);
    m.n = size;
    const Field graph = first(m, 7);       // ModelProto.graph
    const Field input = first(graph, 11);  // GraphProto.input
    const Field type = first(input, 2);    // ValueInfoProto.type
    const Field tensor = first(type, 1);   // TypeProto.tensor_type
    const Field shape = first(tensor, 2);  // TypeProto.Tensor.shape
    std::vector<int64_t> dims;
    for_each_field(shape.p, shape.n, [&](uint32_t num, const Field& dim) {
        if (num != 1) return true;  // TensorShapeProto.dim
        int64_t v = 0;
        for_each_field(dim.p, dim.n, [&](uint32_t dn, const Field& f) {
            if (dn == 1 && f.p == nullptr) v = static_cast<int64_t>(f.value);  // dim_value
            return true;
        });
        dims.push_back(v);
        return true;
    });
    if (dims.size() == 4 && dims[2] > 0 && dims[3] > 0 && dims[2] <= 8192 && dims[3] <= 8192) {
        c.in_h = static_cast<int>(dims[2]);
        c.in_w = static_cast<int>(dims[3]);
    }
}

// The graph's outputs in the order the file declares them, as the vendor's conversion keeps
// them; OpenCV lists its unconnected layers in an order of its own.
std::vector<std::string> declared_outputs(const void* model, size_t size) {
    using pbwalk::Field;
    Field m;
    m.p = static_cast<const uint8_t*>(model);
    m.n = size;
    const Field graph = pbwalk::first(m, 7);  // ModelProto.graph
    std::vector<std::string> names;
    pbwalk::for_each_field(graph.p, graph.n, [&](uint32_t num, const Field& out) {
        if (num != 12) return true;                // GraphProto.output
        const Field name = pbwalk::first(out, 1);  // ValueInfoProto.name
        names.emplace_back(reinterpret_cast<const char*>(name.p), name.n);
        return true;
    });
    return names;
}

// Runs the network once on a blank input to learn the output shapes for the current size.
int probe_outputs(CpuContext& c) {
    if (c.in_h <= 0 || c.in_w <= 0) return RKNN_ERR_INPUT_INVALID;
    // A size the graph cannot take is an expected answer here, not something to log.
    const auto level = cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    struct Restore {
        cv::utils::logging::LogLevel l;
        ~Restore() { cv::utils::logging::setLogLevel(l); }
    } restore{level};
    try {
        cv::Mat blank(std::vector<int>{1, 3, c.in_h, c.in_w}, CV_32F, cv::Scalar(0));
        c.net.setInput(blank);
        std::vector<cv::Mat> outs;
        c.net.forward(outs, c.output_names);
        c.out_dims.clear();
        for (const auto& o : outs) c.out_dims.emplace_back(o.size.p, o.size.p + o.dims);
        c.blob.create(std::vector<int>{1, 3, c.in_h, c.in_w}, CV_32F);
        c.input_ready = false;
        return RKNN_SUCC;
    } catch (const std::exception&) {
        c.out_dims.clear();
        return RKNN_ERR_FAIL;
    }
}

void fill_attr(rknn_tensor_attr& a, const std::vector<int>& dims, rknn_tensor_format fmt,
               rknn_tensor_type type, uint32_t elem_size) {
    const uint32_t index = a.index;
    std::memset(&a, 0, sizeof a);
    a.index = index;
    a.n_dims = static_cast<uint32_t>(std::min<size_t>(dims.size(), RKNN_MAX_DIMS));
    uint32_t n = 1;
    for (uint32_t i = 0; i < a.n_dims; ++i) {
        a.dims[i] = static_cast<uint32_t>(dims[i]);
        n *= a.dims[i];
    }
    a.n_elems = n;
    a.size = n * elem_size;
    a.size_with_stride = a.size;
    a.fmt = fmt;
    a.type = type;
    a.qnt_type = RKNN_TENSOR_QNT_NONE;
}

// The outputs of the last run at the type handed out: `narrow` holds them at that type and
// `outputs` the floats they stand for, which is what want_float gives on the board.
void narrow_outputs(CpuContext& c) {
    c.narrow.resize(c.outputs.size());
    for (size_t i = 0; i < c.outputs.size(); ++i) {
        cv::Mat& f = c.outputs[i];
        cv::Mat& n = c.narrow[i];
        if (c.out_type == RKNN_TENSOR_FLOAT16) {
            f.convertTo(n, CV_16F);
            n.convertTo(f, CV_32F);
        } else if (c.out_type == RKNN_TENSOR_INT8 && i < c.out_scale.size()) {
            const float scale = c.out_scale[i];
            const int32_t zp = c.out_zp[i];
            n.create(f.dims, f.size.p, CV_8S);
            float* v = f.ptr<float>();
            auto* q = n.ptr<int8_t>();
            for (size_t k = 0, e = f.total(); k < e; ++k) {
                const long r = std::lround(v[k] / scale) + zp;
                q[k] = static_cast<int8_t>(std::clamp<long>(r, -128, 127));
                v[k] = static_cast<float>(q[k] - zp) * scale;
            }
        }
    }
}

// Scale and zero point of an 8-bit asymmetric affine tensor holding [lo, hi]; the range is
// widened to hold 0, which must map to an integer exactly (zero padding, ReLU's floor).
void affine_params(float lo, float hi, float& scale, int32_t& zp) {
    lo = std::min(lo, 0.0f);
    hi = std::max(hi, 0.0f);
    scale = hi > lo ? (hi - lo) / 255.0f : 1.0f;
    zp = static_cast<int32_t>(std::clamp<long>(-128 - std::lround(lo / scale), -128, 127));
}

}  // namespace

int rknn_init(rknn_context* context, void* model, uint32_t size, uint32_t /*flag*/,
              rknn_init_extend* /*extend*/) {
    if (context == nullptr || model == nullptr || size == 0) return RKNN_ERR_PARAM_INVALID;
    *context = 0;
    auto* c = new CpuContext;
    try {
        c->net = cv::dnn::readNetFromONNX(static_cast<const char*>(model), size);
        if (c->net.empty()) throw std::runtime_error("empty network");
        c->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        c->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        c->output_names = c->net.getUnconnectedOutLayersNames();
        if (c->output_names.empty()) throw std::runtime_error("no outputs");
        std::vector<std::string> declared = declared_outputs(model, size);
        std::vector<std::string> sorted = declared, found = c->output_names;
        std::sort(sorted.begin(), sorted.end());
        std::sort(found.begin(), found.end());
        if (sorted == found) c->output_names = std::move(declared);
    } catch (const std::exception&) {
        delete c;
        return RKNN_ERR_MODEL_INVALID;
    }
    read_declared_input(*c, model, size);
    if (c->in_h > 0) probe_outputs(*c);
    *context = reinterpret_cast<rknn_context>(c);
    return RKNN_SUCC;
}

int rknn_set_core_mask(rknn_context context, rknn_core_mask /*core_mask*/) {
    // There are no NPU cores here; OpenCV uses its own thread pool.
    return context == 0 ? RKNN_ERR_CTX_INVALID : RKNN_SUCC;
}

int rknn_query(rknn_context context, rknn_query_cmd cmd, void* info, uint32_t size) {
    CpuContext* c = as_ctx(context);
    if (c == nullptr) return RKNN_ERR_CTX_INVALID;
    if (info == nullptr) return RKNN_ERR_PARAM_INVALID;
    switch (cmd) {
        case RKNN_QUERY_IN_OUT_NUM: {
            if (size != sizeof(rknn_input_output_num)) return RKNN_ERR_PARAM_INVALID;
            auto* n = static_cast<rknn_input_output_num*>(info);
            n->n_input = 1;
            n->n_output = static_cast<uint32_t>(c->output_names.size());
            return RKNN_SUCC;
        }
        case RKNN_QUERY_INPUT_ATTR: {
            if (size != sizeof(rknn_tensor_attr)) return RKNN_ERR_PARAM_INVALID;
            auto* a = static_cast<rknn_tensor_attr*>(info);
            if (a->index != 0) return RKNN_ERR_PARAM_INVALID;
            fill_attr(*a, {1, c->in_h, c->in_w, 3}, RKNN_TENSOR_NHWC, RKNN_TENSOR_UINT8, 1);
            return RKNN_SUCC;
        }
        case RKNN_QUERY_OUTPUT_ATTR: {
            if (size != sizeof(rknn_tensor_attr)) return RKNN_ERR_PARAM_INVALID;
            auto* a = static_cast<rknn_tensor_attr*>(info);
            if (a->index >= c->out_dims.size()) return RKNN_ERR_PARAM_INVALID;
            std::vector<int> dims = c->out_dims[a->index];
            const uint32_t elem = c->out_type == RKNN_TENSOR_INT8      ? 1
                                  : c->out_type == RKNN_TENSOR_FLOAT16 ? 2
                                                                       : 4;
            fill_attr(*a, dims, RKNN_TENSOR_NCHW, c->out_type, elem);
            std::strncpy(a->name, c->output_names[a->index].c_str(), RKNN_MAX_NAME_LEN - 1);
            a->scale = 1.0f;
            if (c->out_type == RKNN_TENSOR_INT8 && a->index < c->out_scale.size()) {
                a->qnt_type = RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC;
                a->zp = c->out_zp[a->index];
                a->scale = c->out_scale[a->index];
            }
            return RKNN_SUCC;
        }
    }
    return RKNN_ERR_PARAM_INVALID;
}

int rknn_set_input_shapes(rknn_context context, uint32_t n_inputs, rknn_tensor_attr attr[]) {
    CpuContext* c = as_ctx(context);
    if (c == nullptr) return RKNN_ERR_CTX_INVALID;
    if (n_inputs != 1 || attr == nullptr || attr[0].index != 0 || attr[0].n_dims != 4 ||
        attr[0].dims[0] != 1 || attr[0].dims[3] != 3 || attr[0].dims[1] == 0 ||
        attr[0].dims[2] == 0 || attr[0].dims[1] > 8192 || attr[0].dims[2] > 8192)
        return RKNN_ERR_PARAM_INVALID;
    const int old_h = c->in_h, old_w = c->in_w;
    c->in_h = static_cast<int>(attr[0].dims[1]);
    c->in_w = static_cast<int>(attr[0].dims[2]);
    const int ret = probe_outputs(*c);
    if (ret != RKNN_SUCC) {
        c->in_h = old_h;
        c->in_w = old_w;
        if (old_h > 0) probe_outputs(*c);
    }
    return ret;
}

int rknn_inputs_set(rknn_context context, uint32_t n_inputs, rknn_input inputs[]) {
    CpuContext* c = as_ctx(context);
    if (c == nullptr) return RKNN_ERR_CTX_INVALID;
    if (n_inputs != 1 || inputs == nullptr) return RKNN_ERR_PARAM_INVALID;
    const rknn_input& in = inputs[0];
    const size_t plane = static_cast<size_t>(c->in_h) * static_cast<size_t>(c->in_w);
    if (in.index != 0 || in.buf == nullptr || plane == 0 || in.size != plane * 3 ||
        in.type != RKNN_TENSOR_UINT8 || in.fmt != RKNN_TENSOR_NHWC || in.pass_through != 0)
        return RKNN_ERR_INPUT_INVALID;
    const auto* px = static_cast<const uint8_t*>(in.buf);
    float* r = c->blob.ptr<float>();
    float* g = r + plane;
    float* b = g + plane;
    constexpr float k = 1.0f / 255.0f;
    for (size_t i = 0; i < plane; ++i) {
        r[i] = px[3 * i] * k;
        g[i] = px[3 * i + 1] * k;
        b[i] = px[3 * i + 2] * k;
    }
    c->input_ready = true;
    return RKNN_SUCC;
}

int rknn_run(rknn_context context, rknn_run_extend* /*extend*/) {
    CpuContext* c = as_ctx(context);
    if (c == nullptr) return RKNN_ERR_CTX_INVALID;
    if (!c->input_ready) return RKNN_ERR_INPUT_INVALID;
    try {
        c->net.setInput(c->blob);
        c->net.forward(c->outputs, c->output_names);
    } catch (const std::exception&) {
        c->outputs.clear();
        return RKNN_ERR_FAIL;
    }
    narrow_outputs(*c);
    return RKNN_SUCC;
}

int rknn_cpu_set_output_type(rknn_context context, rknn_tensor_type type,
                             const uint8_t* const* frames, uint32_t n_frames) {
    CpuContext* c = as_ctx(context);
    if (c == nullptr) return RKNN_ERR_CTX_INVALID;
    if (type != RKNN_TENSOR_FLOAT32 && type != RKNN_TENSOR_FLOAT16 && type != RKNN_TENSOR_INT8)
        return RKNN_ERR_PARAM_INVALID;
    c->out_scale.clear();
    c->out_zp.clear();
    c->outputs.clear();
    c->out_type = RKNN_TENSOR_FLOAT32;
    if (type != RKNN_TENSOR_INT8) {
        c->out_type = type;
        return RKNN_SUCC;
    }
    if (frames == nullptr || n_frames == 0) return RKNN_ERR_PARAM_INVALID;
    const uint32_t bytes = static_cast<uint32_t>(c->in_h) * static_cast<uint32_t>(c->in_w) * 3;
    std::vector<float> lo, hi;
    for (uint32_t f = 0; f < n_frames; ++f) {
        rknn_input in{};
        in.buf = const_cast<uint8_t*>(frames[f]);
        in.size = bytes;
        in.type = RKNN_TENSOR_UINT8;
        in.fmt = RKNN_TENSOR_NHWC;
        int ret = rknn_inputs_set(context, 1, &in);
        if (ret == RKNN_SUCC) ret = rknn_run(context, nullptr);
        if (ret != RKNN_SUCC) return ret;
        lo.resize(c->outputs.size(), INFINITY);
        hi.resize(c->outputs.size(), -INFINITY);
        for (size_t i = 0; i < c->outputs.size(); ++i) {
            const float* v = c->outputs[i].ptr<float>();
            const auto [mn, mx] = std::minmax_element(v, v + c->outputs[i].total());
            lo[i] = std::min(lo[i], *mn);
            hi[i] = std::max(hi[i], *mx);
        }
    }
    c->out_scale.resize(lo.size());
    c->out_zp.resize(lo.size());
    for (size_t i = 0; i < lo.size(); ++i)
        affine_params(lo[i], hi[i], c->out_scale[i], c->out_zp[i]);
    c->outputs.clear();
    c->input_ready = false;
    c->out_type = RKNN_TENSOR_INT8;
    return RKNN_SUCC;
}

int rknn_outputs_get(rknn_context context, uint32_t n_outputs, rknn_output outputs[],
                     rknn_output_extend* /*extend*/) {
    CpuContext* c = as_ctx(context);
    if (c == nullptr) return RKNN_ERR_CTX_INVALID;
    if (outputs == nullptr || n_outputs == 0) return RKNN_ERR_PARAM_INVALID;
    for (uint32_t i = 0; i < n_outputs; ++i) {
        if (outputs[i].index >= c->outputs.size()) return RKNN_ERR_OUTPUT_INVALID;
    }
    for (uint32_t i = 0; i < n_outputs; ++i) {
        rknn_output& o = outputs[i];
        const bool narrow = o.want_float == 0 && c->out_type != RKNN_TENSOR_FLOAT32;
        const cv::Mat& m = narrow ? c->narrow[o.index] : c->outputs[o.index];
        const size_t bytes = m.total() * m.elemSize();
        if (o.is_prealloc) {
            if (o.buf == nullptr || o.size < bytes) return RKNN_ERR_PARAM_INVALID;
            std::memcpy(o.buf, m.data, bytes);
        } else {
            // Lent out of the context until rknn_outputs_release or the next run.
            o.buf = const_cast<uchar*>(m.data);
        }
        o.size = static_cast<uint32_t>(bytes);
    }
    return RKNN_SUCC;
}

int rknn_outputs_release(rknn_context context, uint32_t n_outputs, rknn_output outputs[]) {
    CpuContext* c = as_ctx(context);
    if (c == nullptr) return RKNN_ERR_CTX_INVALID;
    if (outputs == nullptr) return RKNN_ERR_PARAM_INVALID;
    for (uint32_t i = 0; i < n_outputs; ++i) {
        rknn_output& o = outputs[i];
        if (!o.is_prealloc) o.buf = nullptr;
    }
    return RKNN_SUCC;
}

int rknn_destroy(rknn_context context) {
    CpuContext* c = as_ctx(context);
    if (c == nullptr) return RKNN_ERR_CTX_INVALID;
    delete c;
    return RKNN_SUCC;
}
