// Costs of the annotated view at 720p and 1080p on a generated conveyor
// frame: drawing one frame's view (boxes, labels, line, hero count, status
// bar, banner, footer, popups), encoding and writing the live JPEG (done on
// the writer's thread), and handing a frame to that thread (what the frame
// loop pays). The loop exports every LIVE_STREAM_EVERY_N-th frame (default
// 2), so the export's cost per processed frame is the figure over N.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "render/annotated_view.hpp"
#include "render/live_frame.hpp"
#include "scene_gen.hpp"

namespace {

cv::Size size_of(int64_t height) {
    return height == 1080 ? cv::Size(1920, 1080) : cv::Size(1280, 720);
}

// A frame from the middle of a generated belt clip, and its objects as
// tracked rows.
struct BeltFrame {
    cv::Mat image;
    ClassRows ayam;
    ClassRows talenan;
    TrackResult ayam_result;
    TrackResult talenan_result;

    explicit BeltFrame(cv::Size size) {
        SceneConfig cfg;
        cfg.width = size.width;
        cfg.height = size.height;
        cfg.seed = 7;
        cfg.chickens = 20;
        cfg.boards = 2;
        const Scene scene(cfg);
        std::vector<SceneBox> boxes;
        scene.render(scene.frame_count() / 2, image, boxes);
        for (const SceneBox& b : boxes) {
            const bool board = b.class_id == 1;
            ClassRows& rows = board ? talenan : ayam;
            TrackResult& result = board ? talenan_result : ayam_result;
            const int row = rows.size();
            rows.boxes.conservativeResize(row + 1, 4);
            rows.boxes.row(row) << b.x1, b.y1, b.x2, b.y2;
            rows.cx.push_back(b.cx());
            rows.detections.emplace_back();
            result.det_to_id[row] = b.object_id + 1;
        }
    }
};

ViewFigures figures(cv::Size size, int frame_idx) {
    ViewFigures f;
    f.width = size.width;
    f.height = size.height;
    f.line_x = size.width / 2;
    f.frame_idx = frame_idx;
    f.batch_number = 3;
    f.batch_count = 47;
    f.total = 1234;
    f.elapsed_sec = 7200;
    f.rate_per_min = 31.5;
    f.avg_infer_ms = 12.3f;
    return f;
}

// One frame's view as the loop draws it; every 10th frame counts a chicken,
// so flashes, a pulse, the banner and a few popups are on screen.
void BM_DrawView(benchmark::State& st) {
    const cv::Size size = size_of(st.range(0));
    const BeltFrame belt(size);
    cv::Mat frame = belt.image.clone();
    AnnotatedView view(ViewSettings{});
    int frame_idx = 0;
    for (auto _ : st) {
        if (frame_idx % 10 == 0 && belt.ayam.size() > 0) {
            view.note_ayam_crossing(belt.ayam_result.det_to_id.at(0),
                                    {belt.ayam.boxes(0, 0), belt.ayam.boxes(0, 1),
                                     belt.ayam.boxes(0, 2), belt.ayam.boxes(0, 3)},
                                    belt.ayam.cx[0], frame_idx);
        }
        view.draw_tracks(frame, belt.talenan, belt.talenan_result, belt.ayam, belt.ayam_result);
        view.start_effects(frame_idx % 10 == 0, false, frame_idx % 20 == 0);
        view.draw_overlay(frame, figures(size, frame_idx));
        benchmark::DoNotOptimize(frame.data);
        ++frame_idx;
    }
    st.SetLabel(std::to_string(belt.ayam.size() + belt.talenan.size()) + " boxes");
}
BENCHMARK(BM_DrawView)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond);

class ScratchDir {
  public:
    ScratchDir() {
        std::string tmpl = "/dev/shm/tallygate-bench-XXXXXX";
        if (mkdtemp(tmpl.data())) path = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// Encoding at the default quality and replacing the file in shared memory:
// the writer thread's work per exported frame.
void BM_EncodeAndWriteLiveFrame(benchmark::State& st) {
    const cv::Size size = size_of(st.range(0));
    BeltFrame belt(size);
    AnnotatedView view(ViewSettings{});
    view.draw_tracks(belt.image, belt.talenan, belt.talenan_result, belt.ayam, belt.ayam_result);
    view.draw_overlay(belt.image, figures(size, 0));
    ScratchDir dir;
    std::vector<uchar> jpeg;
    for (auto _ : st) {
        if (!write_live_frame(belt.image, dir.path + "/live_frame.jpg", 75, jpeg)) {
            st.SkipWithError("cannot write the live frame");
            break;
        }
    }
    st.SetLabel(std::to_string(jpeg.size() / 1024) + " KiB");
}
BENCHMARK(BM_EncodeAndWriteLiveFrame)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond);

// Handing a frame to the writer thread while it encodes: the frame loop's
// share of an export.
void BM_HandOverLiveFrame(benchmark::State& st) {
    const cv::Size size = size_of(st.range(0));
    const BeltFrame belt(size);
    ScratchDir dir;
    LiveFrameWriter writer(dir.path + "/live_frame.jpg", 75);
    cv::Mat frame;
    for (auto _ : st) {
        // The loop's next read fills the buffer it got back; the first ones
        // come back empty and are made once, as the capture would.
        st.PauseTiming();
        if (frame.empty()) belt.image.copyTo(frame);
        st.ResumeTiming();
        writer.submit(frame);
    }
    writer.flush();
    st.counters["written"] = static_cast<double>(writer.written());
}
BENCHMARK(BM_HandOverLiveFrame)->Arg(720)->Arg(1080)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
