// The view's effects over frames: how long a counted crossing stays on
// screen, what a board leaves, which rows get a box, and what a frame-index
// reset does to the effects.
#include "render/annotated_view.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "pixel.hpp"

namespace {

ViewFigures figures_at(int frame_idx) {
    ViewFigures f;
    f.width = 320;
    f.height = 240;
    f.line_x = 160;
    f.frame_idx = frame_idx;
    return f;
}

// What the view shows in one frame: the values drawn, before they count down.
struct Shown {
    int flash;
    int line;
    int hero;
    int banner;
};

TEST(AnnotatedView, CountedChickenThatOpensABatch) {
    // Crossing at frame 100 with the default lengths: highlight and line
    // flash 12 frames, hero pulse 15, banner 20, popup alive for ages 0 to 20.
    const struct {
        int frame;
        Shown shown;
        size_t popups_after;
    } timeline[] = {
        {100, {12, 12, 15, 20}, 1}, {101, {11, 11, 14, 19}, 1}, {111, {1, 1, 4, 9}, 1},
        {112, {0, 0, 3, 8}, 1},     {114, {0, 0, 1, 6}, 1},     {115, {0, 0, 0, 5}, 1},
        {119, {0, 0, 0, 1}, 1},     {120, {0, 0, 0, 0}, 1},     {121, {0, 0, 0, 0}, 0},
    };
    AnnotatedView view(ViewSettings{});
    cv::Mat frame(240, 320, CV_8UC3, cv::Scalar::all(0));
    size_t next = 0;
    for (int f = 100; f <= 121; ++f) {
        if (f == 100) view.note_ayam_crossing(7, {200.4f, 150.4f, 261.0f, 200.9f}, 230.7f, f);
        // The counted track is not matched again: no box, yet its highlight runs out.
        view.start_effects(f == 100, false, f == 100);
        const Shown shown{view.flash_left(CountClass::Ayam, 7), view.line_flash_left(),
                          view.hero_pulse_left(), view.banner_left()};
        if (f == 100) {
            ASSERT_EQ(view.popups().size(), 1u);
            const Popup& p = view.popups()[0];
            EXPECT_EQ(p.x, 230 - 12);
            EXPECT_EQ(p.y, 175);  // (150.4 + 200.9) / 2 cut toward zero
            EXPECT_EQ(p.start_frame, 100);
            EXPECT_EQ(p.text, "+1");
        }
        view.draw_overlay(frame, figures_at(f));
        if (next < std::size(timeline) && timeline[next].frame == f) {
            SCOPED_TRACE("frame " + std::to_string(f));
            const Shown& want = timeline[next].shown;
            EXPECT_EQ(shown.flash, want.flash);
            EXPECT_EQ(shown.line, want.line);
            EXPECT_EQ(shown.hero, want.hero);
            EXPECT_EQ(shown.banner, want.banner);
            EXPECT_EQ(view.popups().size(), timeline[next].popups_after);
            ++next;
        }
    }
    EXPECT_EQ(next, std::size(timeline));
}

TEST(AnnotatedView, EffectsAreSetNotAddedUp) {
    AnnotatedView view(ViewSettings{});
    cv::Mat frame(240, 320, CV_8UC3, cv::Scalar::all(0));
    for (int f = 0; f < 3; ++f) {
        view.start_effects(true, true, true);
        EXPECT_EQ(view.line_flash_left(), 12);
        EXPECT_EQ(view.hero_pulse_left(), 15);
        EXPECT_EQ(view.banner_left(), 20);
        view.draw_overlay(frame, figures_at(f));
    }
}

struct Scene {
    ClassRows talenan;
    TrackResult talenan_result;
    ClassRows ayam;
    TrackResult ayam_result;
};

// One board at (20, 60)-(100, 120) with track 3; chickens at (150, 60)-(200,
// 110) with track 5 and at (230, 60)-(290, 110) without a track.
Scene scene() {
    Scene s;
    s.talenan.boxes.resize(1, 4);
    s.talenan.boxes << 20.6f, 60.2f, 100.9f, 120.5f;
    s.talenan.cx = {60.7f};
    s.talenan.detections.resize(1);
    s.talenan_result.det_to_id = {{0, 3}};
    s.ayam.boxes.resize(2, 4);
    s.ayam.boxes << 150, 60, 200, 110, 230, 60, 290, 110;
    s.ayam.cx = {175, 260};
    s.ayam.detections.resize(2);
    s.ayam_result.det_to_id = {{0, 5}};
    return s;
}

// Pixels of `color` on the frame's row `y` from x0 to x1 (exclusive).
int run_of(const cv::Mat& frame, int y, int x0, int x1, const cv::Vec3b& color) {
    int n = 0;
    for (int x = x0; x < x1; ++x) n += frame.at<cv::Vec3b>(y, x) == color;
    return n;
}

TEST(AnnotatedView, BoardCrossings) {
    const struct {
        const char* name;
        bool accepted;  // by the batch store
        cv::Scalar box;
        int line_flash;
        size_t popups;
    } cases[] = {
        {"accepted: green board, popup, line flash, no pulse", true, C_GREEN, 12, 1},
        {"ignored: nothing of it", false, C_TALENAN_BOX, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Scene s = scene();
        AnnotatedView view(ViewSettings{});
        if (c.accepted) view.note_talenan_crossing(3, {20.6f, 60.2f, 100.9f, 120.5f}, 60.7f, 9);
        view.start_effects(false, c.accepted, false);
        cv::Mat frame(240, 320, CV_8UC3, cv::Scalar::all(0));
        view.draw_tracks(frame, s.talenan, s.talenan_result, s.ayam, s.ayam_result);
        EXPECT_GT(run_of(frame, 90, 10, 30, bgr(c.box)), 0);
        EXPECT_EQ(view.line_flash_left(), c.line_flash);
        EXPECT_EQ(view.hero_pulse_left(), 0);
        ASSERT_EQ(view.popups().size(), c.popups);
        if (c.popups) {
            EXPECT_EQ(view.popups()[0].x, 60 - 20);
            EXPECT_EQ(view.popups()[0].y, 90);
            EXPECT_EQ(view.popups()[0].text, "BATCH CLOSED");
        }
    }
}

TEST(AnnotatedView, BoxesOfTrackedRowsOnly) {
    const Scene s = scene();
    const cv::Scalar background(0, 0, 0);
    const auto drawn = [&](bool flashing) {
        AnnotatedView view(ViewSettings{});
        if (flashing) view.note_ayam_crossing(5, {150, 60, 200, 110}, 175, 0);
        cv::Mat frame(240, 320, CV_8UC3, background);
        view.draw_tracks(frame, s.talenan, s.talenan_result, s.ayam, s.ayam_result);
        return frame;
    };
    const cv::Mat plain = drawn(false);
    const cv::Mat flashing = drawn(true);

    // The left edge of the tracked chicken, crossed at mid-height.
    const int plain_edge = run_of(plain, 85, 140, 160, bgr(C_AYAM_BOX));
    const int flash_edge = run_of(flashing, 85, 140, 160, bgr(C_GREEN));
    EXPECT_GT(plain_edge, 0);
    EXPECT_EQ(run_of(flashing, 85, 140, 160, bgr(C_AYAM_BOX)), 0);
    EXPECT_GT(flash_edge, plain_edge);  // 3 pixels thick, not 2
    // Its label pill sits on the box's top edge, filled with the box colour.
    EXPECT_EQ(plain.at<cv::Vec3b>(60 - 8, 150 + 2), bgr(C_AYAM_BOX));
    EXPECT_EQ(flashing.at<cv::Vec3b>(60 - 8, 150 + 2), bgr(C_GREEN));
    // The board's box and pill use the board colour; the chicken without a
    // track leaves its area untouched.
    EXPECT_GT(run_of(plain, 90, 10, 30, bgr(C_TALENAN_BOX)), 0);
    EXPECT_EQ(cv::countNonZero(plain(cv::Rect(222, 40, 80, 80)).reshape(1)), 0);
}

TEST(AnnotatedView, FrameIndexResetEndsEffectsAndKeepsPopupAges) {
    AnnotatedView view(ViewSettings{});
    cv::Mat frame(240, 320, CV_8UC3, cv::Scalar::all(0));
    view.note_ayam_crossing(7, {10, 10, 30, 30}, 20, 5000);
    view.note_talenan_crossing(8, {10, 10, 30, 30}, 20, 5000);
    view.start_effects(true, true, true);
    view.draw_overlay(frame, figures_at(5000));

    // The next frame is the first of the new day: its index is 0.
    view.restart_frame_index(5001);
    EXPECT_EQ(view.flash_left(CountClass::Ayam, 7), 0);
    EXPECT_EQ(view.flash_left(CountClass::Talenan, 8), 0);
    EXPECT_EQ(view.line_flash_left(), 0);
    EXPECT_EQ(view.hero_pulse_left(), 0);
    EXPECT_EQ(view.banner_left(), 0);
    ASSERT_EQ(view.popups().size(), 2u);
    EXPECT_EQ(view.popups()[0].start_frame, -1);  // one frame old, as it was going to be

    // The popups finish their 20 frames and do not come back when the index
    // reaches their old start again.
    for (int f = 0; f <= 19; ++f) view.draw_overlay(frame, figures_at(f));
    EXPECT_EQ(view.popups().size(), 2u);
    view.draw_overlay(frame, figures_at(20));
    EXPECT_EQ(view.popups().size(), 0u);
}

}  // namespace
