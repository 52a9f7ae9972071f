// The detector on the outputs the board's NPU hands out: the vendor's split head, and outputs
// in 8 bits or 16-bit floats as the CPU back end emulates them. The models are written at
// build time by make_yolo_test_models.py with known outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "captured_output.hpp"
#include "detect/rknn_cpu.hpp"
#include "detect/rknn_yolo.hpp"
#include "temp_dir.hpp"

namespace {

const std::string kModels = TG_YOLO_TEST_MODELS;

std::string test_model(const std::string& name) {
    return kModels + "/" + name + ".onnx";
}

struct Cell {
    float stride;
    int row, col;
    int dist[4];  // left, top, right, bottom in strides
    int class_id;
    float score;
};

// The three scored cells of the split models, in decode order; the same as split_cells in
// make_yolo_test_models.py (whose fourth cell, the decoy, must never be found).
std::vector<Cell> split_cells(int nc) {
    return {{8, 10, 12, {2, 3, 4, 1}, 0, 0.9f},
            {16, 5, 15, {3, 2, 3, 5}, nc - 1, 0.75f},
            {32, 7, 2, {1, 1, 6, 2}, nc / 2, 0.6f}};
}

// The known boxes in a frame the size of the input (no letterbox border), within `tol`
// pixels and `score_tol` of the scores.
void expect_split_cells(const std::vector<Detection>& dets, int nc, float score_tol,
                        const std::string& tag) {
    const std::vector<Cell> want = split_cells(nc);
    ASSERT_EQ(dets.size(), want.size()) << tag;
    for (size_t i = 0; i < want.size(); ++i) {
        const Cell& c = want[i];
        const float cx = static_cast<float>(c.col) + 0.5f, cy = static_cast<float>(c.row) + 0.5f;
        EXPECT_NEAR(dets[i].box[0], (cx - static_cast<float>(c.dist[0])) * c.stride, 1e-3) << tag;
        EXPECT_NEAR(dets[i].box[1], (cy - static_cast<float>(c.dist[1])) * c.stride, 1e-3) << tag;
        EXPECT_NEAR(dets[i].box[2], (cx + static_cast<float>(c.dist[2])) * c.stride, 1e-3) << tag;
        EXPECT_NEAR(dets[i].box[3], (cy + static_cast<float>(c.dist[3])) * c.stride, 1e-3) << tag;
        EXPECT_EQ(dets[i].class_id, c.class_id) << tag;
        EXPECT_NEAR(dets[i].score, c.score, score_tol) << tag;
    }
}

// A list of two calibration frames; the test models' outputs do not depend on the pixels.
std::string calibration_list(const TempDir& dir) {
    cv::imwrite(dir.file("a.png"), cv::Mat(180, 320, CV_8UC3, cv::Scalar(20, 90, 160)));
    cv::imwrite(dir.file("b.png"), cv::Mat(320, 320, CV_8UC3, cv::Scalar(200, 10, 60)));
    write_file(dir.file("dataset.txt"), "# frames of line 1\na.png\n" + dir.file("b.png") + "\n");
    return dir.file("dataset.txt");
}

const cv::Mat kFrame(320, 320, CV_8UC3, cv::Scalar(90, 90, 90));

}  // namespace

// Float outputs: the decoy's class score is above the threshold, its score sum is not.
TEST(SplitHead, DecodesTheKnownCellsAndSkipsCellsWhoseScoreSumIsLow) {
    for (int nc : {2, 3}) {
        const std::string name = "yolo_split_320_" + std::to_string(nc) + "_named";
        std::vector<Detection> dets;
        bool split = false;
        const Captured cap = capture([&] {
            RKNNYOLO det(test_model(name), 1, 320, 0.3f, 2, false);
            ASSERT_TRUE(det.is_loaded()) << det.load_error();
            split = det.is_split();
            EXPECT_EQ(det.class_count(), nc);
            dets = det(kFrame);
        });
        EXPECT_TRUE(split) << name;
        EXPECT_NE(cap.out.find("Output layout: split head, 3 strides: [1, 64, 40, 40], [1, " +
                               std::to_string(nc) + ", 40, 40], [1, 1, 40, 40]"),
                  std::string::npos)
            << cap.out;
        expect_split_cells(dets, nc, 1e-6f, name);
    }
}

