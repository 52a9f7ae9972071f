/*
 * Runs the detector against real model files, from loading through to the quality of what it
 * finds. Loading is judged by the detector's state and by what it prints, and a model that does
 * not load must still be callable and return no detections. A small ONNX file built in memory
 * supplies a network that runs but cannot be decoded. Where the vendor runtime is not built in,
 * the rknn calls themselves are checked against OpenCV running the same network. The last test
 * counts hits and false alarms on generated scenes and demands a minimum for each class.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "captured_output.hpp"
#include "detect/nms.hpp"
#include "detect/rknn_yolo.hpp"
#include "scene_gen.hpp"
#include "temp_dir.hpp"

namespace {

const std::string kModel = TG_MODEL_PATH;

TEST(DetectorLoad, FailuresLeaveItUnloadedWithOneErrorLine) {
    TempDir dir;
    write_file(dir.file("text.onnx"), "this is not a model\n");
    write_file(dir.file("empty.onnx"), "");
    struct Case {
        std::string path;
        int classes;
        std::string err;
    };
    // The first two paths cannot be opened as a file, one being absent and the other a directory.
    // The next two open but are no model, so they fail one step later. Those messages are given
    // only up to the return code, since the check compares just the beginning.
    const std::vector<Case> cases = {
        {dir.file("missing.onnx"), 2,
         "Failed to open RKNN model: " + dir.file("missing.onnx") + "\n"},
        {dir.path(), 2, "Failed to open RKNN model: " + dir.path() + "\n"},
        {dir.file("text.onnx"), 2, "Failed to init RKNN (ret="},
        {dir.file("empty.onnx"), 2, "Failed to init RKNN (ret="},
        {kModel, 0, "Unsupported NUM_CLASSES=0"},
        {kModel, 4097, "Unsupported NUM_CLASSES=4097"},
    };
    const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(90, 90, 90));
    for (const auto& c : cases) {
        // Both variables start with the value that would fail the test, so a result that is never
        // written cannot pass for a good one.
        bool loaded = true;
        size_t n = 1;
        Captured cap = capture([&] {
            RKNNYOLO det(c.path, 1, 320, 0.3f, c.classes, false);
            loaded = det.is_loaded();
            n = det(frame).size();
        });
        EXPECT_FALSE(loaded) << c.path;
        EXPECT_EQ(n, 0u) << c.path;
        // rfind with position 0 can match only at the very start, which makes this a test for the
        // prefix.
        EXPECT_EQ(cap.err.rfind(c.err, 0), 0u) << c.path << ": " << cap.err;
        EXPECT_EQ(std::count(cap.err.begin(), cap.err.end(), '\n'), 1) << cap.err;
        EXPECT_EQ(cap.out.find("RKNN model loaded"), std::string::npos) << cap.out;
    }
}

TEST(DetectorLoad, BundledModelReportsItsShapes) {
    bool loaded = false, transposed = false;
    int n_pred = -1;
    Captured cap = capture([&] {
        RKNNYOLO det(kModel, 1, 320, 0.3f, 2, false);
        loaded = det.is_loaded();
        transposed = det.is_transposed();
        n_pred = det.prediction_count();
    });
    ASSERT_TRUE(loaded) << cap.err;
    EXPECT_TRUE(transposed);
    EXPECT_EQ(n_pred, 2100);
    EXPECT_EQ(cap.err, "");
    const std::string expected =
        "IO nums: inputs=1 outputs=1\n"
        "Input attr: fmt=1 type=3 n_dims=4 dims=[1,320,320,3]\n"
        "Input shapes set: [1,320,320,3]\n"
        "Output shape: [1, 6, 2100] transposed=true n_pred=2100\n"
        "RKNN model loaded: " +
        kModel + " imgsz=320 core_mask=1\n";
    // The whole text is compared, so an extra line or a different order of the lines fails as
    // well.
    EXPECT_EQ(cap.out, expected);
}

// A minimal ONNX model written byte by byte (protobuf wire format): a 1x3x32x32
// float input, one element of it sliced out and reshaped to a 1x1 output. It
// loads and runs, and its output is nothing a detector can decode.
std::string tiny_onnx_with_1x1_output() {
    // Writes seven bits per byte, lowest first, with the top bit set on each byte but the last.
    // 300 becomes 0xAC 0x02: 300 & 0x7f is 44, plus 0x80, and then 300 >> 7 is 2.
    const auto varint = [](uint64_t v) {
        std::string out;
        while (v >= 0x80) {
            out += static_cast<char>((v & 0x7f) | 0x80);
            v >>= 7;
        }
        out += static_cast<char>(v);
        return out;
    };
    const auto number = [&](int field, uint64_t v) { return varint(field << 3) + varint(v); };
    // Wire type 2 puts the length in front of the content. It serves for strings and nested
    // messages alike, which is why larger parts are built as strings first and wrapped afterwards.
    const auto bytes = [&](int field, const std::string& b) {
        return varint((field << 3) | 2) + varint(b.size()) + b;
    };
    // A one-dimensional tensor of type 7, INT64. The raw data is the vector's memory as it stands,
    // which matches ONNX only on a little-endian machine.
    const auto int64s = [&](const std::string& name, const std::vector<int64_t>& values) {
        std::string raw(reinterpret_cast<const char*>(values.data()), values.size() * 8);
        return number(1, values.size()) + number(2, 7) + bytes(8, name) + bytes(9, raw);
    };
    // The type is nested: each dimension is its own message inside the shape, the shape stands
    // beside the element type 1 (FLOAT), and both are wrapped as a tensor type.
    const auto tensor_info = [&](const std::string& name, const std::vector<int64_t>& dims) {
        std::string shape;
        for (int64_t d : dims) shape += bytes(1, number(1, static_cast<uint64_t>(d)));
        return bytes(1, name) + bytes(2, bytes(1, number(1, 1) + bytes(2, shape)));
    };
    const auto node = [&](const std::vector<std::string>& in, const std::string& out,
                          const std::string& op) {
        std::string n;
        for (const auto& i : in) n += bytes(1, i);
        return n + bytes(2, out) + bytes(3, op + "_node") + bytes(4, op);
    };
    // From opset 10 on, Slice takes its bounds as inputs and not as attributes, so starts, ends
    // and axes are stored as constant tensors under the names the node refers to. Taking 0 to 1 on
    // all four axes leaves one element, which Reshape turns from 1x1x1x1 into 1x1.
    std::string graph = bytes(1, node({"images", "starts", "ends", "axes"}, "one", "Slice")) +
                        bytes(1, node({"one", "shape"}, "output0", "Reshape")) + bytes(2, "g") +
                        bytes(5, int64s("starts", {0, 0, 0, 0})) +
                        bytes(5, int64s("ends", {1, 1, 1, 1})) +
                        bytes(5, int64s("axes", {0, 1, 2, 3})) +
                        bytes(5, int64s("shape", {1, 1})) +
                        bytes(11, tensor_info("images", {1, 3, 32, 32})) +
                        bytes(12, tensor_info("output0", {1, 1}));
    // IR version 7 and operator set 13 in the default domain, then the graph. Changing the
    // operator set can change how the nodes above are read.
    return number(1, 7) + bytes(8, number(2, 13)) + bytes(7, graph);
}

TEST(DetectorLoad, SettingsThatDoNotFitTheModelAreRefusedByName) {
    // Loading on would detect nothing (another input size) or decode numbers
    // that are not boxes (another class count).
    struct Case {
        int imgsz;
        int classes;
        std::string err;
    };
    // Two classes need a size of 6 in the output, one class 5 and three classes 7, so [1, 6, 2100]
    // fits only the first. TINY stands for a path known only once the temporary directory exists.
    const std::vector<Case> cases = {
        {640, 2, "IMGSZ=640 does not fit the model " + kModel + ": its input is [1,320,320,3]\n"},
        {64, 2, "IMGSZ=64 does not fit the model " + kModel + ": its input is [1,320,320,3]\n"},
        {320, 1,
         "NUM_CLASSES=1 does not fit the model " + kModel +
             ": its output is [1, 6, 2100], and one of its last two sizes must be NUM_CLASSES + "
             "4 = 5\n"},
        {320, 3, "NUM_CLASSES=3 does not fit the model " + kModel},
        {32, 2, "NUM_CLASSES=2 does not fit the model TINY: its output is [1, 1]"},
    };
    TempDir dir;
    const std::string tiny = dir.file("tiny.onnx");
    write_file(tiny, tiny_onnx_with_1x1_output());
    // Taken by copy because the expected message is edited below.
    for (Case c : cases) {
        // The tiny model has a 32x32 input, so IMGSZ=32 passes the size check and the refusal has
        // to come from the output shape.
        const std::string model = c.imgsz == 32 ? tiny : kModel;
        const auto at = c.err.find("TINY");
        if (at != std::string::npos) c.err.replace(at, 4, tiny);
        bool loaded = true;
        std::string reason;
        size_t n = 1;
        Captured cap = capture([&] {
            RKNNYOLO det(model, 1, c.imgsz, 0.3f, c.classes, false);
            loaded = det.is_loaded();
            reason = det.load_error();
            n = det(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(90, 90, 90))).size();
        });
        EXPECT_FALSE(loaded) << c.err;
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(cap.err.rfind(c.err, 0), 0u) << cap.err;
        // The reason kept by the detector has to be the printed line without its line break, with
        // nothing else on standard error.
        EXPECT_EQ(reason + "\n", cap.err);
        EXPECT_EQ(cap.out.find("RKNN model loaded"), std::string::npos);
    }
}

TEST(DetectorRun, AFrameThatCannotBeRunIsAFailureNotAnEmptyBelt) {
    // Each flag starts opposite to what is expected. The good frame goes first because the flag
    // describes the latest call only, and it has to be read before the next frame is run.
    bool empty_belt_failed = true, grey_failed = false, nothing_failed = false;
    capture([&] {
        RKNNYOLO det(kModel, 1, 320, 0.3f, 2, false);
        det(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(90, 90, 90)));
        empty_belt_failed = det.last_call_failed();
        det(cv::Mat(720, 1280, CV_8UC1, cv::Scalar(90)));
        grey_failed = det.last_call_failed();
        det(cv::Mat());
        nothing_failed = det.last_call_failed();
    });
    EXPECT_FALSE(empty_belt_failed);
    EXPECT_TRUE(grey_failed);
    EXPECT_TRUE(nothing_failed);
}

#ifndef TALLYGATE_RKNN_VENDOR
// The rknn functions take the model as bytes in memory and not as a path.
std::vector<char> read_model() {
    std::string s = read_file(kModel);
    return std::vector<char>(s.begin(), s.end());
}

TEST(CpuRuntime, FeedsRgbScaledBy255AndLendsFloatOutput) {
    std::vector<char> model = read_model();
    rknn_context ctx = 0;
    ASSERT_EQ(rknn_init(&ctx, model.data(), static_cast<uint32_t>(model.size()), 0, nullptr), 0);
    ASSERT_NE(ctx, 0u);

    rknn_output out{};
    out.want_float = 1;
    // The calls have to come in order: set the input, run, then get the output. These two go too
    // early on a fresh context and must report an error.
    EXPECT_NE(rknn_outputs_get(ctx, 1, &out, nullptr), 0) << "no output before a run";
    EXPECT_NE(rknn_run(ctx, nullptr), 0) << "no run before an input";
    rknn_input_output_num io{};
    // A result size that does not match the struct is refused, and so is context 0, which stands
    // for none.
    EXPECT_NE(rknn_query(ctx, RKNN_QUERY_IN_OUT_NUM, &io, sizeof(io) + 1), 0);
    EXPECT_NE(rknn_query(0, RKNN_QUERY_IN_OUT_NUM, &io, sizeof(io)), 0);

    cv::Mat rgb;
    std::vector<SceneBox> boxes;
    cv::Mat frame;
    render_training_frame(777, 320, 320, frame, boxes);
    cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
    rknn_input in{};
    in.index = 0;
    in.buf = rgb.data;
    in.size = 320 * 320 * 3;
    in.type = RKNN_TENSOR_UINT8;
    in.fmt = RKNN_TENSOR_NHWC;
    rknn_input wrong = in;
    // One pixel short. The size has to match the input exactly, and the good input set afterwards
    // shows that the refusal did no lasting harm to the context.
    wrong.size -= 3;
    EXPECT_NE(rknn_inputs_set(ctx, 1, &wrong), 0);
    ASSERT_EQ(rknn_inputs_set(ctx, 1, &in), 0);
    ASSERT_EQ(rknn_run(ctx, nullptr), 0);
    ASSERT_EQ(rknn_outputs_get(ctx, 1, &out, nullptr), 0);
    ASSERT_EQ(out.size, 6u * 2100 * sizeof(float));

    // The same network fed the usual way: RGB planes scaled to 0..1.
    cv::dnn::Net net = cv::dnn::readNetFromONNX(model.data(), model.size());
    // blobFromImage leaves the channel order alone by default, so the image already in RGB stays
    // so. Only the scaling by 1/255 and the split into planes are added.
    net.setInput(cv::dnn::blobFromImage(rgb, 1.0 / 255));
    cv::Mat ref = net.forward();
    ASSERT_EQ(ref.total(), 6u * 2100);
    const float* got = static_cast<const float*>(out.buf);
    float worst = 0;
    for (size_t i = 0; i < ref.total(); ++i)
        worst = std::max(worst, std::abs(got[i] - ref.ptr<float>()[i]));
    // The two ways may round differently, so a small difference is allowed. Forgotten scaling or
    // swapped channels would be expected to show far above it.
    EXPECT_LT(worst, 1e-3f);
    EXPECT_EQ(rknn_outputs_release(ctx, 1, &out), 0);
    // The buffer was only lent, so the release takes the pointer back and got must not be read
    // from here on.
    EXPECT_EQ(out.buf, nullptr);
    EXPECT_EQ(rknn_destroy(ctx), 0);
}
#endif

float iou(const cv::Vec4f& a, const SceneBox& b) {
    // Without the clamp to zero, two boxes apart in both directions would multiply two negative
    // lengths into a positive overlap. Boxes (0,0,10,10) and (5,0,15,10) share 50 of a joint area
    // of 150, giving 1/3.
    const float ix = std::max(0.0f, std::min(a[2], b.x2) - std::max(a[0], b.x1));
    const float iy = std::max(0.0f, std::min(a[3], b.y2) - std::max(a[1], b.y1));
    const float inter = ix * iy;
    const float ua = (a[2] - a[0]) * (a[3] - a[1]) + (b.x2 - b.x1) * (b.y2 - b.y1) - inter;
    return ua > 0 ? inter / ua : 0;
}

// Detector + per-class suppression, as the frame loop runs them.
std::vector<Detection> detect_and_suppress(RKNNYOLO& det, const cv::Mat& frame) {
    std::vector<Detection> all = det(frame), kept;
    for (int cls = 0; cls < 2; ++cls) {
        // These pointers refer to elements of all, which must not be changed while a group is in
        // use. What survives is copied into kept before the function returns.
        std::vector<const Detection*> group;
        for (const auto& d : all)
            if (d.class_id == cls) group.push_back(&d);
        if (group.empty()) continue;
        Eigen::MatrixXf b(static_cast<int>(group.size()), 4);
        Eigen::VectorXf s(static_cast<int>(group.size()));
        for (size_t i = 0; i < group.size(); ++i) {
            // Row i of the matrix and entry i of the scores belong to group[i], so the indices
            // returned by nms lead straight back to the detections.
            for (int k = 0; k < 4; ++k) b(static_cast<int>(i), k) = group[i]->box[k];
            s(static_cast<int>(i)) = group[i]->score;
        }
        for (int i : nms(b, s, 0.45f)) kept.push_back(*group[static_cast<size_t>(i)]);
    }
    return kept;
}

TEST(DetectorQuality, FindsChickensAndBoardsInHeldOutFrames) {
    std::unique_ptr<RKNNYOLO> det;
    Captured cap =
        capture([&] { det = std::make_unique<RKNNYOLO>(kModel, 1, 320, 0.3f, 2, false); });
    ASSERT_TRUE(det->is_loaded()) << cap.err;

    // Seeds far from those used for training (1 and 2 times 1000003 plus a few thousand).
    int tp[2] = {0, 0}, fp[2] = {0, 0}, gt_n[2] = {0, 0};
    // 1280x720 is listed twice, so half of the 48 frames have that size and a quarter each of the
    // others.
    const cv::Size sizes[] = {{1280, 720}, {1920, 1080}, {1280, 720}, {960, 540}};
    const int frames = 48;
    for (int f = 0; f < frames; ++f) {
        cv::Mat frame;
        std::vector<SceneBox> gt;
        const cv::Size sz = sizes[f % 4];
        render_training_frame(900000000ULL + static_cast<uint64_t>(f) * 7919, sz.width, sz.height,
                              frame, gt);
        std::vector<Detection> dets = detect_and_suppress(*det, frame);
        // Suppression returns the detections class by class. Sorting by score lets the most
        // confident one claim an object first, and a weaker double then finds it taken.
        std::sort(dets.begin(), dets.end(),
                  [](const Detection& a, const Detection& b) { return a.score > b.score; });
        // Objects mostly inside the frame must be found; a detection of an object mostly
        // outside it is neither right nor wrong.
        std::vector<bool> used(gt.size(), false);
        for (const auto& g : gt)
            if (g.visible >= 0.6f) ++gt_n[g.class_id];
        for (const auto& d : dets) {
            int best = -1;
            // Starting at 0.5 makes this the least overlap that counts as a match, and the
            // comparison below lets exactly 0.5 through.
            float best_iou = 0.5f;
            for (size_t i = 0; i < gt.size(); ++i) {
                if (used[i] || gt[i].class_id != d.class_id) continue;
                const float v = iou(d.box, gt[i]);
                if (v >= best_iou) {
                    best_iou = v;
                    best = static_cast<int>(i);
                }
            }
            if (best >= 0) {
                used[static_cast<size_t>(best)] = true;
                // An object less than 0.6 visible is not in gt_n, so finding it must not raise the
                // hits either, or recall could exceed 1.
                if (gt[static_cast<size_t>(best)].visible >= 0.6f) ++tp[d.class_id];
                continue;
            }
            // A detection without a match is forgiven if it overlaps a mostly hidden object of
            // either class by more than 0.2. Otherwise it is a false alarm, and that includes a
            // second box on an object already claimed.
            bool partial = false;
            for (const auto& g : gt)
                if (g.visible < 0.6f && iou(d.box, g) > 0.2f) partial = true;
            if (!partial) ++fp[d.class_id];
        }
    }
    const char* names[2] = {"ayam", "talenan"};
    for (int c = 0; c < 2; ++c) {
        // Needs enough objects for the ratios to mean something, and also keeps the recall below
        // from dividing by zero.
        ASSERT_GT(gt_n[c], 20) << names[c];
        // With nothing detected for a class the precision is set to 0, so the test fails instead
        // of dividing zero by zero.
        const double precision = tp[c] + fp[c] > 0 ? double(tp[c]) / (tp[c] + fp[c]) : 0;
        const double recall = double(tp[c]) / gt_n[c];
        std::printf("%s: %d objects, %d found, %d false: precision %.3f recall %.3f\n", names[c],
                    gt_n[c], tp[c], fp[c], precision, recall);
        // Stores the figures in the test report, so they can be compared between runs even when
        // the limits hold.
        RecordProperty(std::string(names[c]) + "_precision", std::to_string(precision));
        RecordProperty(std::string(names[c]) + "_recall", std::to_string(recall));
        EXPECT_GE(precision, 0.95) << names[c];
        EXPECT_GE(recall, 0.95) << names[c];
    }
}

}  // namespace
