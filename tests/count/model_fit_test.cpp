#include "count/model_fit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace model_fit_test {

FrameClock::time_point fit_at(double seconds) {
    return FrameClock::time_point{} +
           std::chrono::duration_cast<FrameClock::duration>(std::chrono::duration<double>(seconds));
}

// A stretch of belt: `birds` chickens counted one every `every` seconds, each
// with a box of `w` x `h`, a score and the chicken tracks begun for it, in a
// frame with ten whole chicken boxes of which `low` score 0.5, the rest 0.9;
// then, when `board`, a cutting board, or, when `ended`, a batch closed
// otherwise. When `followed`, each bird's track is matched with its box in
// that many frames before the one it is counted in, where its box is
// `cross_w` x `cross_h` when those are given (a stray box the tracker took).
struct Stretch {
    int birds = 0;
    float w = 80, h = 70, score = 0.9f;
    int low = 0;
    int tracks = 1;
    bool board = false;
    bool ended = false;
    double every = 1.0;
    int followed = 0;
    float cross_w = 0, cross_h = 0;
};

Stretch birds(int n) {
    Stretch s;
    s.birds = n;
    return s;
}
Stretch with_board(Stretch s) {
    s.board = true;
    return s;
}
Stretch sized(Stretch s, float w, float h) {
    s.w = w;
    s.h = h;
    return s;
}
Stretch doubtful(Stretch s, int low) {
    s.low = low;
    return s;
}
Stretch tracked(Stretch s, int tracks) {
    s.tracks = tracks;
    return s;
}
Stretch spaced(Stretch s, double every) {
    s.every = every;
    return s;
}
Stretch followed(Stretch s, int frames) {
    s.followed = frames;
    return s;
}
Stretch stray_at_crossing(Stretch s, float w, float h) {
    s.cross_w = w;
    s.cross_h = h;
    return s;
}

struct Case {
    const char* name;
    ModelFitSettings settings;
    std::vector<std::pair<int, int>> history;  // stored batches: chickens, tracks
    std::vector<Stretch> belt;
    // What was said, in order: the signal's name and + raised, ~ still, - cleared.
    std::vector<std::string> said;
    std::string active_at_end;
};

ModelFitSettings with_baseline(double b) {
    ModelFitSettings s;
    s.score_baseline = b;
    return s;
}
ModelFitSettings new_line_tracks(double per_bird) {
    ModelFitSettings s;
    s.new_line_ids_per_bird = per_bird;
    return s;
}
ModelFitSettings new_line_batch(double chickens) {
    ModelFitSettings s;
    s.new_line_batch_chickens = chickens;
    return s;
}

// Six chickens and a board, `n` times: a line the model fits.
std::vector<Stretch> fitting_line(int n) {
    std::vector<Stretch> belt;
    for (int i = 0; i < n; ++i) belt.push_back(with_board(birds(6)));
    return belt;
}

std::vector<std::string> run(ModelFitMonitor& m, const std::vector<Stretch>& belt, double& t) {
    std::vector<std::string> said;
    const auto note = [&](const std::vector<FitNotice>& notices) {
        for (const FitNotice& n : notices)
            said.push_back(std::string(fit_signal_name(n.signal)) +
                           (n.kind == FitNotice::Kind::Raised  ? "+"
                            : n.kind == FitNotice::Kind::Still ? "~"
                                                               : "-"));
    };
    int track = 0;
    for (const Stretch& s : belt) {
        for (int i = 0; i < s.birds; ++i) {
            // A frame where the bird's tracks begin, the frames its track is
            // followed in, then the frame it is counted in.
            FitFrame begun;
            begun.time = fit_at(t);
            begun.new_chicken_tracks = s.tracks;
            note(m.on_frame(begun));
            ++track;
            for (int k = 0; k < s.followed; ++k) {
                FitFrame seen;
                seen.time = fit_at(t + 0.4 * s.every * (k + 1) / (s.followed + 1));
                seen.tracked.push_back({track, s.w, s.h});
                note(m.on_frame(seen));
            }
            t += 0.5 * s.every;
            FitFrame counted;
            counted.time = fit_at(t);
            const float w = s.cross_w > 0 ? s.cross_w : s.w, h = s.cross_h > 0 ? s.cross_h : s.h;
            counted.counted.push_back({w, h, s.score, s.followed > 0 ? track : -1});
            if (s.followed > 0) counted.tracked.push_back({track, w, h});
            for (int b = 0; b < 10; ++b) counted.whole_scores.push_back(b < s.low ? 0.5f : 0.9f);
            note(m.on_frame(counted));
            t += 0.5 * s.every;
        }
        if (s.board || s.ended) {
            FitFrame end;
            end.time = fit_at(t);
            end.boards = s.board ? 1 : 0;
            end.batch_ended = s.ended;
            note(m.on_frame(end));
            t += s.every;
        }
    }
    return said;
}

