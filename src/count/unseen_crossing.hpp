#pragma once
// Something crossed the counting line that no detection explains. A model
// that does not fit the line may never find a board (a blue plastic board on
// a blue belt), or birds of a colour it never saw: the detections then say
// nothing at all, and only the pixels show that the belt at the line did not
// look like the belt.
//
// Watched in a band a few dozen pixels wide just before the line, split
// across the belt into cells: whatever the belt carries through it crosses
// the line a moment later, and is judged whole by the time its middle does.
// Each cell keeps its belt look (mean colour and the texture's spread, with
// their usual deviation), learned slowly on frames where no box covers it
// (with a margin around every box), in one light: the scene's light,
// brighter or dimmer, is measured on the uncovered cells and taken out. A
// cell far from its look and covered by no box is unexplained. The texture
// tells most: a board or a bird is smooth where a belt has holes, mesh or
// grain, while a belt's colour drifts in patches the size of a bird, so
// colour alone must be much further off. Unexplained cells side by side are
// a blob, and a blob that persists in the band while the belt carries an
// object through it is one unseen crossing, sized by how far the belt moved
// meanwhile (the object's length) and how far across the belt it reached.
// Most of the band changing at once is the light, learned and not judged;
// a blob longer than an object is the belt's new look, not a crossing.
//
// Pure: the caller passes each frame's band of pixels, the boxes it knows of,
// the frame's own time and the belt's speed and chickens' width as the
// counting core measures them. Owns only each cell's figures and the blobs
// in passage. Lifecycle: construct -> on_frame() per processed frame (a
// band of another place or size, the camera's view changed, starts the
// looks again) -> reset() to forget them. One thread (the frame loop's).
// Never fails: a band it cannot use judges nothing; what passes before the
// belt is measured waits to be judged until it is (a few seconds at most).
#include <array>
#include <vector>

#include <opencv2/core.hpp>

#include "count/line_crossing.hpp"

struct UnseenSettings {
    // The band: this share of the frame's width, its middle this share of
    // the width before the line (on the side the counted objects come from;
    // on the line when they are counted both ways).
    double band_share = 0.04;
    double upstream_share = 0.15;
    int min_band_px = 8;
    // Cells across the belt (the frame's height), and the fewest pixels each.
    int cells = 24;
    int min_cell_px = 6;
    // A cell's look follows the belt at this rate on frames no box covers,
    // and is judged once it has learned from `learn_frames` of them.
    double learn_rate = 0.03;
    int learn_frames = 25;
    // Far from the belt look: its colour more than `far_colour` times its
    // usual deviation away, or its texture `far_texture` times (the
    // deviations never taken below the floors, in grey levels).
    double far_colour = 8.0;
    double far_texture = 4.0;
    double colour_floor = 2.0;
    double texture_floor = 1.0;
    // Beyond this many deviations a cell teaches its look only slowly.
    double settled = 2.5;
    // More than this share of the uncovered cells far at once is the light
    // or the camera, not an object.
    double whole_band = 0.6;
    // Around every box: this share of its size on each side, at least `margin_px`.
    double box_margin = 0.15;
    int margin_px = 6;
    // A blob missing from this many processed frames in a row has passed.
    int gap_frames = 2;
    // An unseen crossing: in the band for `min_frames` frames at least, its
    // length (belt moved while seen, less the band) from `min_length` to
    // `max_length` chickens' widths, across the belt `min_across` of one.
    int min_frames = 3;
    double min_length = 0.4;
    double max_length = 4.0;
    double min_across = 0.4;
    // What passed before the belt's speed was known is judged once it is,
    // if that is within this many seconds.
    double wait_for_belt_s = 10.0;
};

// A box some detection or track accounts for, in frame pixels.
struct UnseenBox {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// One unseen crossing: its size in chickens (length times reach across, over
// a chicken's width squared) and its extent.
struct UnseenCrossing {
    double chickens = 0.0;
    double length_px = 0.0;
    double across_px = 0.0;
    int frames = 0;
};

class UnseenWatch {
  public:
    explicit UnseenWatch(const UnseenSettings& settings = {});

    // The band of a `width` x `height` frame whose line is at `line_x`, the
    // objects coming from the right (`from` +1, counted right to left), the
    // left (-1) or either (0); empty when the frame is too small for one.
    cv::Rect band(int width, int height, int line_x, int from) const;

    // One processed frame: `band_pixels` (8-bit BGR) are the frame's pixels
    // in `where` (as band() gave it); `boxes` every box some detection or
    // track accounts for; `px_per_second` the belt's speed and `chicken_px`
    // a chicken's width along it (0: not known yet, nothing is judged).
    // Returns the crossings that ended with this frame.
    const std::vector<UnseenCrossing>& on_frame(FrameClock::time_point time,
                                                const cv::Mat& band_pixels, const cv::Rect& where,
                                                const std::vector<UnseenBox>& boxes,
                                                double px_per_second, double chicken_px);

    // Forgets every cell's look and the blobs in passage.
    void reset();

  private:
    static constexpr int kFigures = 4;  // blue, green, red means; grey spread
    struct Cell {
        std::array<double, kFigures> mean{};
        std::array<double, kFigures> dev{};
        int learned = 0;
    };
    struct Passage {
        int first_cell = 0, last_cell = 0;  // the cells it reached, in all
        int missed = 0;                     // processed frames in a row without it
        double moved_px = 0.0;              // the belt's travel while it was in the band
        double unmeasured_s = 0.0;          // time in the band before the belt was measured
        int frames = 0;
        bool touched = false;  // seen in this frame
        FrameClock::time_point closed{};
    };

    void close(const Passage& p, double px_per_second, double chicken_px, int band_px,
               int cell_px);

    UnseenSettings s_;
    cv::Rect where_{};
    std::vector<Cell> cells_;
    std::vector<bool> covered_, unexplained_;
    std::vector<double> z_;  // each cell's distance from its look, in deviations
    std::vector<std::array<double, kFigures>> figures_;
    std::array<double, kFigures> light_{1.0, 1.0, 1.0, 1.0};  // the last frame's gain
    std::vector<double> ratios_;
    std::vector<Passage> passages_;
    std::vector<Passage> waiting_;  // passed before the belt was measured
    bool have_time_ = false;
    FrameClock::time_point last_time_{};
    std::vector<UnseenCrossing> ended_;
};