// 8 bits per output, one scale each: the box distribution's range is its own, so the boxes
// come out whole, and the class scores keep their resolution.
TEST(QuantizedOutputs, SplitHeadInEightBitsFindsTheSameBoxes) {
    TempDir dir;
    NpuOutputEmulation emulate;
    emulate.type = NpuOutputEmulation::Int8;
    emulate.calibration = calibration_list(dir);
    std::vector<Detection> dets;
    const Captured cap = capture([&] {
        RKNNYOLO det(test_model("yolo_split_320_2_named"), 1, 320, 0.3f, 2, false, emulate);
        ASSERT_TRUE(det.is_loaded()) << det.load_error();
        dets = det(kFrame);
    });
    EXPECT_NE(cap.out.find("Outputs handed out as the NPU's: 8-bit, ranges from 2 frames of " +
                           emulate.calibration),
              std::string::npos)
        << cap.out;
    // Half a step of the class scores' range, 0 to 0.9.
    expect_split_cells(dets, 2, 0.9f / 255 / 2 + 1e-6f, "int8");
}

// What the runtime hands out: the attributes' type, qnt_type, zero point and scale, the
// 8-bit buffer for want_float 0 and the floats it stands for for 1; and 16-bit floats.
TEST(QuantizedOutputs, RuntimeHandsOutAffineBytesOrTheFloatsTheyStandFor) {
    const std::string path = test_model("yolo_split_320_2_named");
    const std::string bytes = read_file(path);
    rknn_context ctx = 0;
    ASSERT_EQ(rknn_init(&ctx, const_cast<char*>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                        0, nullptr),
              RKNN_SUCC);
    cv::Mat frame(320, 320, CV_8UC3, cv::Scalar(1, 2, 3));
    const uint8_t* frames[] = {frame.data};
    const auto run = [&] {
        rknn_input in{};
        in.buf = frame.data;
        in.size = 320 * 320 * 3;
        in.type = RKNN_TENSOR_UINT8;
        in.fmt = RKNN_TENSOR_NHWC;
        ASSERT_EQ(rknn_inputs_set(ctx, 1, &in), RKNN_SUCC);
        ASSERT_EQ(rknn_run(ctx, nullptr), RKNN_SUCC);
    };
    // Output 0 is box8, [1, 64, 40, 40], -20 to 0; output 1 is cls8, [1, 2, 40, 40], 0.05 to
    // 0.9, widened to hold 0. Cell (10, 12) of cls8 holds 0.9 in class 0 and 0.05 in class 1.
    struct Want {
        uint32_t index;
        float lo, hi;
        size_t at;
        float value;
    };
    const std::vector<Want> wants = {{0, -20.0f, 0.0f, 2 * 1600 + 10 * 40 + 12, 0.0f},
                                     {0, -20.0f, 0.0f, 3 * 1600 + 10 * 40 + 12, -20.0f},
                                     {1, 0.0f, 0.9f, 10 * 40 + 12, 0.9f},
                                     {1, 0.0f, 0.9f, 1600 + 10 * 40 + 12, 0.05f}};
    ASSERT_EQ(rknn_cpu_set_output_type(ctx, RKNN_TENSOR_INT8, frames, 1), RKNN_SUCC);
    run();
    for (const Want& w : wants) {
        rknn_tensor_attr a{};
        a.index = w.index;
        ASSERT_EQ(rknn_query(ctx, RKNN_QUERY_OUTPUT_ATTR, &a, sizeof a), RKNN_SUCC);
        EXPECT_EQ(a.type, RKNN_TENSOR_INT8);
        EXPECT_EQ(a.qnt_type, RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC);
        EXPECT_EQ(a.size, a.n_elems);
        const float scale = (w.hi - w.lo) / 255;
        EXPECT_FLOAT_EQ(a.scale, scale);
        EXPECT_EQ(a.zp, static_cast<int32_t>(std::lround(-128 - w.lo / scale)));
        rknn_output out[2]{};
        out[0].index = w.index;
        out[0].want_float = 0;
        out[1].index = w.index;
        out[1].want_float = 1;
        ASSERT_EQ(rknn_outputs_get(ctx, 2, out, nullptr), RKNN_SUCC);
        EXPECT_EQ(out[0].size, a.n_elems);
        EXPECT_EQ(out[1].size, a.n_elems * 4);
        const int q = static_cast<const int8_t*>(out[0].buf)[w.at];
        EXPECT_EQ(q, std::clamp<long>(std::lround(w.value / scale) + a.zp, -128, 127));
        EXPECT_FLOAT_EQ(static_cast<const float*>(out[1].buf)[w.at],
                        static_cast<float>(q - a.zp) * scale);
        EXPECT_NEAR(static_cast<const float*>(out[1].buf)[w.at], w.value, scale / 2 + 1e-6f);
        rknn_outputs_release(ctx, 2, out);
    }
    ASSERT_EQ(rknn_cpu_set_output_type(ctx, RKNN_TENSOR_FLOAT16, nullptr, 0), RKNN_SUCC);
    run();
    rknn_tensor_attr a{};
    a.index = 1;
    ASSERT_EQ(rknn_query(ctx, RKNN_QUERY_OUTPUT_ATTR, &a, sizeof a), RKNN_SUCC);
    EXPECT_EQ(a.type, RKNN_TENSOR_FLOAT16);
    EXPECT_EQ(a.qnt_type, RKNN_TENSOR_QNT_NONE);
    EXPECT_EQ(a.size, a.n_elems * 2);
    rknn_output out{};
    out.index = 1;
    out.want_float = 1;
    ASSERT_EQ(rknn_outputs_get(ctx, 1, &out, nullptr), RKNN_SUCC);
    // 0.05 is no 16-bit float: it comes out as the nearest one.
    EXPECT_EQ(static_cast<const float*>(out.buf)[1600 + 10 * 40 + 12], 0.0499877930f);
    rknn_outputs_release(ctx, 1, &out);
    // Asked for 8 bits without frames to take the ranges from.
    EXPECT_EQ(rknn_cpu_set_output_type(ctx, RKNN_TENSOR_INT8, nullptr, 0), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_destroy(ctx), RKNN_SUCC);
}

