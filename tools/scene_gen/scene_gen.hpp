#pragma once
// Synthetic conveyor scenes: a textured belt with "chickens" (class 0) and cutting boards
// (class 1) moving right to left. Everything is a pure function of the seed; any thread may
// use its own Scene. Rendering never fails for sizes of at least 64 x 64 pixels.
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

// How the belt, the light and the objects look. Standard is the look the bundled model was
// trained on: a seed renders it exactly as it always has. Plant is a look that model has never
// seen: a wet stainless mesh or plastic modular belt with still reflections of the lamps, warm
// or cool and dimmer light with a mains beat, birds from white to corn-fed orange with wet
// highlights, and white, green or blue plastic boards with rounded corners, some with a handle
// slot. The belt's order, spacing, motion and the boxes follow the same rules in both looks.
enum class SceneLook { Standard, Plant };

// One object as it appears in one rendered frame: the tight box of its visible pixels.
struct SceneBox {
    int object_id = 0;                     // 0-based, in order of appearance on the belt
    int class_id = 0;                      // 0 chicken, 1 cutting board
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // frame pixels, clipped to the frame
    float visible = 1;                     // share of the object's box inside the frame
    float cx() const { return 0.5f * (x1 + x2); }
};

struct SceneConfig {
    int width = 1280;
    int height = 720;
    uint64_t seed = 1;
    int chickens = 10;
    int boards = 1;
    float speed = 0;  // belt speed in pixels per frame; 0 picks width / 75
    // Gap between neighbours on the belt, as a share of the object's width, drawn uniformly from
    // [gap_min, gap_max]; negative values overlap.
    float gap_min = -0.08f;
    float gap_max = 0.9f;
    // Share of the objects laid right against the one before them (gap -6 % to +2 %).
    float touching = 0.0f;
    // The belt's speed varies as speed * (1 + speed_wobble * sin(2 pi f / wobble_period)).
    float speed_wobble = 0.0f;
    float wobble_period = 250.0f;
    // The scene's light varies as 1 + light_change * sin(2 pi f / light_period).
    float light_change = 0.0f;
    float light_period = 180.0f;
    SceneLook look = SceneLook::Standard;
};

// Deterministic random numbers that do not depend on the standard library's distributions.
class SceneRng {
  public:
    explicit SceneRng(uint64_t seed);
    uint64_t next();
    double uniform(double lo, double hi);
    int uniform_int(int lo, int hi);  // inclusive
    double normal();

  private:
    uint64_t s_;
};

// A belt clip: the chickens come in groups, each group followed by a board (boards spread
// evenly over the chickens). Objects enter at the right edge and leave at the left edge.
class Scene {
  public:
    explicit Scene(const SceneConfig& cfg);
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    int frame_count() const { return frames_; }
    int width() const;
    int height() const;
    // How far the belt has moved at frame f, in pixels.
    double belt_travel(double f) const;
    int object_count() const;
    // The plant look's belt is a stainless wire mesh (else a plastic modular belt).
    bool mesh_belt() const;
    int object_class(int object_id) const;
    // Renders frame `f` into `out` (BGR, width x height) and lists the visible objects.
    void render(int f, cv::Mat& out, std::vector<SceneBox>& boxes) const;

  private:
    struct Impl;
    Impl* impl_;
    int frames_ = 0;
};

// One still training frame with objects scattered over the whole belt, partly visible ones
// at the edges included.
void render_training_frame(uint64_t seed, int width, int height, cv::Mat& out,
                           std::vector<SceneBox>& boxes, SceneLook look = SceneLook::Standard);

// Crossing of a vertical line from right to left, as the counting service tests it: the first
// frame whose box centre x is at or left of line_x while the previous frame's was right of it.
// Returns -1 when the object never crosses.
int crossing_frame(const std::vector<float>& cx_per_frame, const std::vector<bool>& visible,
                   float line_x);
