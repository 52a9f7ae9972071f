/*
 * Loads a YOLO model into the NPU runtime, checks that its shapes, output types and class count
 * can be decoded, and runs frames through it. The constructor works in steps that build on each
 * other: class names from the model bytes, context, input shape, output emulation, output
 * attributes, then the layout, which ends up either in transposed and n_pred or in levels_.
 * Calling the object letterboxes a frame into input_, runs the model, passes the runtime's output
 * buffers to the matching decoder and releases them afterwards. A constructor that stops early
 * leaves loaded false, and calls then return an empty list.
 */
#include "detect/rknn_yolo.hpp"

#include <cstdio>
#include <cstring>
#include <memory>

#include <opencv2/imgcodecs.hpp>

#include "detect/class_names.hpp"
#include "detect/onnx_metadata.hpp"
#include "log/log.hpp"

#ifndef TALLYGATE_RKNN_VENDOR
#include <filesystem>
#include <fstream>

#include "detect/rknn_cpu.hpp"
#endif

namespace {

// Dimensions as text for the log and the refusals: 1, 84, 8400 with the separator ", " gives "1,
// 84, 8400". The second bound keeps the loop inside dims whatever n_dims the runtime reports.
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
    // Written as i + 2 < n_dims because n_dims - 2 would wrap around for an unsigned count below
    // 2.
    for (uint32_t i = 0; i + 2 < a.n_dims && i < RKNN_MAX_DIMS; ++i)
        if (a.dims[i] != 1) return false;
    return true;
}

// Largest step of a single 8-bit output at which class scores (0 to 1) are still told apart:
// 64 steps between 0 and 1.
constexpr float kMaxScoreStep = 1.0f / 64;