// One 8-bit output for boxes (0 to 320) and scores (0 to 1) steps by about 1.25: every score
// would read 0 or 1.25. The model is refused rather than run counting nothing; in 16-bit floats
// the same output decodes.
TEST(QuantizedOutputs, OneEightBitOutputIsRefusedAndSixteenBitFloatsDecode) {
    TempDir dir;
    NpuOutputEmulation emulate;
    emulate.type = NpuOutputEmulation::Int8;
    emulate.calibration = calibration_list(dir);
    const std::string name = test_model("yolo_attr_320_2_named");
    std::string error;
    capture([&] {
        RKNNYOLO det(name, 1, 320, 0.3f, 2, false, emulate);
        EXPECT_FALSE(det.is_loaded());
        EXPECT_TRUE(det(kFrame).empty());
        error = det.load_error();
    });
    EXPECT_EQ(error.rfind("The model " + name + " has one 8-bit output whose step is 1.", 0), 0u)
        << error;
    EXPECT_NE(error.find("Convert the split-head export"), std::string::npos) << error;

    emulate.type = NpuOutputEmulation::Float16;
    std::vector<Detection> dets;
    capture([&] {
        RKNNYOLO det(name, 1, 320, 0.3f, 2, false, emulate);
        ASSERT_TRUE(det.is_loaded()) << det.load_error();
        dets = det(kFrame);
    });
    // The known predictions of yolo_models_test.cpp, at 16-bit precision.
    ASSERT_EQ(dets.size(), 3u);
    const float scores[3] = {0.9f, 0.75f, 0.6f};
    for (size_t i = 0; i < 3; ++i) {
        const float k = static_cast<float>(i);
        const float cx = 320 * (0.2f + 0.3f * k), w = 320 * (0.05f + 0.05f * k);
        EXPECT_NEAR(dets[i].box[0], cx - w / 2, 0.25f);
        EXPECT_NEAR(dets[i].box[2], cx + w / 2, 0.25f);
        EXPECT_NEAR(dets[i].score, scores[i], 1e-3f);
    }
}

TEST(QuantizedOutputs, CalibrationListsThatCannotBeUsedAreRefused) {
    TempDir dir;
    write_file(dir.file("empty.txt"), "# nothing yet\n\n");
    write_file(dir.file("missing.txt"), "gone.png\n");
    struct Case {
        std::string list, error;
    };
    const std::vector<Case> cases = {
        {dir.file("none.txt"),
         "The calibration frames' list " + dir.file("none.txt") + " cannot be read"},
        {"", "The calibration frames' list  cannot be read"},
        {dir.file("empty.txt"),
         "The calibration frames' list " + dir.file("empty.txt") + " names no frame"},
        {dir.file("missing.txt"), "The calibration frame " + dir.file("gone.png") + " (listed in " +
                                      dir.file("missing.txt") + ") cannot be read"},
    };
    for (const Case& c : cases) {
        NpuOutputEmulation emulate;
        emulate.type = NpuOutputEmulation::Int8;
        emulate.calibration = c.list;
        std::string error;
        bool loaded = true;
        capture([&] {
            RKNNYOLO det(test_model("yolo_split_320_2_named"), 1, 320, 0.3f, 2, false, emulate);
            loaded = det.is_loaded();
            error = det.load_error();
        });
        EXPECT_FALSE(loaded) << c.list;
        EXPECT_EQ(error, c.error);
    }
}
