#pragma once
// Whether the model fits the line it counts. A model trained on another belt,
// light or birds counts without failing anywhere: it misses the cutting
// boards (no batch ever closes), takes a board for a chicken, scores the
// birds it finds lower than it did on its own frames, or loses them from
// frame to frame so that one bird gets several tracks. Each of these shows in
// what the counting core already sees, and each is watched here:
//
//   no_board       chickens keep crossing with no board for far longer than
//                  the line's batches usually run (learned from its batches;
//                  a setting for a new line);
//   odd_box        a counted "chicken" whose box is far from the size or shape
//                  of the chickens counted before it (a board is about three
//                  times a bird's area); a bird is judged by its track's
//                  recent boxes, so that one stray box the tracker took in
//                  the crossing frame does not make it odd;
//   low_score      the detector's confidence drifts: of the chickens it
//                  finds whole in the frame, far more score well below the
//                  model's own baseline than on frames it fits;
//   broken_tracks  chicken tracks per counted bird rise well above the line's
//                  usual figure;
//   unseen         something crossed the line that no detection explains: a
//                  board the model never finds, or birds it misses (judged
//                  from the pixels at the line, see UnseenWatch).
//
// A signal is raised once when it starts, said again now and then while it
// lasts and cleared once, with a margin on the way back, so a figure that
// hovers at a limit does not flap.
//
// Pure: no files, no clocks; the caller passes each frame's own time (video
// time for a file, the clock for a live run) and the line's stored batches.
// Owns only its figures and the recent boxes and centres of the chicken
// tracks in view.
// Lifecycle: construct -> learn() for each stored batch of the line, oldest
// first -> on_frame() once per processed frame.
// One thread (the frame loop's). Never fails: too little seen judges nothing.
#include <array>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "count/line_crossing.hpp"

enum class FitSignal { NoBoard = 0, OddBox = 1, LowScore = 2, BrokenTracks = 3, Unseen = 4 };
constexpr int kFitSignals = 5;

// "no_board", "odd_box", "low_score", "broken_tracks", "unseen": the names the batch's
// health, the page and the metrics use.
const char* fit_signal_name(FitSignal s);

struct ModelFitSettings {
    // A batch far longer than usual. Until the line has stored
    // `learn_batches` batches, its usual batch is `new_line_batch_chickens`.
    double new_line_batch_chickens = 500.0;
    int learn_batches = 3;
    int history_batches = 20;  // the line's figures are medians over these
    double long_batch_factor = 3.0;

    // A box unlike the chickens': its area more than `odd_area_ratio` times
    // (or less than its inverse) the median of the chickens counted before
    // it, or its long side over short side that far from theirs. Judged once
    // `box_reference` chickens were counted; cleared after `odd_clear_after`
    // counted chickens without one.
    // Birds of one belt differ in size by twice; a board is about three times one.
    double odd_area_ratio = 2.6;
    double odd_aspect_ratio = 2.2;
    int box_reference = 8;
    int box_history = 25;
    int odd_clear_after = 20;
    // A counted bird's area and shape: the medians over its track's last
    // `track_boxes` boxes. A noisy detector hands a track a stray box now and
    // then (a phantom where the bird was missed), and the crossing frame may
    // be the one; a board taken for a chicken is large in every frame. A
    // track not matched for `track_forget_seconds` is forgotten.
    int track_boxes = 7;
    double track_forget_seconds = 10.0;

    // The model's baseline: the median score of whole chickens on its own
    // frames (0: unknown, not judged). A chicken box scoring more than
    // `score_drop` below it is a doubtful one; raised when more than
    // `low_share` of the last `score_window` whole chicken boxes taken are,
    // cleared below half that. A model that fits the line finds a few such
    // boxes (birds half hidden by a neighbour, a board's edge); one that does
    // not finds many (reflections, birds of a colour it never saw).
    // A frame's boxes are taken once the belt has moved `score_step` of a
    // bird's width since the last frame taken (the median motion and width
    // of the chicken tracks in view; every frame while that is not known),
    // so each bird weighs the same at any belt speed: taken in every frame,
    // a couple of doubtful birds on a slow belt fill the window for the
    // hundreds of frames they stay in view.
    double score_baseline = 0.0;
    double score_drop = 0.15;
    int score_window = 80;
    double low_share = 0.22;
    double score_step = 0.25;
    int counted_scores = 7;  // counted birds the score median is taken over

