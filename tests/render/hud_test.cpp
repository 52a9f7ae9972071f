// The drawing functions on small images: the texts they print, where and in
// which colour they draw, what they leave alone, and one whole scene against
// a committed picture.
#include "render/hud.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "pixel.hpp"
#include "render/annotated_view.hpp"

namespace {

// Takes rows before columns, as the cv::Mat constructor does. cv::Size is the other way round,
// which is why the table test passes its height first.
cv::Mat filled(int rows, int cols, const cv::Scalar& color) {
    return cv::Mat(rows, cols, CV_8UC3, color);
}

// The size check has to come first: cv::norm throws on images of different sizes, and && stops
// before it. A maximum norm of 0 means that no channel of any pixel differs, not even by one
// level.
bool same_image(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Pixels that differ from `background`, as one bounding box.
cv::Rect changed_area(const cv::Mat& image, const cv::Scalar& background) {
    // The absolute difference counts darker and brighter pixels alike; a plain 8-bit subtraction
    // would clip one of the two to 0. The grey conversion weighs the channels, so a change of one
    // level in blue alone rounds to 0 and is missed. Text and shapes differ by far more than that.
    cv::Mat diff;
    cv::absdiff(image, background, diff);
    cv::Mat grey;
    cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
    return cv::boundingRect(grey > 0);
}

// The changed pixel furthest from `background`: for text, the colour it was
// drawn in (its strokes are wider than the anti-aliased rim).
cv::Vec3b strongest_change(const cv::Mat& image, const cv::Scalar& background) {
    const cv::Vec3b bg = bgr(background);
    // Starting below 0 lets the first pixel win even when nothing changed, so an untouched image
    // returns its background colour. The strict comparison further down keeps the first pixel in
    // row order when several are equally far away.
    int best = -1;
    cv::Vec3b found = bg;
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            const cv::Vec3b v = image.at<cv::Vec3b>(y, x);
            const int d = std::abs(v[0] - bg[0]) + std::abs(v[1] - bg[1]) + std::abs(v[2] - bg[2]);
            if (d > best) {
                best = d;
                found = v;
            }
        }
    }
    return found;
}

