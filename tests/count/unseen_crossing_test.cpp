#include "count/unseen_crossing.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "count/model_fit.hpp"
#include "frame_times.hpp"

namespace unseen_test {

constexpr int kWidth = 1280, kHeight = 720, kLine = 640;
constexpr double kFps = 25.0;
constexpr double kSpeed = 17.0;     // px per frame
constexpr double kChicken = 136.0;  // a chicken's width along the belt

// Something the belt carries past the line: a plain patch of `colour` (a
// board has no holes), boxed by the detector or not.
struct Thing {
    double enter_frame = 0;  // its front reaches the line's band then
    int y = 0, length = 0, across = 0;
    cv::Scalar colour;
    enum class Box { None, Whole, Small } box = Box::None;
};

struct Strip {
    const char* name;
    std::vector<Thing> things;
    double drift = 0.0;     // how much brighter the light gets per second (0.02: 2 %)
    double step_at = -1.0;  // a second at which the light jumps by a third at once
    double noise = 2.0;     // the camera's, in grey levels
    int measured_from = 0;  // the frame from which the belt's speed is known (-1: never)
    int frames = 260;
    int crossings = 0;                     // what must be found
    double smallest = 0.0, largest = 0.0;  // their sizes, in chickens
};

// A blue perforated belt (a dark hole every 44 px both ways) moving at
// kSpeed, seen in the band at the line; the things on it at their places.
cv::Mat render_band(const Strip& s, int frame, const cv::Rect& band, cv::RNG& rng) {
    const double light =
        (1.0 + s.drift * frame / kFps) * (s.step_at >= 0 && frame >= s.step_at * kFps ? 1.33 : 1.0);
    cv::Mat img(band.height, band.width, CV_8UC3, cv::Scalar(120, 70, 25));
    const double shift = std::fmod(kSpeed * frame, 44.0);
    for (double hx = -44.0 + shift; hx < band.width; hx += 44.0)
        for (int hy = 0; hy < band.height; hy += 44)
            cv::rectangle(img, cv::Rect(static_cast<int>(std::lround(hx)), hy, 10, 10),
                          cv::Scalar(20, 18, 12), cv::FILLED);
    for (const Thing& t : s.things) {
        const int front = static_cast<int>(std::lround(kSpeed * (frame - t.enter_frame)));
        cv::rectangle(img, cv::Rect(front - t.length, t.y, t.length, t.across), t.colour,
                      cv::FILLED);
    }
    // The camera's noise, from a pool of frames drawn once (drawing it for
    // every frame is most of the test's time).
    static std::vector<cv::Mat> pool;
    if (pool.empty() || pool[0].size() != img.size()) {
        pool.assign(7, cv::Mat());
        for (cv::Mat& n : pool) {
            n.create(img.size(), CV_32FC3);
            rng.fill(n, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(1));
        }
    }
    cv::Mat lit, out;
    img.convertTo(lit, CV_32FC3, light);
    cv::scaleAdd(pool[static_cast<size_t>(frame) % pool.size()], s.noise, lit, lit);
    lit.convertTo(out, CV_8UC3);
    return out;
}

std::vector<UnseenBox> boxes_of(const Strip& s, int frame, const cv::Rect& band) {
    std::vector<UnseenBox> boxes;
    for (const Thing& t : s.things) {
        if (t.box == Thing::Box::None) continue;
        const float front = static_cast<float>(band.x + kSpeed * (frame - t.enter_frame));
        UnseenBox b{front - static_cast<float>(t.length), static_cast<float>(t.y), front,
                    static_cast<float>(t.y + t.across)};
        if (t.box == Thing::Box::Small) {
            // A box 8 % short of its bird on every side.
            const float dx = 0.08f * static_cast<float>(t.length),
                        dy = 0.08f * static_cast<float>(t.across);
            b = {b.x1 + dx, b.y1 + dy, b.x2 - dx, b.y2 - dy};
        }
        if (b.x2 > 0 && b.x1 < kWidth) boxes.push_back(b);
    }
    return boxes;
}

FrameClock::time_point frame_time(int frame) {
    return kT0 + std::chrono::duration_cast<FrameClock::duration>(
                     std::chrono::duration<double>(frame / kFps));
}

const cv::Scalar kBoard(132, 82, 30);  // a blue board, barely off the belt
const cv::Scalar kBird(90, 140, 190);  // a pale bird

Thing board(double at, int y) {
    return {at, y, 210, 125, kBoard};
}
Thing bird(double at, int y, Thing::Box box) {
    return {at, y, 136, 100, kBird, box};
}
// A belt's joint: a darker seam across the whole belt, passing on every loop.
Thing joint(double at) {
    return {at, 0, 8, kHeight, cv::Scalar(84, 49, 18)};
}

TEST(UnseenWatch, FindsWhatNoBoxExplainsAndNothingElse) {
    // name, things, light drift, light jump, noise, belt measured from frame, frames, crossings found,
    // smallest and largest of them in chickens
    // clang-format off
    const std::vector<Strip> strips = {
        {"belt texture and noise only", {}, 0.0, -1.0, 2.0, 0, 110, 0},
        {"a noisier camera", {}, 0.0, -1.0, 5.0, 0, 110, 0},
        {"an unseen board", {board(45, 300)}, 0.0, -1.0, 2.0, 0, 110, 1, 1.1, 2.0},
        {"a bird its box covers", {bird(45, 300, Thing::Box::Whole)}, 0.0, -1.0, 2.0, 0, 110, 0},
        {"a bird whose box is a bit small", {bird(45, 300, Thing::Box::Small)},
         0.0, -1.0, 2.0, 0, 110, 0},
        {"a covered bird beside an unseen board",
         {bird(45, 100, Thing::Box::Whole), board(50, 400)}, 0.0, -1.0, 2.0, 0, 110, 1, 1.1, 2.0},
        {"an unseen bird", {bird(45, 300, Thing::Box::None)}, 0.0, -1.0, 2.0, 0, 110, 1, 0.5, 1.05},
        // Something smooth across most of the belt at once changes the band's light, not an object.
        {"a streak across most of the belt", {{45, 150, 80, 380, cv::Scalar(70, 60, 50)}},
         0.0, -1.0, 2.0, 0, 110, 0},
        // A short belt brings its joint past every 2.4 s, more often than "several birds in a
        // while" may count; birds boxed over part of it must not leave the rest looking like one.
        {"a belt joint on every loop", {joint(45), joint(105), joint(165), joint(225)},
         0.0, -1.0, 2.0, 0, 260, 0},
        {"a belt joint on every loop, birds over part of it",
         {joint(45), bird(46, 300, Thing::Box::Whole), joint(105), bird(103, 80, Thing::Box::Whole),
          bird(106, 520, Thing::Box::Whole), joint(165), bird(165, 200, Thing::Box::Whole),
          joint(225), bird(228, 400, Thing::Box::Small)},
         0.0, -1.0, 2.0, 0, 260, 0},
        {"light drifting up", {}, 0.03, -1.0, 2.0, 0, 250, 0},
        {"the light jumps", {}, 0.0, 2.4, 2.0, 0, 110, 0},
        {"the light jumps while a bird passes", {bird(52, 300, Thing::Box::Whole)},
         0.0, 2.4, 2.0, 0, 110, 0},
        // The belt is measured from the birds followed, a few seconds into a run: a board passing
        // meanwhile is judged once it is, unless that comes too late to be the same belt.
        {"the belt never measured", {board(45, 300)}, 0.0, -1.0, 2.0, -1, 110, 0},
        {"the belt measured as a board passes", {board(45, 300)}, 0.0, -1.0, 2.0, 52, 110, 1, 1.1, 2.0},
        {"the belt measured after a board passed", {board(45, 300)}, 0.0, -1.0, 2.0, 120, 140, 1, 1.1, 2.0},
        {"the belt measured long after a board passed", {board(45, 300)}, 0.0, -1.0, 2.0, 400, 420, 0},
    };
    // clang-format on
    for (const Strip& s : strips) {
        SCOPED_TRACE(s.name);
        UnseenWatch watch;
        const cv::Rect band = watch.band(kWidth, kHeight, kLine, 0);
        ASSERT_GT(band.area(), 0);
        cv::RNG rng(7);
        const auto measured = [&](int f) { return s.measured_from >= 0 && f >= s.measured_from; };
        std::vector<UnseenCrossing> found;
        for (int f = 0; f < s.frames; ++f) {
            const cv::Mat pixels = render_band(s, f, band, rng);
            for (const UnseenCrossing& c : watch.on_frame(
                     frame_time(f), pixels, band, boxes_of(s, f, band),
                     measured(f) ? kSpeed * kFps : 0.0, measured(f) ? kChicken : 0.0))
                found.push_back(c);
        }
        ASSERT_EQ(static_cast<int>(found.size()), s.crossings);
        for (const UnseenCrossing& c : found) {
            EXPECT_GE(c.chickens, s.smallest);
            EXPECT_LE(c.chickens, s.largest);
        }
    }
}

TEST(UnseenWatch, BandLiesBeforeTheLineOnTheSideObjectsComeFrom) {
    const UnseenWatch watch;
    const auto middle = [](const cv::Rect& r) { return r.x + r.width / 2; };
    EXPECT_GT(middle(watch.band(kWidth, kHeight, kLine, 1)), kLine + 100);  // counted right to left
    EXPECT_LT(middle(watch.band(kWidth, kHeight, kLine, -1)), kLine - 100);
    EXPECT_NEAR(middle(watch.band(kWidth, kHeight, kLine, 0)), kLine, 1);
    // A line near the frame's edge keeps the band inside the frame.
    const cv::Rect edge = watch.band(kWidth, kHeight, kWidth - 20, 1);
    EXPECT_EQ(edge.x + edge.width, kWidth);
    EXPECT_EQ(edge.height, kHeight);
}

TEST(UnseenWatch, JudgesNothingWithoutPixels) {
    UnseenWatch watch;
    const cv::Rect band = watch.band(kWidth, kHeight, kLine, 0);
    EXPECT_TRUE(watch.band(12, 8, 6, 0).empty());  // too small a frame for a band
    int found = 0;
    for (int f = 0; f < 200; ++f) {
        // Blank frames (detections that come from no pixels) never differ from the belt.
        const cv::Mat blank(band.height, band.width, CV_8UC3, cv::Scalar::all(0));
        found +=
            static_cast<int>(watch.on_frame(frame_time(f), blank, band, {}, 425, kChicken).size());
    }
    EXPECT_EQ(found, 0);
    EXPECT_EQ(found, 0);
}

// The model-fit signal: one board-sized unseen crossing raises it at once,
// bird-sized ones only when several come close together; chickens counted
// without one clear it.
TEST(UnseenSignal, RaisesOnABoardOrSeveralBirdsAndClears) {
    struct Step {
        double at;
        std::vector<double> unseen;
        int counted;
        bool raised_after;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"one board-sized", {{1, {1.5}, 0, true}, {2, {}, 19, true}, {3, {}, 1, false}}},
        {"one bird-sized", {{1, {0.7}, 0, false}, {2, {}, 5, false}}},
        {"three birds within the window",
         {{1, {0.7}, 0, false}, {5, {0.6}, 0, false}, {20, {0.8}, 0, true}}},
        {"three birds too far apart",
         {{1, {0.7}, 0, false}, {40, {0.6}, 0, false}, {80, {0.8}, 0, false}}},
        {"another while raised holds it",
         {{1, {2.0}, 0, true},
          {2, {}, 15, true},
          {3, {0.7}, 0, true},
          {4, {}, 15, true},
          {5, {}, 5, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFitMonitor fit;
        for (const Step& s : c.steps) {
            FitFrame f;
            f.time = kT0 + std::chrono::duration_cast<FrameClock::duration>(
                               std::chrono::duration<double>(s.at));
            f.unseen = s.unseen;
            f.counted.assign(static_cast<size_t>(s.counted), FitFrame::Counted{80, 70, 0.9f});
            fit.on_frame(f);
            EXPECT_EQ(fit.active(FitSignal::Unseen), s.raised_after) << "at " << s.at;
        }
    }
    EXPECT_STREQ(fit_signal_name(FitSignal::Unseen), "unseen");
}

}  // namespace unseen_test
