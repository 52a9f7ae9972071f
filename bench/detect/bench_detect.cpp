// Detector costs at imgsz 320 on a 1280x720 belt frame, stage by stage, and suppression.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <vector>

#include "detect/nms.hpp"
#include "detect/rknn_yolo.hpp"
#include "scene_gen.hpp"

namespace {

// The frame is rendered on the first call and kept for the rest of the process, so each benchmark
// that asks for it gets the same pixels and later calls cost next to nothing.
const cv::Mat& belt_frame() {
    static const cv::Mat frame = [] {
        cv::Mat f;
        std::vector<SceneBox> boxes;
        render_training_frame(4242, 1280, 720, f, boxes);
        return f;
    }();
    return frame;
}

// A runtime context with the bundled model, input shape set and one input loaded.
struct Runtime {
    rknn_context ctx = 0;
    cv::Mat input;
    cv::Vec4f letterbox;
    Runtime() {
        std::ifstream f(TG_MODEL_PATH, std::ios::binary);
        std::vector<char> model((std::istreambuf_iterator<char>(f)), {});
        if (rknn_init(&ctx, model.data(), static_cast<uint32_t>(model.size()), 0, nullptr) != 0)
            throw std::runtime_error("model does not load");
        rknn_tensor_attr attr{};
        // One 320x320 image with channels last. This has to agree with the buffer infer() hands
        // over: 320 * 320 * 3 = 307200 bytes of uint8 in NHWC order.
        attr.n_dims = 4;
        attr.dims[0] = 1;
        attr.dims[1] = attr.dims[2] = 320;
        attr.dims[3] = 3;
        rknn_set_input_shapes(ctx, 1, &attr);
        // The letterbox values stay beside the input they were computed for, because BM_Decode
        // passes them on to decode_output.
        letterbox_frame(belt_frame(), 320, input, letterbox);
    }
    ~Runtime() { rknn_destroy(ctx); }
    // Runs the loaded input through the model once. With keep set, the raw output is also copied
    // out for use after the call; without it, no copy is added to the timed work.
    void infer(std::vector<float>* keep = nullptr) {
        rknn_input in{};
        in.buf = input.data;
        in.size = 320 * 320 * 3;
        in.type = RKNN_TENSOR_UINT8;
        in.fmt = RKNN_TENSOR_NHWC;
        rknn_inputs_set(ctx, 1, &in);
        rknn_run(ctx, nullptr);
        rknn_output out{};
        // Asks the runtime for floats whatever the model's own output type, which is why the
        // buffer below can be read as float and its byte size divided by sizeof(float).
        out.want_float = 1;
        rknn_outputs_get(ctx, 1, &out, nullptr);
        if (keep) {
            const float* p = static_cast<const float*>(out.buf);
            // The copy has to come before the release, since the runtime owns out.buf and may free
            // it there.
            keep->assign(p, p + out.size / sizeof(float));
        }
        rknn_outputs_release(ctx, 1, &out);
    }
};

void BM_Preprocess(benchmark::State& state) {
    cv::Mat out;
    cv::Vec4f lb;
    for (auto _ : state) {
        letterbox_frame(belt_frame(), 320, out, lb);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_Preprocess)->Unit(benchmark::kMillisecond);

void BM_Inference(benchmark::State& state) {
    // Built outside the loop, so loading the model and preparing the input are not timed.
    Runtime rt;
    for (auto _ : state) rt.infer();
}
BENCHMARK(BM_Inference)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
    Runtime rt;
    std::vector<float> out;
    // One real inference supplies the output that every pass decodes again, so the loop times
    // decoding alone.
    rt.infer(&out);
    DecodeParams p;
    p.frame_w = 1280;
    p.frame_h = 720;
    // The layout is written by hand, not queried from the model, so a model with another output
    // shape needs other values here.
    OutputLayout l;
    l.transposed = true;
    l.n_pred = 2100;
    size_t n = 0;
    for (auto _ : state) {
        auto d = decode_output(out.data(), out.size() * sizeof(float), l, rt.letterbox, p);
        n = d.size();
        benchmark::DoNotOptimize(d.data());
    }
    state.counters["detections"] = static_cast<double>(n);
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMicrosecond);

void BM_DetectorCall(benchmark::State& state) {
    std::cout.setstate(std::ios::failbit);  // keep the load lines out of the figures
    RKNNYOLO det(TG_MODEL_PATH, 1, 320, 0.3f, 2, false);
    // Must follow the constructor: while failbit is set cout drops all it is given, including the
    // results the benchmark library prints there by default.
    std::cout.clear();
    for (auto _ : state) {
        auto d = det(belt_frame());
        benchmark::DoNotOptimize(d.data());
    }
}
BENCHMARK(BM_DetectorCall)->Unit(benchmark::kMillisecond);

// Boxes of detector-like sizes scattered over a 1280x720 frame, some in overlapping clusters.
void BM_Nms(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    // A fixed seed gives the same boxes on each run, so timings and the kept count can be
    // compared.
    std::mt19937 rng(7);
    // The largest corner plus the largest side just reaches the frame's edge: 1180 + 100 = 1280
    // and 620 + 100 = 720. Jitter can push a box slightly past it.
    std::uniform_real_distribution<float> ux(0, 1180), uy(0, 620), us(40, 100), jit(-8, 8),
        sc(0.3f, 1.0f);
    Eigen::MatrixXf boxes(n, 4);
    Eigen::VectorXf scores(n);
    for (int i = 0; i < n; ++i) {
        float x = ux(rng), y = uy(rng), s = us(rng);
        // Boxes come in threes: 0 is placed freely, 1 is shifted from 0 and 2 from 1, then 3
        // starts anew. Each keeps its own random size and score, so any of the three may score
        // highest.
        if (i % 3 != 0 && i > 0) {  // a near-duplicate of the previous box
            x = boxes(i - 1, 0) + jit(rng);
            y = boxes(i - 1, 1) + jit(rng);
        }
        boxes.row(i) << x, y, x + s, y + s;
        scores(i) = sc(rng);
    }
    size_t kept = 0;
    for (auto _ : state) {
        auto k = nms(boxes, scores, 0.45f);
        kept = k.size();
        benchmark::DoNotOptimize(k.data());
    }
    state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_Nms)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