    // Chicken tracks begun per counted bird over the last `ids_window`
    // counted birds, against the line's usual figure (`new_line_ids_per_bird`
    // until it has its own): raised above `ids_factor` times it, cleared below
    // 0.8 of that. A new line's figure is not guessed (0: not judged until the
    // line has its own): the tracker breaks a fitting model's tracks into up
    // to 5 per bird on a slow, dense belt, and 1 to 2 on a fast one.
    // The window holds well more birds than a frame shows: a moment in which
    // the detector loses everything (two frames without a box) gives every
    // bird in view a new track at once, about 15 on a noisy 6-lane stream,
    // and over a window of 10 birds that alone looks like tracks breaking.
    double new_line_ids_per_bird = 0.0;
    double ids_factor = 2.0;
    int ids_window = 30;

    // Unseen crossings (sized in chickens): raised at once by one of
    // `unseen_board` chickens or more (a board is about one and a half, a bird under one),
    // or by `unseen_birds` of any size within `unseen_window` seconds;
    // cleared after `unseen_clear_after` chickens counted without one.
    double unseen_board = 1.1;
    int unseen_birds = 3;
    double unseen_window = 30.0;
    int unseen_clear_after = 20;

    // While a signal lasts it is said again this often.
    double repeat_seconds = 300.0;
};

// What one processed frame showed.
struct FitFrame {
    FrameClock::time_point time{};
    // Chicken tracks established in this frame: matched as often as the
    // tracker takes to confirm a track (a box of a frame or two is none).
    int new_chicken_tracks = 0;
    int boards = 0;              // cutting boards that crossed the line
    // The open batch ended in this frame for another reason (a timeout, the
    // day's cutoff): chickens stopped, so a batch that ran long ends too.
    bool batch_ended = false;
    struct Counted {
        float width = 0.0f;
        float height = 0.0f;
        float score = 0.0f;
        int track_id = -1;  // its track among `tracked`; -1: judged by this box alone
    };
    std::vector<Counted> counted;  // chickens counted in this frame
    // Every chicken track the tracker matched in this frame, with its box.
    struct Tracked {
        int track_id = 0;
        float width = 0.0f;
        float height = 0.0f;
        float cx = 0.0f, cy = 0.0f;  // its centre
    };
    std::vector<Tracked> tracked;
    // The scores of the chicken boxes the counting core kept that lie whole
    // inside the frame.
    std::vector<float> whole_scores;
    // Crossings of the line no detection explains that ended in this frame,
    // each one's size in chickens; none when the frame's pixels are not watched.
    std::vector<double> unseen;
};

struct FitNotice {
    enum class Kind { Raised, Still, Cleared };
    FitSignal signal;
    Kind kind;
};

class ModelFitMonitor {
  public:
    explicit ModelFitMonitor(const ModelFitSettings& settings = {});

    // One stored batch of the line: its chickens and the chicken tracks begun
    // while it was open (0: not known, its count still teaches the batch
    // size). A batch that ran long, or whose tracks broke, teaches nothing of
    // that: give 0 for its chickens, or for its tracks.
    void learn(int chickens, int chicken_tracks, int tracks_of_chickens = -1);

    // The signals raised, said again or cleared by this frame, in signal order.
    const std::vector<FitNotice>& on_frame(const FitFrame& frame);
    // Of this frame's counted chickens, those whose box is odd (same order).
    const std::vector<bool>& odd_in_frame() const { return odd_in_frame_; }

