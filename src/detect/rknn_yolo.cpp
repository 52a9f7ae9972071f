#include "detect/rknn_yolo.hpp"

#include <cstdio>
#include <cstring>
#include <memory>

#include "detect/class_names.hpp"
#include "detect/onnx_metadata.hpp"
#include "log/log.hpp"

namespace {

std::string join_dims(const rknn_tensor_attr& a, const char* sep) {
    std::string s;
    for (uint32_t i = 0; i < a.n_dims && i < RKNN_MAX_DIMS; ++i) {
        if (i > 0) s += sep;
        s += std::to_string(a.dims[i]);
    }
    return s;
}

// One image in, one tensor out: every dimension before the last two is 1.
bool leading_ones(const rknn_tensor_attr& a) {
    for (uint32_t i = 0; i + 2 < a.n_dims && i < RKNN_MAX_DIMS; ++i)
        if (a.dims[i] != 1) return false;
    return true;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

RKNNYOLO::RKNNYOLO(const std::string& model_path, int core_mask, int imgsz_, float conf_thresh_,
                   int num_classes_, bool score_sigmoid_)
    : imgsz(imgsz_),
      conf_thresh(conf_thresh_),
      num_classes(num_classes_),
      score_sigmoid(score_sigmoid_) {
    if (num_classes < 1 || num_classes > kMaxClasses) {
        tglog::say_error("Unsupported NUM_CLASSES=" + std::to_string(num_classes) +
                         " (supported: 1.." + std::to_string(kMaxClasses) + ")");
        return;
    }
    if (imgsz < 1) {
        tglog::say_error("Unsupported IMGSZ=" + std::to_string(imgsz));
        return;
    }

    std::vector<char> model;
    {
        std::unique_ptr<std::FILE, FileCloser> f(std::fopen(model_path.c_str(), "rb"));
        if (!f) {
            tglog::say_error("Failed to open RKNN model: " + model_path);
            return;
        }
        long len = -1;
        if (std::fseek(f.get(), 0, SEEK_END) == 0) len = std::ftell(f.get());
        // A directory opens too but reports a nonsense length; the runtime takes 32-bit sizes.
        if (len < 0 || len > 0x7fffffffL || std::fseek(f.get(), 0, SEEK_SET) != 0) {
            tglog::say_error("Failed to open RKNN model: " + model_path);
            return;
        }
        model.resize(static_cast<size_t>(len));
        if (len > 0 && std::fread(model.data(), 1, model.size(), f.get()) != model.size()) {
            tglog::say_error("Failed to open RKNN model: " + model_path);
            return;
        }
    }

    // Exporters leave the class names in the ONNX metadata; a vendor .rknn file is no protobuf
    // message and names none.
    MetadataEntries metadata;
    std::string names_problem;
    if (read_onnx_metadata(model.data(), model.size(), metadata)) {
        if (const std::string* text = metadata_value(metadata, "names")) {
            if (!parse_class_names(*text, class_names_, names_problem)) class_names_.clear();
        }
    }
    if (!names_problem.empty()) {
        // Not fatal: the model is then taken like one without names, whose classes the
        // settings give; a class chosen by name is refused later for want of names.
        tglog::say_error(
            "The class names of the model " + model_path + " are unreadable (" + names_problem +
            "); its classes are taken from NUM_CLASSES=" + std::to_string(num_classes));
    }

    int ret = rknn_init(&ctx, model.empty() ? nullptr : model.data(),
                        static_cast<uint32_t>(model.size()), 0, nullptr);
    if (ret != 0) {
        tglog::say_error("Failed to init RKNN (ret=" + std::to_string(ret) + ")");
        ctx = 0;
        return;
    }
    rknn_set_core_mask(ctx, static_cast<rknn_core_mask>(core_mask));

    rknn_input_output_num io{};
    if (rknn_query(ctx, RKNN_QUERY_IN_OUT_NUM, &io, sizeof(io)) != 0) {
        tglog::say_error("Failed to query RKNN IO");
        return;
    }
    tglog::say("IO nums: inputs=" + std::to_string(io.n_input) +
               " outputs=" + std::to_string(io.n_output));

    // A model that does not fit the settings would run and detect nothing, or
    // decode numbers that are not boxes: refuse it, naming the setting.
    const auto refuse = [&](const std::string& why) {
        load_error_ = why;
        tglog::say_error(why);
    };
    if (io.n_input < 1 || io.n_output < 1) {
        refuse("The model " + model_path + " has " + std::to_string(io.n_input) + " inputs and " +
               std::to_string(io.n_output) + " outputs; a detector needs one of each");
        return;
    }
    {
        rknn_tensor_attr in{};
        in.index = 0;
        std::string native = "unknown";
        if (rknn_query(ctx, RKNN_QUERY_INPUT_ATTR, &in, sizeof(in)) == 0) {
            native = "[" + join_dims(in, ",") + "]";
            tglog::say("Input attr: fmt=" + std::to_string(static_cast<int>(in.fmt)) +
                       " type=" + std::to_string(static_cast<int>(in.type)) +
                       " n_dims=" + std::to_string(in.n_dims) + " dims=" + native);
        }
        in.n_dims = 4;
        in.dims[0] = 1;
        in.dims[1] = static_cast<uint32_t>(imgsz);
        in.dims[2] = static_cast<uint32_t>(imgsz);
        in.dims[3] = 3;
        ret = rknn_set_input_shapes(ctx, io.n_input, &in);
        if (ret != 0) {
            refuse("IMGSZ=" + std::to_string(imgsz) + " does not fit the model " + model_path +
                   ": its input is " + native);
            return;
        }
        tglog::say("Input shapes set: [1," + std::to_string(imgsz) + "," + std::to_string(imgsz) +
                   ",3]");
    }
    {
        rknn_tensor_attr out{};
        out.index = 0;
        if (rknn_query(ctx, RKNN_QUERY_OUTPUT_ATTR, &out, sizeof(out)) != 0 || out.n_dims < 2) {
            refuse("The model " + model_path + " has an output of fewer than two dimensions");
            return;
        }
        // A model that names its classes knows their count better than the settings do.
        const bool named = !class_names_.empty();
        if (named) {
            tglog::say("Model classes: " + describe_classes(class_names_));
            const int named_count = static_cast<int>(class_names_.size());
            if (named_count != num_classes)
                tglog::say("NUM_CLASSES=" + std::to_string(num_classes) +
                           " set aside: the model names " + std::to_string(named_count) +
                           " classes");
            num_classes = named_count;
        }
        const OutputLayout l = output_layout(out.dims, out.n_dims, num_classes);
        transposed = l.transposed;
        n_pred = l.n_pred;
        tglog::say("Output shape: [" + join_dims(out, ", ") + "] transposed=" +
                   (transposed ? "true" : "false") + " n_pred=" + std::to_string(n_pred));
        if (n_pred < 1) {
            const std::string shape = "[" + join_dims(out, ", ") + "]";
            const std::string k = std::to_string(num_classes + 4);
            if (!leading_ones(out)) {
                refuse("The model " + model_path + " has the output " + shape +
                       ", not one detection tensor: expected [1, " + k + ", N] or [1, N, " + k +
                       "] (4 box values and " + std::to_string(num_classes) +
                       " class scores per prediction)");
            } else if (named) {
                refuse("The model " + model_path + " names " + std::to_string(num_classes) +
                       " classes, but its output is " + shape +
                       ": one of its last two sizes must be 4 + " + std::to_string(num_classes) +
                       " = " + k + " ([1, " + k + ", N] or [1, N, " + k + "])");
            } else {
                refuse("NUM_CLASSES=" + std::to_string(num_classes) + " does not fit the model " +
                       model_path + ": its output is " + shape +
                       ", and one of its last two sizes must be NUM_CLASSES + 4 = " + k);
            }
            return;
        }
    }

    loaded = true;
    tglog::say("RKNN model loaded: " + model_path + " imgsz=" + std::to_string(imgsz) +
               " core_mask=" + std::to_string(core_mask));
}

RKNNYOLO::~RKNNYOLO() {
    // The context is also released after a load that stopped half way.
    if (ctx != 0) rknn_destroy(ctx);
}

cv::Mat RKNNYOLO::preprocess(const cv::Mat& frame, cv::Vec4f& letterbox) {
    letterbox_frame(frame, imgsz, input_, letterbox);
    return input_;
}

std::vector<Detection> RKNNYOLO::operator()(const cv::Mat& frame) {
    last_failed_ = true;  // until the frame has gone through
    if (!loaded || frame.empty() || frame.type() != CV_8UC3) return {};
    cv::Vec4f letterbox;
    preprocess(frame, letterbox);

    rknn_input in{};
    in.index = 0;
    in.buf = input_.data;
    in.size = static_cast<uint32_t>(imgsz) * static_cast<uint32_t>(imgsz) * 3;
    in.pass_through = 0;
    in.type = RKNN_TENSOR_UINT8;
    in.fmt = RKNN_TENSOR_NHWC;
    if (rknn_inputs_set(ctx, 1, &in) != 0) return {};
    if (rknn_run(ctx, nullptr) != 0) return {};
    rknn_output out{};
    out.want_float = 1;
    out.index = 0;
    if (rknn_outputs_get(ctx, 1, &out, nullptr) != 0) return {};
    last_failed_ = false;

    DecodeParams p;
    p.num_classes = num_classes;
    p.conf_thresh = conf_thresh;
    p.score_sigmoid = score_sigmoid;
    p.frame_w = frame.cols;
    p.frame_h = frame.rows;
    OutputLayout layout;
    layout.transposed = transposed;
    layout.n_pred = n_pred;
    std::vector<Detection> dets =
        decode_output(static_cast<const float*>(out.buf), out.size, layout, letterbox, p);
    rknn_outputs_release(ctx, 1, &out);
    return dets;
}