// A belt moving `speed` px a frame past a view 1,200 px wide, birds 80 px
// wide and 120 px apart (ten in view), 6,000 px of it. Of every ten birds the
// last `doubtful` score 0.5, the rest 0.9; when `touching`, four touching
// birds (the 20th to the 23rd) score 0.5 while the first of them moves 60 px
// (on a belt at 3 px a frame, 20 frames of 40 % of the boxes in view).
std::vector<std::string> belt_at(ModelFitMonitor& m, float speed, int doubtful, bool touching) {
    std::vector<std::string> said;
    const auto centre = [&](int frame, int bird) { return speed * frame - 120.0f * bird; };
    for (int frame = 0; speed * frame < 6000.0f; ++frame) {
        FitFrame f;
        f.time = fit_at(frame / 25.0);
        const bool touch = touching && centre(frame, 20) >= 600.0f && centre(frame, 20) < 660.0f;
        for (int bird = 0; bird < 60; ++bird) {
            const float cx = centre(frame, bird);
            if (cx < 40.0f || cx > 1160.0f) continue;
            f.tracked.push_back({bird + 1, 80, 70, cx, 300});
            const bool low = bird % 10 >= 10 - doubtful || (touch && bird >= 20 && bird < 24);
            f.whole_scores.push_back(low ? 0.5f : 0.9f);
        }
        for (const FitNotice& n : m.on_frame(f))
            said.push_back(std::string(fit_signal_name(n.signal)) +
                           (n.kind == FitNotice::Kind::Raised ? "+" : "?"));
    }
    return said;
}

TEST(ModelFitMonitor, WeighsEachBirdAlikeAtAnyBeltSpeed) {
    // Taken in every frame, a few doubtful birds on a slow belt fill the
    // window for as many frames as they take to pass.
    const std::vector<std::tuple<float, int, bool, std::vector<std::string>>> cases = {
        {3.0f, 0, true, {}},
        {15.0f, 0, true, {}},
        {3.0f, 1, false, {}},
        {3.0f, 4, false, {"low_score+"}},
        {15.0f, 4, false, {"low_score+"}},
    };
    for (const auto& [speed, doubtful, touching, said] : cases) {
        SCOPED_TRACE(testing::Message() << speed << " px a frame, " << doubtful
                                        << " of 10 doubtful, touching " << touching);
        ModelFitMonitor m(with_baseline(0.91));
        EXPECT_EQ(belt_at(m, speed, doubtful, touching), said);
    }
}