// The texts are compared whole, so spacing, separators and units count too. The uptime is given in
// seconds: 5400 / 3600 is 1.5, and 3599 / 3600 is 0.9997, which prints as 1.0. Batch number 0
// stands for no batch and prints as dashes.
TEST(HudText, Table) {
    const struct {
        const char* name;
        std::string actual;
        std::string expected;
    } cases[] = {
        {"no batch yet", batch_number_text(0), "--"},
        {"batch number", batch_number_text(17), "17"},
        {"uptime in hours", uptime_text(5400.0), "1.5h"},
        {"uptime rounds to one place", uptime_text(3599.0), "1.0h"},
        {"rate to one place", rate_text(12.345), "12.3/min"},
        {"no rate", rate_text(0.0), "0.0/min"},
        {"footer", footer_text("LIVE", "yolo.rknn", 42, 12.34f),
         "LIVE | yolo.rknn | Frame 42 | Inf 12.3ms"},
        {"footer of a file", footer_text("FILE", "m.onnx", 0, 0.0f),
         "FILE | m.onnx | Frame 0 | Inf 0.0ms"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// The prefix "FILE | " takes 7 characters, so 120 of the 200 letters of the model name fit and the
// frame number and inference time are lost. An overlong name shortens the line from its end and is
// not itself abbreviated.
TEST(HudText, FooterIsCutAt127Characters) {
    const std::string model(200, 'm');
    const std::string line = footer_text("FILE", model, 1, 1.0f);
    EXPECT_EQ(line.size(), 127u);
    EXPECT_EQ(line, ("FILE | " + model).substr(0, 127));
}

// The popup figures follow C_GREEN scaled by 1 - age / 20: half of it at age 10, nothing at 20.
// Age -5 gives a factor of 1.25 and a green of 275, which a cv::Scalar can hold because it stores
// doubles; the limit of 255 applies when the colour is drawn into 8-bit pixels.
TEST(HudColors, GlowAndPopupFading) {
    const struct {
        const char* name;
        cv::Scalar actual;
        cv::Scalar expected;
    } cases[] = {
        // 0.12 in single precision is a hair below 0.12: 100 x 0.12 cuts to 11.
        {"glow without flash", counting_line_glow(0), {11, 19, 26, 0}},
        {"glow at full flash", counting_line_glow(12), {30, 48, 66, 0}},
        {"new popup", popup_color(0), C_GREEN},
        {"popup half way", popup_color(10), {40, 110, 50, 0}},
        {"popup at its end", popup_color(20), {0, 0, 0, 0}},
        {"popup from before a frame-index reset", popup_color(-5), {100, 275, 125, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
    // The text climbs 1.8 pixels per frame, so 10 frames give 18. A negative age gives a negative
    // rise, which puts the text below its starting point.
    EXPECT_EQ(popup_rise(0), 0);
    EXPECT_EQ(popup_rise(10), 18);
    EXPECT_EQ(popup_rise(-5), -9);
}

// A pixel and the colour it must have after drawing.
struct PixelFact {
    // Written as x, y, so {5, 0} is the sixth column of the top row.
    cv::Point at;
    cv::Vec3b expected;
};

TEST(HudPixels, Table) {
    // With a background of 100 the half-opaque panel is easy to work out: (200, 0, 50) at 0.5
    // gives (150, 50, 75). The panel cases also fix that the right and lower bounds are exclusive:
    // a panel from 2 to 10 colours pixel 9 and leaves pixel 10 grey.
    const cv::Scalar grey(100, 100, 100);
    const cv::Vec3b g = bgr(grey);
    const cv::Vec3b black(0, 0, 0);
    // Expected wherever a dash lies. With 18 rows drawn and 12 left out, dashes start at rows 0,
    // 30, 60 and 90, so rows 10, 40, 70 and 99 show this colour while 51, 57 and 81 fall into
    // gaps.
    const cv::Vec3b core = bgr(C_LINE_CORE);
    // One column of a 1-pixel anti-aliased line drawn in `color`, as the glow lines are.
    const auto aa_column = [](const cv::Scalar& color) {
        // The expected shade is taken from cv::line itself, because anti-aliasing can alter the
        // colour even on a straight line and the result belongs to the installed OpenCV. Row 5 is
        // far enough from both ends to be free of end effects.
        cv::Mat m = filled(10, 10, cv::Scalar::all(0));
        cv::line(m, {5, 0}, {5, 10}, color, 1, cv::LINE_AA);
        return m.at<cv::Vec3b>(5, 5);
    };
    using Keys = Keypoints;
    const struct {
        const char* name;
        // Width first, then height.
        cv::Size size;
        cv::Scalar background;
        std::function<void(cv::Mat&)> draw;
        // Spot checks after drawing. A case with no facts must set `unchanged`, or it would check
        // nothing.
        std::vector<PixelFact> facts;
        // Compares the whole image with its state before drawing, so a stray pixel anywhere fails
        // the case.
        bool unchanged;
    } cases[] = {
        {"opaque panel is the plain colour",
         {20, 20},
         grey,
         [](cv::Mat& m) { overlay_rect(m, 2, 2, 10, 10, C_PANEL, 1.0f); },
         {{{2, 2}, bgr(C_PANEL)}, {{9, 9}, bgr(C_PANEL)}, {{10, 10}, g}, {{1, 1}, g}},
         false},
        {"transparent panel leaves the frame",
         {20, 20},
         grey,
         [](cv::Mat& m) { overlay_rect(m, 2, 2, 10, 10, C_PANEL, 0.0f); },
         {},
         true},
        {"panel partly outside blends where it overlaps",
         {20, 20},
         grey,
         [](cv::Mat& m) { overlay_rect(m, -5, -5, 5, 5, cv::Scalar(200, 0, 50), 0.5f); },
         {{{0, 0}, {150, 50, 75}}, {{4, 4}, {150, 50, 75}}, {{5, 5}, g}, {{5, 0}, g}},
         false},
        {"panel wholly outside",
         {20, 20},
         grey,
         [](cv::Mat& m) { overlay_rect(m, 25, 25, 40, 40, C_PANEL, 1.0f); },
         {},
         true},
        {"panel of zero width after clamping",
         {20, 20},
         grey,
         [](cv::Mat& m) { overlay_rect(m, -10, 0, 0, 20, C_PANEL, 1.0f); },
         {},
         true},
        {"glow without flash",
         {60, 100},
         cv::Scalar::all(0),
         [](cv::Mat& m) { draw_elegant_counting_line(m, 30, 100, 0); },
         {{{16, 60}, aa_column({11, 19, 26})},
          {{44, 60}, aa_column({11, 19, 26})},
          {{21, 60}, aa_column({11, 19, 26})},
          {{25, 60}, aa_column({11, 19, 26})}},
         false},
        {"glow at full flash",
         {60, 100},
         cv::Scalar::all(0),
         [](cv::Mat& m) { draw_elegant_counting_line(m, 30, 100, 12); },
         {{{16, 60}, aa_column({30, 48, 66})}, {{35, 60}, aa_column({30, 48, 66})}},
         false},
        {"dashes of 18 with gaps of 12 down a 100-row frame",
         {60, 100},
         cv::Scalar::all(0),
         [](cv::Mat& m) { draw_elegant_counting_line(m, 30, 100, 0); },
         // The 2-pixel anti-aliased dash reaches one row past each end.
         {{{30, 10}, core},
          {{30, 40}, core},
          {{30, 51}, black},
          {{30, 57}, black},
          {{30, 70}, core},
          {{30, 81}, black},
          {{30, 99}, core}},
         false},
        {"banner with no frames left",
         {200, 120},
         grey,
         [](cv::Mat& m) { draw_batch_banner(m, 200, 3, 0); },
         {},
         true},
        {"banner with negative frames left",
         {200, 120},
         grey,
         [](cv::Mat& m) { draw_batch_banner(m, 200, 3, -4); },
         {},
         true},
        {"bone between two keypoints, joints on top",
         {60, 40},
         cv::Scalar::all(0),
         [](cv::Mat& m) {
             // Keypoints are x, y here. The bone runs along row 20 from x 10 to 50, so its middle
             // is at (30, 20), and the white at (10, 20) shows that the joint was painted after
             // the bone that ends there.
             draw_skeleton_bold(m, Keys{{{10, 20}}, {{50, 20}}});
         },
         {{{30, 20}, bgr(SK_COLORS[0])}, {{10, 20}, {255, 255, 255}}},
         false},
        {"empty keypoint: no bone, the other joint stays",
         {60, 40},
         cv::Scalar::all(0),
         [](cv::Mat& m) {
             // A bone needs both of its ends, while a joint needs just its own keypoint, so the
             // first one still gets its white dot.
             draw_skeleton_bold(m, Keys{{{10, 20}}, {}});
         },
         {{{30, 20}, black}, {{10, 20}, {255, 255, 255}}},
         false},
        {"keypoint cut to 0 is absent",
         {60, 40},
         cv::Scalar::all(0),
         [](cv::Mat& m) {
             // The coordinate is cut to a whole number before the test for absence, so 0.9 becomes
             // 0 and counts as missing. A bone drawn from x 0 would pass through (30, 20), so
             // black there shows that it was left out.
             draw_skeleton_bold(m, Keys{{{0.9f, 20}}, {{50, 20}}});
         },
         {{{30, 20}, black}, {{50, 20}, {255, 255, 255}}},
         false},
        {"keypoint with a negative coordinate is absent",
         {60, 40},
         cv::Scalar::all(0),
         [](cv::Mat& m) {
             draw_skeleton_bold(m, Keys{{{10, -3}}, {{50, 20}}});
         },
         {{{30, 20}, black}},
         false},
        {"bone to a keypoint beyond the list is skipped",
         {60, 40},
         cv::Scalar::all(0),
         // Bone 1 joins keypoints 4 and 3; only 0 to 3 exist.
         [](cv::Mat& m) {
             // The first three entries are empty as well, which leaves the joint at (10, 20) as
             // the one thing to draw.
             draw_skeleton_bold(m, Keys{{}, {}, {}, {{10, 20}}});
         },
         {{{30, 20}, black}, {{10, 20}, {255, 255, 255}}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat image = filled(c.size.height, c.size.width, c.background);
        // A clone is needed because assigning a cv::Mat shares its pixels: `before` would change
        // along with the image and the comparison would hold whatever was drawn.
        const cv::Mat before = image.clone();
        c.draw(image);
        if (c.unchanged) {
            EXPECT_TRUE(same_image(image, before));
        }
        for (const PixelFact& f : c.facts)
            EXPECT_EQ(image.at<cv::Vec3b>(f.at), f.expected) << "at " << f.at;
    }
}

// The popup's start stays at frame 100 and the current frame moves, so age -5 means drawing at
// frame 95. That is the state of a popup whose start lies ahead of the current index.
TEST(HudPixels, PopupsFadeRiseAndExpire) {
    // Mid-grey, because the text at age 20 is black and would leave no trace on a black
    // background.
    const cv::Scalar grey(128, 128, 128);
    const auto draw_at_age = [&](int age, std::vector<Popup>& alive) {
        cv::Mat image = filled(80, 80, grey);
        // draw_popups returns the popups that are still alive. They go out through `alive`, so one
        // call yields both the picture and the survivors.
        alive = draw_popups(image, {Popup{10, 40, 100, "+1"}}, 100 + age);
        return image;
    };
    std::vector<Popup> alive;
    // The reference for the rises below. Measuring from the drawn text avoids having to know how
    // far the font reaches above the popup's y.
    const int top_at_birth = changed_area(draw_at_age(0, alive), grey).y;
    const struct {
        const char* name;
        int age;
        cv::Vec3b color;
        int rise;
    } cases[] = {
        {"new", 0, bgr(C_GREEN), 0},
        {"half way", 10, {40, 110, 50}, 18},
        {"last frame, drawn in black", 20, {0, 0, 0}, 36},
        {"from before a frame-index reset: lower and brighter", -5, {100, 255, 125}, -9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat image = draw_at_age(c.age, alive);
        ASSERT_EQ(alive.size(), 1u);
        // A survivor keeps its start frame; its age is worked out afresh from the frame index at
        // each drawing.
        EXPECT_EQ(alive[0].start_frame, 100);
        EXPECT_EQ(strongest_change(image, grey), c.color);
        // Risen out of the top of the frame the text is clipped, so only
        // the popups still whole are measured.
        if (top_at_birth - c.rise >= 0) {
            // Rows count downwards, so a rise of 18 moves the top edge 18 rows up and a rise of -9
            // moves it 9 rows down.
            EXPECT_EQ(changed_area(image, grey).y, top_at_birth - c.rise);
        }
    }
    // Age 20 is still drawn and 21 is the first age that is not, so a popup is on screen for 21
    // frames counting the one it starts in.
    const cv::Mat expired = draw_at_age(21, alive);
    EXPECT_TRUE(alive.empty());
    EXPECT_TRUE(same_image(expired, filled(80, 80, grey)));
}

TEST(HudPixels, HeroCountGrowsWithItsPulse) {
    const auto hero_area = [](int pulse) {
        cv::Mat image = filled(300, 300, cv::Scalar::all(0));
        draw_hero_count(image, 150, 300, 8, pulse);
        return changed_area(image, cv::Scalar::all(0));
    };
    // 0 and 15 are the two ends of the pulse: 15 is what start_effects sets with the default
    // settings. The same count is drawn both times, so a difference in size comes from the pulse
    // alone.
    const cv::Rect calm = hero_area(0);
    const cv::Rect pulsing = hero_area(15);
    // The box is centred on the line and grows with the 1.4 -> 1.75 scale.
    EXPECT_NEAR(calm.x + calm.width / 2.0, 150.0, 2.0);
    EXPECT_GT(pulsing.width, calm.width);
    EXPECT_GT(pulsing.height, calm.height);
}

// Every element of the view in one small frame, on a background with some
// texture so that the panels' translucency shows.
cv::Mat golden_scene() {
    // Flat tiles: they show the panels' translucency and keep the committed
    // picture small.
    cv::Mat frame(400, 480, CV_8UC3);
    // Integer division numbers the tiles, 60 pixels wide and 50 high. At (130, 60) the sum is 2 +
    // 1 = 3, which is odd, so the pixel gets the darker colour.
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x)
            frame.at<cv::Vec3b>(y, x) =
                (x / 60 + y / 50) % 2 ? cv::Vec3b(95, 120, 105) : cv::Vec3b(140, 150, 160);
    ViewSettings settings;
    settings.mode = "LIVE";
    settings.model_name = "yolo.rknn";
    AnnotatedView view(settings);

    ClassRows ayam;
    ayam.boxes.resize(3, 4);
    ayam.boxes << 200, 250, 262, 300, 320, 230, 400, 320, 90, 320, 140, 370;
    ayam.cx = {231, 360, 115};
    // Sized to match the three boxes, so that one row index is valid in the boxes, the centres and
    // the detections. Row 1 alone gets keypoints, all inside its box, so the picture holds one
    // skeleton.
    ayam.detections.resize(3);
    ayam.detections[1].keypoints = {{{335, 250}}, {{350, 262}}, {{360, 280}},
                                    {{375, 270}}, {{388, 255}}, {{370, 305}},
                                    {{345, 305}}, {{352, 242}}, {{366, 236}}};
    TrackResult ayam_result;
    ayam_result.det_to_id = {{0, 7}, {1, 8}};  // row 2 has no track: not drawn
    ClassRows talenan;
    talenan.boxes.resize(1, 4);
    talenan.boxes << 30, 200, 130, 260;
    talenan.cx = {80};
    TrackResult talenan_result;
    talenan_result.det_to_id = {{0, 3}};

    // Both popups are caught in the middle of their lives: at frame 50 this one is 10 frames old
    // and half faded, the next one 2 frames old and still bright.
    view.note_talenan_crossing(3, {30, 200, 130, 260}, 80, 40);
    view.note_ayam_crossing(7, {200, 250, 262, 300}, 231, 48);
    // The crossings must be noted before this call, since it picks the box colours: chicken 7 and
    // board 3 appear highlighted, chicken 8 in its ordinary colour.
    view.draw_tracks(frame, talenan, talenan_result, ayam, ayam_result);
    // Has to come before draw_overlay, which draws the effects at their present values and then
    // counts them down. Here they are drawn at full length.
    view.start_effects(true, true, true);
    ViewFigures f;
    f.width = frame.cols;
    f.height = frame.rows;
    f.line_x = 240;
    f.frame_idx = 50;
    f.batch_number = 4;
    f.batch_count = 23;
    f.total = 187;
    // These figures need rounding or conversion, so the picture also covers the text formats: 5400
    // seconds show as 1.5h and 12.345 as 12.3/min.
    f.elapsed_sec = 5400;
    f.rate_per_min = 12.345;
    f.avg_infer_ms = 12.34f;
    view.draw_overlay(frame, f);
    return frame;
}

TEST(HudGolden, WholeSceneMatchesTheReference) {
    const std::string reference_path = std::string(RENDER_TEST_DATA) + "/golden_view.png";
    const cv::Mat scene = golden_scene();
    // Being set is enough, whatever the value: even an empty one or "0" rewrites the picture. Such
    // a run ends as skipped, so it cannot be mistaken for a successful comparison.
    if (std::getenv("TALLYGATE_UPDATE_GOLDEN")) {
        ASSERT_TRUE(cv::imwrite(reference_path, scene, {cv::IMWRITE_PNG_COMPRESSION, 9}));
        GTEST_SKIP() << "reference rewritten: " << reference_path;
    }
    // cv::imread reports a missing or unreadable file by returning an empty image. Both this and a
    // wrong size must stop the test here, because absdiff would throw on them.
    const cv::Mat reference = cv::imread(reference_path, cv::IMREAD_COLOR);
    ASSERT_FALSE(reference.empty()) << reference_path;
    ASSERT_EQ(reference.size(), scene.size());

    // Another OpenCV patch level may shade anti-aliased edges a little
    // differently, a few pixels here and there; a missing, moved or
    // recoloured element changes whole patches of pixels. So the differences
    // are averaged over 8x8 blocks and the worst block is judged.
    cv::Mat diff;
    cv::absdiff(scene, reference, diff);
    cv::Mat blocks;
    // The scene of 480 x 400 becomes 60 x 50 blocks. At a whole-number factor INTER_AREA is a
    // plain average of the 64 pixels.
    cv::resize(diff, blocks, cv::Size(diff.cols / 8, diff.rows / 8), 0, 0, cv::INTER_AREA);
    cv::Mat block_sum;
    // Adds the three channels into one, because minMaxLoc looks for positions in single-channel
    // images only.
    cv::transform(blocks, block_sum, cv::Matx13f(1, 1, 1));
    double worst_block = 0;
    cv::minMaxLoc(block_sum, nullptr, &worst_block);
    // One pixel off by 64 levels in every channel adds 1 per channel to its block, 3 in all, and
    // passes. A whole block off by 5 levels per channel comes to 15 and fails.
    if (worst_block > 12) {
        // Goes to the temporary directory, so a failing run leaves the reference as it is and both
        // pictures can be compared side by side.
        const std::string actual = ::testing::TempDir() + "golden_view_actual.png";
        cv::imwrite(actual, scene);
        ADD_FAILURE() << "differs from " << reference_path << " (worst 8x8 block: " << worst_block
                      << " levels); this build's picture: " << actual;
    }
}

}  // namespace