    bool active(FitSignal s) const { return state_[static_cast<size_t>(s)].active; }
    bool any_active() const;
    // The active signals' names, comma-separated; empty when none.
    std::string active_names() const;

    // The figures behind the judgements, for the lines that say them.
    int chickens_since_board() const { return since_board_; }
    double usual_batch_chickens() const;
    double usual_ids_per_bird() const;
    // Over the recent window, or the birds counted so far from the 10th; 0 before.
    double ids_per_bird() const;
    double score_median() const;  // of the recent counted birds; 0 before any
    // Of the recent whole chicken boxes, the share scoring well below the
    // baseline; 0 before the window is full or without a baseline.
    double low_score_share() const;
    double score_baseline() const { return s_.score_baseline; }
    int odd_boxes() const { return odd_boxes_; }  // in all
    double last_odd_area_ratio() const { return last_odd_area_; }
    double last_odd_aspect_ratio() const { return last_odd_aspect_; }
    int unseen_crossings() const { return unseen_total_; }  // in all
    double last_unseen_size() const { return last_unseen_; }  // in chickens
    // The last judged chicken's area and shape against the chickens' (larger
    // over smaller, as the limits take them): how near a fitting line comes.
    double last_area_apart() const { return last_area_apart_; }
    double last_aspect_apart() const { return last_aspect_apart_; }
    // How long the signal has lasted (0 when not active).
    double spell_seconds(FitSignal s) const;

  private:
    struct State {
        bool active = false;
        FrameClock::time_point since{};
        FrameClock::time_point said{};
    };
    void set(FitSignal s, bool on, FrameClock::time_point now);
    void follow_tracks(const FitFrame& f);
    bool judge_box(const FitFrame::Counted& c);
    void judge_unseen(const FitFrame& f);

    ModelFitSettings s_;
    std::array<State, kFitSignals> state_{};
    std::vector<FitNotice> notices_;
    std::vector<bool> odd_in_frame_;
    FrameClock::time_point now_{};

    std::deque<int> batch_sizes_;         // the line's recent batches' chickens
    // and their chicken tracks and chickens: a batch's tracks may begin in
    // the batch before, so the line's figure is their sum over the sum.
    std::deque<std::pair<int, int>> tracks_of_batches_;
    int since_board_ = 0;
    int tracks_since_board_ = 0;
    // The signals raised while the present batch was open: it teaches nothing of them.
    bool long_in_batch_ = false;
    bool broken_in_batch_ = false;

    std::deque<float> areas_, aspects_;  // of the recent chickens not found odd
    // The recent boxes of the chicken tracks in view.
    struct TrackBoxes {
        std::deque<float> areas, aspects;
        FrameClock::time_point seen{};
        float cx = 0.0f, cy = 0.0f;
    };
    std::unordered_map<int, TrackBoxes> track_boxes_;
    int odd_boxes_ = 0;
    int normal_since_odd_ = 0;
    double last_odd_area_ = 0.0;
    double last_odd_aspect_ = 0.0;
    double last_area_apart_ = 0.0;
    double last_aspect_apart_ = 0.0;

    bool take_scores(const FitFrame& f);

    std::deque<float> scores_;
    // How far the belt moved since the last frame whose scores were taken
    // (-1: not known in this frame), and the tracked birds' width.
    double belt_moved_ = 0.0, belt_step_ = -1.0;
    double bird_width_ = 0.0;
    FrameClock::time_point last_frame_{};
    bool had_frame_ = false;
    std::deque<bool> low_boxes_;
    int low_in_window_ = 0;
    long tracks_total_ = 0;
    std::deque<long> tracks_at_count_;  // tracks_total_ as each recent bird was counted

    std::deque<FrameClock::time_point> unseen_times_;  // recent unseen crossings
    int unseen_total_ = 0;
    int counted_since_unseen_ = 0;
    double last_unseen_ = 0.0;
};