// Lets unique_ptr close the file on every way out of the reading block; unique_ptr does not call
// it for a null pointer, so a failed fopen is never passed to fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// The constructor reports failure by returning early, not by throwing, so the object exists either
// way and the destructor releases a context that was already opened. Only the last step sets
// loaded.
RKNNYOLO::RKNNYOLO(const std::string& model_path, int core_mask, int imgsz_, float conf_thresh_,
                   int num_classes_, bool score_sigmoid_, const NpuOutputEmulation& emulate)
    : imgsz(imgsz_),
      conf_thresh(conf_thresh_),
      num_classes(num_classes_),
      score_sigmoid(score_sigmoid_) {
    // The same range the decoders insist on: outside it they return no detections, so the setting
    // is rejected here, where it can be reported.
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
        // Stays -1 when seeking or telling fails, which the range check below then catches
        // together with lengths that do not fit.
        long len = -1;
        if (std::fseek(f.get(), 0, SEEK_END) == 0) len = std::ftell(f.get());
        // A directory opens too but reports a nonsense length; the runtime takes 32-bit sizes.
        if (len < 0 || len > 0x7fffffffL || std::fseek(f.get(), 0, SEEK_SET) != 0) {
            tglog::say_error("Failed to open RKNN model: " + model_path);
            return;
        }
        model.resize(static_cast<size_t>(len));
        // An empty file skips the read and goes on with a null pointer and size 0, which leaves
        // the verdict to rknn_init.
        if (len > 0 && std::fread(model.data(), 1, model.size(), f.get()) != model.size()) {
            tglog::say_error("Failed to open RKNN model: " + model_path);
            return;
        }
    }

    // Exporters leave the class names in the ONNX metadata; a vendor .rknn file is no protobuf
    // message and names none.
    MetadataEntries metadata;
    // Filled when names are present but cannot be parsed. It stays empty for a model without
    // metadata or without names, so that ordinary case logs nothing.
    std::string names_problem;
    if (read_onnx_metadata(model.data(), model.size(), metadata)) {
        if (const std::string* text = metadata_value(metadata, "names")) {
            // Clearing drops whatever was parsed before the problem; a partial list would
            // otherwise be taken for the model's class count further down.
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
        // The destructor takes a nonzero ctx as one it must destroy, so a failed init has to leave
        // 0 behind.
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
        // Only refusals of a model the runtime could open fill load_error_. The failures above are
        // just logged, which is how load_error() tells a misfit from an unreadable file.
        load_error_ = why;
        tglog::say_error(why);
    };
    if (io.n_input < 1 || io.n_output < 1) {
        refuse("The model " + model_path + " has " + std::to_string(io.n_input) + " inputs and " +
               std::to_string(io.n_output) + " outputs; a detector needs one of each");
        return;
    }
    {
        // Filled by the query, then reused as the request for the new shape, so the remaining
        // fields keep what the runtime reported. The native dimensions are saved as text first,
        // because dims is overwritten before a refusal can quote them.
        rknn_tensor_attr in{};
        in.index = 0;
        std::string native = "unknown";
        if (rknn_query(ctx, RKNN_QUERY_INPUT_ATTR, &in, sizeof(in)) == 0) {
            native = "[" + join_dims(in, ",") + "]";
            tglog::say("Input attr: fmt=" + std::to_string(static_cast<int>(in.fmt)) +
                       " type=" + std::to_string(static_cast<int>(in.type)) +
                       " n_dims=" + std::to_string(in.n_dims) + " dims=" + native);
        }
        // NHWC with a batch of one, matching the layout operator() declares for its buffer: imgsz
        // 640 asks for [1,640,640,3].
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
    // This has to come after the input shape, since calibration frames are run at the current
    // input size, and before the output attributes are read, since emulation changes the type,
    // scale and zero point they report.
    if (!emulate_outputs(emulate, model_path)) return;

    // A model that names its classes knows their count better than the settings do.
    const bool named = !class_names_.empty();
    if (named) {
        tglog::say("Model classes: " + describe_classes(class_names_));
        const int named_count = static_cast<int>(class_names_.size());
        if (named_count != num_classes)
            tglog::say("NUM_CLASSES=" + std::to_string(num_classes) +
                       " set aside: the model names " + std::to_string(named_count) + " classes");
        // From here on num_classes is the number the decoders use, so it must be settled before
        // either layout is matched against it. With 80 names and NUM_CLASSES=2, a [1, 84, N]
        // output fits; without the names it would be refused.
        num_classes = named_count;
    }
    outputs_.assign(io.n_output, Output{});
    rknn_tensor_attr out{};
    for (uint32_t i = 0; i < io.n_output; ++i) {
        rknn_tensor_attr a{};
        a.index = i;
        // The layout is read from the last two sizes, so an output with fewer cannot be
        // interpreted. A failed query ends in the same refusal.
        if (rknn_query(ctx, RKNN_QUERY_OUTPUT_ATTR, &a, sizeof(a)) != 0 || a.n_dims < 2) {
            refuse("The model " + model_path + " has an output of fewer than two dimensions");
            return;
        }
        Output& o = outputs_[i];
        // Other types, including 8-bit ones with another quantization, are not marked and are
        // requested as floats in operator().
        o.int8 = a.type == RKNN_TENSOR_INT8 && a.qnt_type == RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC;
        o.scale = a.scale;
        o.zp = a.zp;
        o.n_elems = a.n_elems;
        // Decoding divides the threshold by the scale, so it must be positive; the negated test
        // also catches NaN.
        if (o.int8 && !(a.scale > 0)) {
            refuse("The model " + model_path + " has an 8-bit output without a scale");
            return;
        }
        // Kept for the single-output branch, which needs the dimensions after the loop.
        if (i == 0) out = a;
    }
    if (io.n_output > 1) {
        if (!read_split_head(io.n_output, model_path, named)) return;
    } else {
        // n_pred comes back as 0 when neither of the last two sizes is num_classes + 4. With 80
        // classes, [1, 84, 8400] gives transposed with 8400 predictions, and [1, 8400, 84] gives
        // the same count untransposed.
        const OutputLayout l = output_layout(out.dims, out.n_dims, num_classes);
        transposed = l.transposed;
        n_pred = l.n_pred;
        tglog::say("Output shape: [" + join_dims(out, ", ") + "] transposed=" +
                   (transposed ? "true" : "false") + " n_pred=" + std::to_string(n_pred));
        if (n_pred < 1) {
            const std::string shape = "[" + join_dims(out, ", ") + "]";
            const std::string k = std::to_string(num_classes + 4);
            // Picks the message by cause: an extra dimension above 1 means it is not one detection
            // tensor at all; otherwise the class count is at odds with the shape, and the text
            // blames either the model's names or the setting.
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
        // Boxes (0 to the input size) and scores (0 to 1) in one 8-bit range: one step of
        // the scale is a large part of the score range, so the threshold and the order of
        // suppression would work on a handful of score values, or on none.
        if (outputs_[0].int8 && outputs_[0].scale > kMaxScoreStep) {
            refuse("The model " + model_path + " has one 8-bit output whose step is " +
                   std::to_string(outputs_[0].scale) +
                   ": its class scores (0 to 1) cannot be told apart. Convert the split-head "
                   "export (three outputs per stride), or keep the single output in 16-bit "
                   "floats");
            return;
        }
    }

    // Set last, since operator() relies on it alone to know that outputs_ and the layout are
    // filled in.
    loaded = true;
    tglog::say("RKNN model loaded: " + model_path + " imgsz=" + std::to_string(imgsz) +
               " core_mask=" + std::to_string(core_mask));
}

// Switches the CPU back end to the requested output type, and returns false only after a refusal
// has been recorded in load_error_. For 8 bits it first turns the calibration list into model
// inputs, using the same letterboxing as live frames so that the measured ranges match what
// detection will see.
bool RKNNYOLO::emulate_outputs(const NpuOutputEmulation& emulate, const std::string& model_path) {
    if (emulate.type == NpuOutputEmulation::Float32) return true;
#ifdef TALLYGATE_RKNN_VENDOR
    (void)model_path;
    tglog::say(
        "The outputs' emulation is set aside: the board's runtime takes their types from "
        "the model file");
    return true;
#else
    const auto refuse = [&](const std::string& why) {
        load_error_ = why;
        tglog::say_error(why);
        return false;
    };
    // Owns the pixels that inputs points into, so it has to outlive the call to
    // rknn_cpu_set_output_type.
    std::vector<cv::Mat> frames;
    if (emulate.type == NpuOutputEmulation::Int8) {
        namespace fs = std::filesystem;
        std::ifstream list(emulate.calibration);
        // An empty path is tested by itself so that an unset calibration setting gets the same
        // clear refusal as a missing file.
        if (emulate.calibration.empty() || !list)
            return refuse("The calibration frames' list " + emulate.calibration +
                          " cannot be read");
        const fs::path folder = fs::path(emulate.calibration).parent_path();
        std::string line;
        while (std::getline(list, line)) {
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            // A # marks a comment only in the first column. Leading spaces are not trimmed and
            // count as part of the path.
            if (line.empty() || line[0] == '#') continue;
            // Relative entries are resolved against the list's own folder, not the working
            // directory: "a.jpg" in data/list.txt means data/a.jpg.
            const fs::path path = fs::path(line).is_absolute() ? fs::path(line) : folder / line;
            // IMREAD_COLOR yields three channels even for grey images, which the letterboxing
            // needs. One unreadable frame refuses the whole load, because ranges taken from fewer
            // frames than listed would be misleading.
            const cv::Mat bgr = cv::imread(path.string(), cv::IMREAD_COLOR);
            if (bgr.empty())
                return refuse("The calibration frame " + path.string() + " (listed in " +
                              emulate.calibration + ") cannot be read");
            cv::Vec4f letterbox;
            // A new empty Mat for each frame makes letterbox_frame allocate a separate buffer;
            // passing the same Mat again would overwrite the previous frame's pixels.
            frames.emplace_back();
            letterbox_frame(bgr, imgsz, frames.back(), letterbox);
        }
        if (frames.empty())
            return refuse("The calibration frames' list " + emulate.calibration +
                          " names no frame");
    }
    std::vector<const uint8_t*> inputs;
    // Each buffer was allocated whole by letterbox_frame, so its rows are contiguous and a bare
    // pointer describes the complete input.
    for (const cv::Mat& f : frames) inputs.push_back(f.data);
    const rknn_tensor_type type =
        emulate.type == NpuOutputEmulation::Int8 ? RKNN_TENSOR_INT8 : RKNN_TENSOR_FLOAT16;
    // For 16-bit floats the list is empty and the count 0, as only the 8-bit type needs frames.
    const int ret =
        rknn_cpu_set_output_type(ctx, type, inputs.data(), static_cast<uint32_t>(inputs.size()));
    if (ret != 0)
        return refuse("The model " + model_path +
                      " failed on its calibration frames (ret=" + std::to_string(ret) + ")");
    tglog::say(std::string("Outputs handed out as the NPU's: ") +
               (type == RKNN_TENSOR_INT8 ? "8-bit, ranges from " + std::to_string(frames.size()) +
                                               " frames of " + emulate.calibration
                                         : "16-bit floats"));
    return true;
#endif
}

// Groups the outputs in threes, checks that each group describes one grid, and appends it to
// levels_. A filled levels_ is also what makes is_split() true and sends operator() to
// decode_split, hence the clearing on refusal: strides accepted before a bad one must not remain.
bool RKNNYOLO::read_split_head(uint32_t n_output, const std::string& model_path, bool named) {
    const auto refuse = [&](const std::string& why) {
        load_error_ = why;
        tglog::say_error(why);
        levels_.clear();
        return false;
    };
    // Nine outputs make three strides; two or four cannot be grouped.
    if (n_output % 3 != 0)
        return refuse("The model " + model_path + " has " + std::to_string(n_output) +
                      " outputs: expected one detection tensor, or three per stride (box "
                      "distribution, class scores, score sum)");
    std::string shapes;
    for (uint32_t i = 0; i < n_output; i += 3) {
        rknn_tensor_attr a[3]{};
        for (uint32_t j = 0; j < 3; ++j) {
            a[j].index = i + j;
            rknn_query(ctx, RKNN_QUERY_OUTPUT_ATTR, &a[j], sizeof(a[j]));
        }
        // Channels, height and width of [1, C, H, W], or of [1, H, W, C] when NHWC.
        const auto chw = [](const rknn_tensor_attr& t, int k) {
            // The -1 for a tensor that is not four-dimensional with a batch of one fails the
            // checks below, so no separate error path is needed.
            if (t.n_dims != 4 || t.dims[0] != 1) return -1;
            const int order_nchw[3] = {1, 2, 3}, order_nhwc[3] = {3, 1, 2};
            const int d = (t.fmt == RKNN_TENSOR_NHWC ? order_nhwc : order_nchw)[k];
            return static_cast<int>(t.dims[d]);
        };
        Level l;
        l.box = i;
        l.cls = i + 1;
        l.sum = i + 2;
        l.h = chw(a[0], 1);
        l.w = chw(a[0], 2);
        l.nhwc = a[0].fmt == RKNN_TENSOR_NHWC;
        const int box_ch = chw(a[0], 0), cls_ch = chw(a[1], 0), sum_ch = chw(a[2], 0);
        // The box channels hold four sides of equal length: 64 channels give 16 bins per side. An
        // odd count is rejected below before bins is used.
        l.bins = box_ch / 4;
        std::string triple;
        for (uint32_t j = 0; j < 3; ++j)
            triple += (j == 0 ? "[" : ", [") + join_dims(a[j], ", ") + "]";
        shapes += (shapes.empty() ? "" : ", ") + triple;
        bool same_grid = true;
        // Scores and sum must share the box output's grid and channel order, because Level stores
        // just one height, width and nhwc flag for the three of them.
        for (uint32_t j = 1; j < 3; ++j)
            same_grid = same_grid && chw(a[j], 1) == l.h && chw(a[j], 2) == l.w &&
                        (a[j].fmt == RKNN_TENSOR_NHWC) == l.nhwc;
        // The tests for h and w below 1 must stay ahead of the remainders, which would otherwise
        // divide by zero. Equal quotients are required because decoding uses one stride for both
        // axes: at IMGSZ 640 an 80 x 80 grid has stride 8, while 80 x 40 is refused.
        if (l.h < 1 || l.w < 1 || box_ch < 4 || box_ch % 4 != 0 || sum_ch != 1 || !same_grid ||
            imgsz % l.h != 0 || imgsz % l.w != 0 || imgsz / l.h != imgsz / l.w)
            return refuse("The model " + model_path + " has " + std::to_string(n_output) +
                          " outputs, but outputs " + std::to_string(i) + " to " +
                          std::to_string(i + 2) +
                          " are not one stride's box distribution [1, 4 x bins, H, W], class "
                          "scores [1, classes, H, W] and score sum [1, 1, H, W] at IMGSZ=" +
                          std::to_string(imgsz) + ": " + triple);
        // Tested after the grid, so that a mismatch here can only be the class count and the
        // message can name its source.
        if (cls_ch != num_classes)
            return refuse((named ? "The model " + model_path + " names " +
                                       std::to_string(num_classes) + " classes"
                                 : "NUM_CLASSES=" + std::to_string(num_classes) +
                                       " does not fit the model " + model_path) +
                          ", but its class scores have " + std::to_string(cls_ch) +
                          " channels (output " + std::to_string(i + 1) + ")");
        levels_.push_back(l);
    }
    tglog::say("Output layout: split head, " + std::to_string(levels_.size()) +
               " strides: " + shapes);
    return true;
}

RKNNYOLO::~RKNNYOLO() {
    // The context is also released after a load that stopped half way.
    if (ctx != 0) rknn_destroy(ctx);
}

// The returned Mat shares its pixels with input_, so the next call overwrites them; clone it to
// keep them.
cv::Mat RKNNYOLO::preprocess(const cv::Mat& frame, cv::Vec4f& letterbox) {
    letterbox_frame(frame, imgsz, input_, letterbox);
    return input_;
}

// Runs one frame from letterboxing to decoding. Each early return leaves last_failed_ true, which
// is how a caller tells a failed run from a frame without detections.
std::vector<Detection> RKNNYOLO::operator()(const cv::Mat& frame) {
    last_failed_ = true;  // until the frame has gone through
    // The letterboxing writes into an 8-bit three-channel canvas, so other pixel types are turned
    // away here and count as a failed call.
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
    const uint32_t n_out = static_cast<uint32_t>(outputs_.size());
    std::vector<rknn_output> out(n_out);
    for (uint32_t i = 0; i < n_out; ++i) {
        out[i].index = i;
        // 8-bit outputs are fetched raw so that the score test can run without converting the
        // whole tensor; the rest arrive as 32-bit floats.
        out[i].want_float = outputs_[i].int8 ? 0 : 1;
    }
    if (rknn_outputs_get(ctx, n_out, out.data(), nullptr) != 0) return {};
    // Never read past what the runtime delivered.
    for (uint32_t i = 0; i < n_out; ++i) {
        // Bytes expected at the fetched element size, computed in 64 bits because n_elems * 4 may
        // exceed 32: 84 x 8400 elements need 2,822,400 bytes as floats and 705,600 in 8 bits.
        const uint64_t need = uint64_t{outputs_[i].n_elems} * (outputs_[i].int8 ? 1 : 4);
        if (out[i].buf == nullptr || out[i].size < need) {
            rknn_outputs_release(ctx, n_out, out.data());
            return {};
        }
    }
    // The run itself has succeeded by now, so an empty list from here on means nothing was found.
    last_failed_ = false;

    DecodeParams p;
    p.num_classes = num_classes;
    p.conf_thresh = conf_thresh;
    p.score_sigmoid = score_sigmoid;
    p.frame_w = frame.cols;
    p.frame_h = frame.rows;
    std::vector<Detection> dets;
    // A view borrows the runtime's buffer and adds the type, scale and zero point read at load
    // time. It is valid only until rknn_outputs_release.
    const auto view = [&](uint32_t i) {
        TensorView v;
        v.data = out[i].buf;
        v.int8 = outputs_[i].int8;
        v.scale = outputs_[i].scale;
        v.zp = outputs_[i].zp;
        return v;
    };
    if (!levels_.empty()) {
        std::vector<SplitLevel> levels;
        for (const Level& l : levels_) {
            SplitLevel s;
            s.box = view(l.box);
            s.cls = view(l.cls);
            s.sum = view(l.sum);
            s.h = l.h;
            s.w = l.w;
            s.bins = l.bins;
            s.nhwc = l.nhwc;
            // Input pixels per grid cell, 640 / 80 = 8. Width alone is enough, since loading
            // checked that the height gives the same value.
            s.stride = static_cast<float>(imgsz) / static_cast<float>(l.w);
            levels.push_back(s);
        }
        dets = decode_split(levels, letterbox, p);
    } else {
        OutputLayout layout;
        layout.transposed = transposed;
        layout.n_pred = n_pred;
        // The two decoders measure the buffer differently: this one takes a count of elements,
        // decode_output a size in bytes.
        if (outputs_[0].int8)
            dets = decode_output_q8(static_cast<const int8_t*>(out[0].buf), outputs_[0].n_elems,
                                    outputs_[0].scale, outputs_[0].zp, layout, letterbox, p);
        else
            dets = decode_output(static_cast<const float*>(out[0].buf), out[0].size, layout,
                                 letterbox, p);
    }
    // Must follow the decoding, which reads straight from these buffers. The detections hold their
    // own values and stay valid.
    rknn_outputs_release(ctx, n_out, out.data());
    return dets;
}