TEST(ModelFitMonitor, RaisesEachSignOnceRepeatsItWhileItLastsAndClearsItOnce) {
    std::vector<Stretch> board_as_bird = fitting_line(2);
    board_as_bird.push_back(sized(birds(1), 150, 110));  // about three birds' area
    for (const Stretch& s : fitting_line(4)) board_as_bird.push_back(s);

    std::vector<Stretch> two_odd = fitting_line(2);
    two_odd.push_back(sized(birds(1), 150, 110));
    two_odd.push_back(birds(3));
    two_odd.push_back(sized(birds(1), 40, 160));  // a shape no bird has
    for (const Stretch& s : fitting_line(4)) two_odd.push_back(s);

    std::vector<Stretch> too_small = fitting_line(2);
    too_small.push_back(sized(birds(1), 30, 30));

    // Every box doubtful for about 16 minutes, then none.
    std::vector<Stretch> low = {spaced(doubtful(birds(100), 10), 10.0), birds(25)};
    // A share that swings about the limit (22 %) once it was crossed.
    std::vector<Stretch> hovering = {doubtful(birds(20), 3)};
    for (int i = 0; i < 10; ++i) {
        hovering.push_back(doubtful(birds(4), 1));
        hovering.push_back(doubtful(birds(4), 3));
    }

    std::vector<Stretch> no_board = {birds(18), birds(1), with_board(birds(0)), birds(5)};
    std::vector<Stretch> timed_out = {birds(15), []() {
                                          Stretch s = birds(0);
                                          s.ended = true;
                                          return s;
                                      }(),
                                      birds(15)};

    std::vector<Stretch> broken = fitting_line(2);
    broken.push_back(tracked(birds(30), 4));
    for (const Stretch& s : fitting_line(4)) broken.push_back(s);
    // A moment in which the detector lost every bird in view: 15 new tracks at once.
    std::vector<Stretch> everything_lost = {birds(40), tracked(birds(1), 15), birds(40)};

    // Birds whose tracks are followed: one box of the crossing frame a
    // phantom or a merge the tracker took (as a noisy detector gives them),
    // against a board taken for a chicken in every frame of its track.
    std::vector<Stretch> followed_line;
    for (int i = 0; i < 3; ++i) followed_line.push_back(followed(with_board(birds(6)), 5));
    std::vector<Stretch> stray_small = followed_line, stray_large = followed_line,
                         board_followed = followed_line, board_glimpsed = followed_line;
    stray_small.push_back(stray_at_crossing(followed(birds(1), 5), 44, 44));
    stray_large.push_back(stray_at_crossing(followed(birds(1), 5), 150, 110));
    board_followed.push_back(followed(sized(birds(1), 150, 110), 5));
    // A board the model calls a chicken only as it crosses, then never again.
    board_glimpsed.push_back(followed(sized(birds(1), 150, 110), 0));
    for (std::vector<Stretch>* belt : {&stray_small, &stray_large, &board_followed, &board_glimpsed})
        for (const Stretch& s : fitting_line(4)) belt->push_back(followed(s, 5));

    const std::vector<Case> cases = {
        {"a fitting line says nothing", with_baseline(0.91), {}, fitting_line(20), {}, ""},
        {"a board counted as a chicken", {}, {}, board_as_bird, {"odd_box+", "odd_box-"}, ""},
        {"a second odd box while it lasts is said at once", {}, {}, two_odd,
         {"odd_box+", "odd_box~", "odd_box-"}, ""},
        {"a box far smaller than the birds'", {}, {}, too_small, {"odd_box+"}, "odd_box"},
        {"too few birds to judge a box by", {}, {}, {sized(birds(1), 150, 110), birds(3)}, {}, ""},
        {"scores fall below the baseline, last, and come back", with_baseline(0.91), {}, low,
         {"low_score+", "low_score~", "low_score~", "low_score~", "low_score-"}, ""},
        {"a share swinging about the limit does not flap", with_baseline(0.91), {}, hovering,
         {"low_score+"}, "low_score"},
        {"a few doubtful boxes, as on a belt the model fits", with_baseline(0.91), {},
         {doubtful(birds(60), 1)}, {}, ""},
        {"no baseline, no judgement of scores", {}, {}, {doubtful(birds(30), 10)}, {}, ""},
        {"no board for three usual batches of a new line", new_line_batch(6), {}, no_board,
         {"no_board+", "no_board-"}, ""},
        {"a batch closed by its timeout ends the long batch too", new_line_batch(6), {},
         timed_out, {}, ""},
        {"the line's own batches replace the new line's figure", new_line_batch(1000),
         {{10, 11}, {9, 10}, {11, 12}}, {birds(31)}, {"no_board+"}, "no_board"},
        {"tracks break up and mend", new_line_tracks(1.5), {}, broken,
         {"broken_tracks+", "broken_tracks-"}, ""},
        {"a new line's tracks are not judged before it has its own figure", {}, {}, broken, {},
         ""},
        {"the line's own tracks judge them once it has them", {}, {{40, 44}, {36, 40}, {44, 48}},
         broken, {"broken_tracks+", "broken_tracks-"}, ""},
        {"a line whose tracks always break is its own usual", {},
         {{10, 40}, {10, 42}, {10, 38}}, {tracked(birds(30), 4)}, {}, ""},
        {"every bird in view tracked anew at once is no breaking up", {},
         {{40, 44}, {36, 40}, {44, 48}}, everything_lost, {}, ""},
        {"a stray small box in a followed bird's crossing frame", {}, {}, stray_small, {}, ""},
        {"a stray large box in a followed bird's crossing frame", {}, {}, stray_large, {}, ""},
        {"a board counted as a chicken, large in every frame of its track", {}, {},
         board_followed, {"odd_box+", "odd_box-"}, ""},
        {"a board seen as a chicken only as it crosses", {}, {}, board_glimpsed,
         {"odd_box+", "odd_box-"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFitMonitor m(c.settings);
        for (const auto& [chickens, tracks] : c.history) m.learn(chickens, tracks);
        double t = 0.0;
        EXPECT_EQ(run(m, c.belt, t), c.said);
        EXPECT_EQ(m.active_names(), c.active_at_end);
    }
}

TEST(ModelFitMonitor, FlagsTheOddBoxAmongAFramesCountsAndKeepsItOutOfTheBirdsSize) {
    ModelFitMonitor m;
    double t = 0.0;
    run(m, fitting_line(2), t);
    FitFrame f;
    f.time = fit_at(t);
    f.counted = {{80, 70, 0.9f}, {150, 110, 0.6f}, {82, 68, 0.9f}};
    m.on_frame(f);
    EXPECT_EQ(m.odd_in_frame(), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(m.odd_boxes(), 1);
    EXPECT_NEAR(m.last_odd_area_ratio(), 150.0 * 110 / (80 * 70), 0.05);
    // The board's box taught nothing: the next one like it is odd as well.
    f.time = fit_at(t + 1);
    f.counted = {{150, 110, 0.6f}};
    m.on_frame(f);
    EXPECT_EQ(m.odd_boxes(), 2);
    EXPECT_NEAR(m.last_area_apart(), 150.0 * 110 / (80 * 70), 0.05);
}

}  // namespace model_fit_test
