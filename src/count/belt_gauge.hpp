#pragma once
// The belt's speed and the chickens' width as the pace check needs them,
// measured where the birds are whole: around the counting line.
//
// The tracker's own motion model is no gauge for this. Its velocities are in
// steps of the shortest recent frame interval, which on a live camera read
// newest-frame can be a few milliseconds (two frames handed over back to
// back), and they are learned partly while a bird enters the frame, when its
// box is cut by the frame's edge and its centre moves at half the belt's
// speed. Here a track's speed is the distance its detections moved while
// within a few of its widths of the line, over the frames' own times, and a
// chicken's width is its detection's width there.
//
// Owns only its samples. Lifecycle: construct -> on_frame() once per frame
// with detections -> read the figures at any time. One thread (the frame
// loop's). Never fails: too little seen leaves the figures unknown.
#include <chrono>
#include <cstddef>
#include <deque>
#include <unordered_map>
#include <vector>

#include "count/line_crossing.hpp"

class BeltGauge {
  public:
    // One detection of a track that has been matched often enough to be
    // taken for an object on the belt.
    struct Sighting {
        int track_id = 0;
        bool chicken = false;
        float cx = 0.0f, cy = 0.0f;
        float width = 0.0f;
    };

    void on_frame(FrameClock::time_point now, int line_x, const std::vector<Sighting>& seen);

    // Known once a few birds were measured: one bird's width says little of
    // the rest (birds on one belt differ by up to half).
    bool known() const { return birds_ >= kMinBirds && px_per_second_ > 0.0; }
    // From the first bird on: rough, but enough to size what else the belt
    // carried (a line whose model sees few birds may take long to be known).
    bool roughly_known() const { return birds_ >= 1 && px_per_second_ > 0.0 && width_ > 0.0; }
    double px_per_second() const { return px_per_second_; }
    double chicken_width() const { return width_; }

    // Within this many of its own widths of the line, a bird is wholly in
    // the frame (the line is far from the edges) and measured.
    static constexpr float kBandWidths = 3.0f;
    // A track's speed is taken over at least this long a stretch, so that the
    // jitter of its boxes and of a live frame's time are a small part of it.
    static constexpr double kMinBaselineSeconds = 0.2;
    static constexpr int kMinBirds = 5;
    // The speed is the median of the samples of this many last seconds, the
    // width the median of the last kWidthBirds birds' (a sparse belt brings a
    // bird every few seconds, and a few birds' median strays).
    static constexpr double kWindowSeconds = 20.0;
    static constexpr size_t kWidthBirds = 25;

  private:
    struct Entry {
        FrameClock::time_point first_at, last_at;
        float x = 0.0f, y = 0.0f;
        bool width_taken = false;
    };
    struct Sample {
        FrameClock::time_point at;
        double value;
    };
    static double median_of(const std::deque<Sample>& samples, std::vector<double>& scratch);

    std::unordered_map<int, Entry> entered_;  // track id -> where it entered the band
    std::deque<Sample> speeds_, widths_;
    std::vector<double> scratch_;
    double px_per_second_ = 0.0;
    double width_ = 0.0;
    long birds_ = 0;  // chickens measured at the line
};
