/*
 * Draws synthetic pictures of chickens and boards riding on a belt, and reports the box of each
 * object in view. The Scene constructor does the lasting random work once: it paints a belt
 * texture and one sprite per object, lines the objects up to the right of the frame and computes
 * how many frames they need to pass. render then composes a frame from that fixed state, shifting
 * belt and objects left by belt_travel before it applies light, blur and noise. The draws come
 * from generators seeded by the configuration, so their order decides what a scene looks like.
 */
#include "scene_gen.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <opencv2/imgproc.hpp>

namespace {

constexpr double kPi = 3.14159265358979323846;

// An object's appearance, rendered once: colour, coverage and the tight box of the pixels
// that are at least half covered, all relative to the patch's top-left corner.
struct Sprite {
    // Channels run blue, green, red on a 0..255 scale but are not clamped; values beyond it are
    // cut only when render converts the finished frame to 8 bits.
    cv::Mat bgr;     // CV_32FC3
    cv::Mat alpha;   // CV_32F, 0..1
    cv::Mat shadow;  // CV_32F, 0..1, same size as alpha
    cv::Rect tight;
    int class_id = 0;
};

// The position is that of the patch, not of the tight box, which can sit off-centre in it. render
// subtracts the belt's travel from x0 and leaves y alone.
struct Placed {
    Sprite sprite;
    double x0 = 0;  // patch centre x at frame 0
    double y = 0;   // patch centre y
};

// The comparison gives an 8-bit mask and boundingRect encloses its non-zero pixels; if no pixel
// reaches 0.5 the box is empty.
cv::Rect tight_box(const cv::Mat& alpha) {
    cv::Mat m = alpha >= 0.5f;
    return cv::boundingRect(m);
}

// Call this last, once alpha is filled, because the box and the shadow both derive from it. The
// shadow keeps alpha's size, so render can cut regions from both with the same patch coordinates.
void finish_sprite(Sprite& s, double unit) {
    s.tight = tight_box(s.alpha);
    double sigma = std::max(1.0, 5.0 * unit);
    cv::GaussianBlur(s.alpha, s.shadow, cv::Size(), sigma);
}

Sprite paint_plant_chicken(SceneRng& rng, double unit, const cv::Mat& mask, double a, double b);

// Body, wings, drumsticks and neck are ellipses filled into one mask, so they merge into a single
// outline with no seams. The look is tested only after the outline is complete, which is how both
// looks share the shapes; from there on each paints its own colours.
Sprite make_chicken(SceneRng& rng, double unit, SceneLook look) {
    const double a = rng.uniform(48, 80) * unit;
    const double b = a * rng.uniform(0.58, 0.8);
    // Half the patch is 1.4 a, while the drumsticks, the parts that reach furthest, end within
    // about 1.28 a of the centre. Larger limbs or offsets need a larger patch, or they are cut
    // off.
    const int size = static_cast<int>(std::ceil(2.8 * a)) | 1;
    const cv::Point2d c(size / 2.0, size / 2.0);
    const double theta = rng.uniform(0, 360);
    const double tr = theta * kPi / 180.0;
    // u points along the body and v across it, so limbs placed with them turn with the bird.
    // OpenCV takes the angle theta in degrees; the sine and cosine need it in radians.
    const cv::Point2d u(std::cos(tr), std::sin(tr));
    const cv::Point2d v(-std::sin(tr), std::cos(tr));

    cv::Mat mask = cv::Mat::zeros(size, size, CV_8U);
    auto blob = [&](cv::Point2d p, double ax, double bx, double ang) {
        // RotatedRect expects full side lengths, so the semi-axes are doubled.
        cv::ellipse(mask, cv::RotatedRect(cv::Point2f(p), cv::Size2f(2 * ax, 2 * bx), ang),
                    cv::Scalar(255), cv::FILLED, cv::LINE_AA);
    };
    blob(c, a, b, theta);
    if (rng.uniform(0, 1) < 0.9) {  // wings
        for (int side : {-1, 1}) {
            // With a = 60 and b = 40 a wing is centred 31.2 pixels to the side of the body's
            // centre and 7.2 pixels towards the neck end.
            cv::Point2d p = c + v * (side * b * 0.78) - u * (0.12 * a);
            blob(p, a * rng.uniform(0.3, 0.42), b * rng.uniform(0.22, 0.32),
                 theta + side * rng.uniform(15, 35));
        }
    }
    if (rng.uniform(0, 1) < 0.85) {  // drumsticks
        for (int side : {-1, 1}) {
            cv::Point2d p = c + u * (a * 0.88) + v * (side * b * 0.33);
            blob(p, a * rng.uniform(0.26, 0.36), b * rng.uniform(0.17, 0.24),
                 theta + side * rng.uniform(5, 25));
        }
    }
    if (rng.uniform(0, 1) < 0.6) blob(c - u * (a * 0.95), a * 0.16, b * 0.2, theta);  // neck
    if (look == SceneLook::Plant) return paint_plant_chicken(rng, unit, mask, a, b);

    // Pale yellow to pink skin, darker towards the rim, lit from one side, with fine grain.
    const double t = rng.uniform(0, 1);
    const double shade = rng.uniform(0.78, 1.12);
    const cv::Vec3d yellow(135, 200, 232), pink(160, 150, 228);
    cv::Vec3d base = (yellow * (1 - t) + pink * t) * shade;
    cv::Mat dist;
    // Distance in pixels from each point inside the outline to the nearest point outside it; zero
    // outside.
    cv::distanceTransform(mask > 127, dist, cv::DIST_L2, 3);
    cv::Mat grain(size, size, CV_32F);
    cv::RNG cvrng(rng.next());
    cvrng.fill(grain, cv::RNG::NORMAL, 0, 1);
    cv::GaussianBlur(grain, grain, cv::Size(), 1.2 * unit + 0.5);
    const double la = rng.uniform(0, 2 * kPi);
    const cv::Point2d light(std::cos(la), std::sin(la));
    Sprite s;
    s.class_id = 0;
    s.bgr.create(size, size, CV_32FC3);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // Brightness rises from 0.68 at the outline to 1 at a depth of 0.55 b. With b = 40
            // that is 22 pixels in, and at 11 pixels the factor is 0.84.
            double rim = 0.68 + 0.32 * std::min(1.0, dist.at<float>(y, x) / (0.55 * b));
            double side = 0.12 * ((x - c.x) * light.x + (y - c.y) * light.y) / a;
            double g = rim * (1.0 + side) + 0.05 * grain.at<float>(y, x);
            // Colour is written outside the outline as well, so partly covered edge pixels blend
            // skin with belt and not black with belt.
            s.bgr.at<cv::Vec3f>(y, x) = cv::Vec3f(base * g);
        }
    }
    mask.convertTo(s.alpha, CV_32F, 1.0 / 255);
    finish_sprite(s, unit);
    return s;
}

// The board is painted upright in a w x h image and then turned into a larger square patch, so
// that the grain, the dark edge and the knots all tilt together.
Sprite make_board(SceneRng& rng, double unit) {
    const int w = static_cast<int>(rng.uniform(150, 230) * unit);
    const int h = static_cast<int>(rng.uniform(85, 130) * unit);
    const double tone = rng.uniform(0.72, 1.2);
    const cv::Vec3d base = cv::Vec3d(48, 92, 150) * tone;
    // Radians per pixel, so the grain lines repeat about every 10 to 25 pixels at unit 1. Dividing
    // by unit widens them on larger boards; the floor of 0.5 limits how fine they get on small
    // ones.
    const double freq = rng.uniform(0.25, 0.6) / std::max(0.5, unit);
    const double wav = rng.uniform(20, 60) * unit;
    const double ph = rng.uniform(0, 2 * kPi);
    cv::Mat flat(h, w, CV_32FC3);
    cv::Mat noise(h, w, CV_32F);
    cv::RNG cvrng(rng.next());
    cvrng.fill(noise, cv::RNG::NORMAL, 0, 1);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Bending the row coordinate along x makes the grain lines wavy; the nested sine below
            // makes their spacing uneven.
            double yy = y + 4.0 * unit * std::sin(x / wav + ph);
            double grain = 0.5 + 0.5 * std::sin(yy * freq + 0.8 * std::sin(yy * freq * 0.31));
            double g = 0.8 + 0.2 * grain + 0.04 * noise.at<float>(y, x);
            // Distance to the nearest side, counted from 0. At unit 1 the outer three pixels (0, 1
            // and 2) are darkened.
            int edge = std::min(std::min(x, w - 1 - x), std::min(y, h - 1 - y));
            if (edge < std::max(2.0, 3 * unit)) g *= 0.7;
            flat.at<cv::Vec3f>(y, x) = cv::Vec3f(base * g);
        }
    }
    const int knots = rng.uniform_int(0, 2);
    for (int k = 0; k < knots; ++k) {
        cv::Point2f p(static_cast<float>(rng.uniform(0.15, 0.85) * w),
                      static_cast<float>(rng.uniform(0.2, 0.8) * h));
        float r = static_cast<float>(rng.uniform(4, 9) * unit);
        cv::ellipse(flat, cv::RotatedRect(p, cv::Size2f(2.4f * r, r), 0),
                    cv::Scalar(base[0] * 0.55, base[1] * 0.55, base[2] * 0.55), cv::FILLED,
                    cv::LINE_AA);
    }
    // The diagonal is the longest extent at any angle, and 4 pixels are left over for the soft
    // edge. A 200 x 100 board has a diagonal of 223.6, which gives a patch of 228.
    const int size = static_cast<int>(std::ceil(std::hypot(w, h))) + 4;
    const double angle = rng.uniform(-12, 12);
    cv::Mat rot = cv::getRotationMatrix2D(cv::Point2f(w / 2.0f, h / 2.0f), angle, 1.0);
    // The matrix turns the board about its own centre; this shift moves that centre to the middle
    // of the patch. For the 200 x 100 board it is 14 pixels right and 64 down.
    rot.at<double>(0, 2) += (size - w) / 2.0;
    rot.at<double>(1, 2) += (size - h) / 2.0;
    Sprite s;
    s.class_id = 1;
    cv::warpAffine(flat, s.bgr, rot, cv::Size(size, size), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    // A solid image sent through the same matrix gives the coverage: 1 inside, 0 outside and
    // fractions along the edge. Colour and coverage must use the same matrix and size to stay
    // aligned.
    cv::Mat ones(h, w, CV_32F, cv::Scalar(1));
    cv::warpAffine(ones, s.alpha, rot, cv::Size(size, size), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    finish_sprite(s, unit);
    return s;
}

// A horizontally periodic belt texture, one frame wide, so that it can scroll with the belt.
cv::Mat make_belt(SceneRng& rng, int width, int height, double unit, int& belt_top,
                  int& belt_bottom) {
    cv::Mat belt(height, width, CV_32FC3);
    const double level = rng.uniform(55, 150);
    const cv::Vec3d tint(rng.uniform(-18, 22), rng.uniform(-15, 15), rng.uniform(-20, 10));
    const cv::Vec3d col = cv::Vec3d(level, level, level) + tint;
    // The two bounds go back to the constructor, which keeps the objects between them where they
    // fit. Rows from belt_top up to but not including belt_bottom are belt.
    belt_top = static_cast<int>(height * rng.uniform(0.0, 0.09));
    belt_bottom = height - static_cast<int>(height * rng.uniform(0.0, 0.09));

    // Low-frequency blotches, periodic in x: a coarse grid repeated three times, enlarged,
    // middle copy kept.
    const int gw = rng.uniform_int(6, 14), gh = rng.uniform_int(3, 8);
    cv::Mat grid(gh, gw, CV_32F);
    cv::RNG cvrng(rng.next());
    cvrng.fill(grid, cv::RNG::NORMAL, 0, 1);
    // Enlarging a single copy would interpolate its left and right ends without knowing of each
    // other and leave a seam where the texture wraps. In the middle of three copies each end sees
    // its true neighbour.
    cv::Mat grid3;
    cv::hconcat(std::vector<cv::Mat>{grid, grid, grid}, grid3);
    cv::Mat big;
    cv::resize(grid3, big, cv::Size(3 * width, height), 0, 0, cv::INTER_CUBIC);
    cv::Mat blotch = big(cv::Rect(width, 0, width, height));
    const double blotch_amp = rng.uniform(3, 12);
    // One value per row, constant along x, so the streaks run in the direction of travel and
    // cannot break the period.
    std::vector<double> streak(height);
    for (auto& s : streak) s = rng.normal() * rng.uniform(1, 5);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double g = streak[y] + blotch_amp * blotch.at<float>(y, x);
            belt.at<cv::Vec3f>(y, x) = cv::Vec3f(col + cv::Vec3d(g, g, g));
        }
    }
    // Specks and belt joints, drawn with wrap-around so the period holds.
    const int specks = width * height / 2500;
    for (int i = 0; i < specks; ++i) {
        double x = rng.uniform(0, width), y = rng.uniform(0, height);
        double r = rng.uniform(0.6, 2.2) * unit;
        double d = rng.uniform(-35, 30);
        // A speck at x = 1 overhangs the left edge; its copy at width + 1 paints the overhanging
        // part at the right edge. Copies that fall wholly outside are clipped by OpenCV.
        for (double off : {-1.0 * width, 0.0, 1.0 * width}) {
            cv::circle(belt, cv::Point(static_cast<int>(x + off), static_cast<int>(y)),
                       std::max(1, static_cast<int>(r)),
                       cv::Scalar(col[0] + d, col[1] + d, col[2] + d), cv::FILLED, cv::LINE_AA);
        }
    }
    const int joints = rng.uniform_int(0, 2);
    for (int j = 0; j < joints; ++j) {
        int x = rng.uniform_int(0, width - 1);
        cv::line(belt, cv::Point(x, 0), cv::Point(x, height - 1), cv::Scalar(col * 0.7),
                 std::max(1, static_cast<int>(3 * unit)));
    }
    // Side rails outside the belt.
    const double rail = rng.uniform(30, 90);
    // The rails are painted last so that they cover the specks and joints drawn over the full
    // height.
    if (belt_top > 0)
        belt(cv::Rect(0, 0, width, belt_top)).setTo(cv::Scalar(rail, rail, rail * 1.05));
    if (belt_bottom < height)
        belt(cv::Rect(0, belt_bottom, width, height - belt_bottom))
            .setTo(cv::Scalar(rail, rail, rail * 1.05));
    return belt;
}

// The plant look's skin: the same bird shapes as the standard look, painted from white broilers
// through pink to corn-fed orange, with scald blotches, a harder light from one side and the
// wet highlights of birds fresh from the chiller.
Sprite paint_plant_chicken(SceneRng& rng, double unit, const cv::Mat& mask, double a, double b) {
    const int size = mask.rows;
    // Must be the same centre that make_chicken used for the outline, or light and highlight would
    // be off the body.
    const cv::Point2d c(size / 2.0, size / 2.0);
    const cv::Vec3d tones[] = {{205, 218, 232}, {178, 186, 232}, {92, 166, 226}, {150, 168, 206}};
    // Both picks may land on the same tone. The second never weighs more than 0.4, so the first
    // sets the character of the skin.
    const cv::Vec3d first = tones[rng.uniform_int(0, 3)], second = tones[rng.uniform_int(0, 3)];
    const double mix = rng.uniform(0, 0.4);
    const cv::Vec3d base = (first * (1 - mix) + second * mix) * rng.uniform(0.7, 1.08);
    cv::Mat dist;
    cv::distanceTransform(mask > 127, dist, cv::DIST_L2, 3);
    cv::RNG cvrng(rng.next());
    cv::Mat grain(size, size, CV_32F);
    cvrng.fill(grain, cv::RNG::NORMAL, 0, 1);
    cv::GaussianBlur(grain, grain, cv::Size(), 2.5 * unit + 0.5);
    // Only 5 x 5 random values are stretched over the whole patch, which gives a few broad patches
    // instead of grain.
    cv::Mat coarse(5, 5, CV_32F), blotch;
    cvrng.fill(coarse, cv::RNG::NORMAL, 0, 1);
    cv::resize(coarse, blotch, cv::Size(size, size), 0, 0, cv::INTER_CUBIC);
    const double blotch_amp = rng.uniform(0.0, 0.12);
    const double la = rng.uniform(0, 2 * kPi);
    const cv::Point2d light(std::cos(la), std::sin(la));
    // The highlight sits on the side that the gradient below brightens, because both use the same
    // light direction.
    const cv::Point2d spot = c + light * (0.35 * a);
    const double spot_r = rng.uniform(0.18, 0.32) * a;
    const double spot_amp = rng.uniform(25, 80);
    cv::Mat wet = cv::Mat::zeros(size, size, CV_32F);
    const int drops = rng.uniform_int(2, 9);
    for (int i = 0; i < drops; ++i) {
        const cv::Point p(static_cast<int>(c.x + rng.uniform(-0.7, 0.7) * a),
                          static_cast<int>(c.y + rng.uniform(-0.7, 0.7) * b));
        cv::circle(wet, p, std::max(1, static_cast<int>(rng.uniform(1.0, 3.0) * unit)),
                   cv::Scalar(rng.uniform(30, 70)), cv::FILLED, cv::LINE_AA);
    }
    Sprite s;
    s.class_id = 0;
    s.bgr.create(size, size, CV_32FC3);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double rim = 0.5 + 0.5 * std::min(1.0, dist.at<float>(y, x) / (0.5 * b));
            const double side = 0.22 * ((x - c.x) * light.x + (y - c.y) * light.y) / a;
            // Only the positive half of the blotch field counts, so blotches darken the skin and
            // leave the rest of it untouched.
            const double g = rim * (1.0 + side) + 0.06 * grain.at<float>(y, x) -
                             blotch_amp * std::max(0.0f, blotch.at<float>(y, x));
            const double dx = x - spot.x, dy = y - spot.y;
            // The highlight is added equally to all channels after the skin colour is scaled, so
            // it whitens instead of brightening the hue. It falls to about 61 percent at spot_r
            // from its centre.
            const double hi = spot_amp * std::exp(-(dx * dx + dy * dy) / (2 * spot_r * spot_r)) +
                              wet.at<float>(y, x);
            s.bgr.at<cv::Vec3f>(y, x) = cv::Vec3f(base * g + cv::Vec3d(hi, hi, hi));
        }
    }
    mask.convertTo(s.alpha, CV_32F, 1.0 / 255);
    finish_sprite(s, unit);
    return s;
}

// A plastic cutting board: white most often, else green or blue, rounded corners, knife
// scratches, a wet sheen across it, and on some a handle slot through which the belt shows.
Sprite make_plastic_board(SceneRng& rng, double unit) {
    const int w = static_cast<int>(rng.uniform(140, 240) * unit);
    const int h = static_cast<int>(rng.uniform(80, 150) * unit);
    const cv::Vec3d colours[] = {{222, 226, 224}, {208, 214, 218}, {95, 150, 70}, {172, 122, 52}};
    const cv::Vec3d base = colours[rng.uniform_int(0, 3)] * rng.uniform(0.8, 1.05);
    // The radius is taken from the shorter side and at most 0.3 of it, which leaves the two
    // rectangles below a positive size on boards of normal scale.
    const int r = std::max(2, static_cast<int>(rng.uniform(0.08, 0.3) * std::min(w, h)));
    cv::Mat mask = cv::Mat::zeros(h, w, CV_8U);
    // Two crossed rectangles leave the four corners open, and a disc in each one rounds it off.
    cv::rectangle(mask, cv::Rect(r, 0, w - 2 * r, h), cv::Scalar(255), cv::FILLED);
    cv::rectangle(mask, cv::Rect(0, r, w, h - 2 * r), cv::Scalar(255), cv::FILLED);
    for (cv::Point p : {cv::Point(r, r), cv::Point(w - 1 - r, r), cv::Point(r, h - 1 - r),
                        cv::Point(w - 1 - r, h - 1 - r)})
        cv::circle(mask, p, r, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
    if (rng.uniform(0, 1) < 0.4) {
        const double end = rng.uniform(0, 1) < 0.5 ? 0.1 : 0.9;
        // Zeroing the slot in the mask is enough to make it a hole: the mask becomes the alpha,
        // and render leaves the belt as it is where alpha is 0.
        cv::ellipse(mask,
                    cv::RotatedRect(cv::Point2f(static_cast<float>(end * w), h / 2.0f),
                                    cv::Size2f(std::max(4.0f, 0.07f * w), 0.4f * h), 0),
                    cv::Scalar(0), cv::FILLED, cv::LINE_AA);
    }
    cv::Mat edge_dist;
    cv::distanceTransform(mask > 127, edge_dist, cv::DIST_L2, 3);
    cv::Mat shade(h, w, CV_32F);
    cv::RNG cvrng(rng.next());
    // A gain around 1 per pixel, not a colour. The scratches overwrite it with 0.82 to 0.94, so
    // they darken any board colour in proportion.
    cvrng.fill(shade, cv::RNG::NORMAL, 1.0, 0.025);
    const int scratches = rng.uniform_int(4, 24);
    for (int i = 0; i < scratches; ++i) {
        const cv::Point p(rng.uniform_int(0, w - 1), rng.uniform_int(0, h - 1));
        const double ang = rng.uniform(0, kPi), len = rng.uniform(10, 60) * unit;
        const cv::Point q(static_cast<int>(p.x + len * std::cos(ang)),
                          static_cast<int>(p.y + len * std::sin(ang)));
        cv::line(shade, p, q, cv::Scalar(rng.uniform(0.82, 0.94)), 1, cv::LINE_AA);
    }
    const double phi = rng.uniform(0, kPi);
    const double band = rng.uniform(-0.3, 0.3) * w, band_w = rng.uniform(0.1, 0.3) * w;
    const double sheen = rng.uniform(10, 45);
    const double bevel = std::max(2.0, 3.5 * unit);
    cv::Mat flat(h, w, CV_32FC3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double g = shade.at<float>(y, x);
            // The distance is measured to the nearest empty mask pixel, and the slot counts as
            // empty, so its rim is darkened too.
            if (edge_dist.at<float>(y, x) < bevel) g *= 0.78;
            const double along = (x - w / 2.0) * std::cos(phi) + (y - h / 2.0) * std::sin(phi);
            // A soft stripe at right angles to direction phi, strongest where along equals band.
            // At a distance of band_w it has dropped to 1/e, for example from 30 to about 11.
            const double hi = sheen * std::exp(-std::pow((along - band) / band_w, 2));
            flat.at<cv::Vec3f>(y, x) = cv::Vec3f(base * g + cv::Vec3d(hi, hi, hi));
        }
    }
    const int size = static_cast<int>(std::ceil(std::hypot(w, h))) + 4;
    const double angle = rng.uniform(-15, 15);
    cv::Mat rot = cv::getRotationMatrix2D(cv::Point2f(w / 2.0f, h / 2.0f), angle, 1.0);
    rot.at<double>(0, 2) += (size - w) / 2.0;
    rot.at<double>(1, 2) += (size - h) / 2.0;
    Sprite s;
    s.class_id = 1;
    cv::warpAffine(flat, s.bgr, rot, cv::Size(size, size), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    cv::Mat alpha;
    // Coverage comes from the mask and not from a solid rectangle, so the rounded corners and the
    // slot survive the rotation.
    mask.convertTo(alpha, CV_32F, 1.0 / 255);
    cv::warpAffine(alpha, s.alpha, rot, cv::Size(size, size), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT);
    finish_sprite(s, unit);
    return s;
}

// The plant look's belt, periodic in x like the standard one: a stainless wire mesh over a dark
// gap, or a plastic modular belt of slats with hinge holes; wet patches and droplets on both,
// brushed stainless side rails.
cv::Mat make_plant_belt(SceneRng& rng, int width, int height, double unit, int& belt_top,
                        int& belt_bottom, bool& mesh_belt) {
    cv::Mat belt(height, width, CV_32FC3);
    belt_top = static_cast<int>(height * rng.uniform(0.0, 0.1));
    belt_bottom = height - static_cast<int>(height * rng.uniform(0.0, 0.1));
    const bool mesh = rng.uniform(0, 1) < 0.5;
    mesh_belt = mesh;
    cv::Vec3d col;
    if (mesh) {
        const double level = rng.uniform(115, 175);
        col = cv::Vec3d(level + rng.uniform(4, 14), level + 2, level - rng.uniform(0, 6));
    } else {
        const cv::Vec3d plastics[] = {{200, 206, 206}, {150, 104, 46}, {138, 140, 134}};
        col = plastics[rng.uniform_int(0, 2)] * rng.uniform(0.8, 1.05);
    }
    const double gap_level = rng.uniform(25, 60);
    // Whole pattern periods across the frame keep the texture periodic.
    const double pitch0 = (mesh ? rng.uniform(14, 26) : rng.uniform(28, 48)) * unit;
    // The pitch is adjusted so that a whole number of periods fits. At width 1280 a wish for 30
    // gives 42.67 periods, rounded to 43, and a pitch of 29.77. The maximum keeps at least one
    // period.
    const double pitch = width / std::max(1.0, std::round(width / pitch0));
    const double wire = rng.uniform(0.3, 0.5) * pitch;
    // Needs no such fitting, since the holes repeat along y and the belt wraps only along x.
    const double hole_pitch = rng.uniform(30, 50) * unit;

    const int gw = rng.uniform_int(5, 12), gh = rng.uniform_int(3, 7);
    cv::Mat grid(gh, gw, CV_32F);
    cv::RNG cvrng(rng.next());
    cvrng.fill(grid, cv::RNG::NORMAL, 0, 1);
    cv::Mat grid3, big;
    cv::hconcat(std::vector<cv::Mat>{grid, grid, grid}, grid3);
    cv::resize(grid3, big, cv::Size(3 * width, height), 0, 0, cv::INTER_CUBIC);
    cv::Mat wet = big(cv::Rect(width, 0, width, height));
    const double wet_amp = rng.uniform(6, 18);
    std::vector<double> brushed(height);
    for (auto& v : brushed) v = rng.normal() * rng.uniform(2, 7);

    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double cover = 1;  // share of belt material over the gap below
            if (mesh) {
                // The two diagonals of the mesh. x - y can be negative, for which fmod would
                // return a negative remainder; adding 4 * height keeps it positive and merely
                // shifts the pattern.
                const double u = std::fmod(x + y, pitch),
                             v = std::fmod(x - y + 4.0 * height, pitch);
                // Distance along the row to the nearest wire centre, for each of the two wire
                // directions.
                const double du = std::min(u, pitch - u), dv = std::min(v, pitch - v);
                // The larger value wins, so a pixel is covered if either wire covers it, and the
                // 0.5 gives a ramp one pixel wide at the edge. With wire = 8, a distance of 3
                // gives 1, 4 gives 0.5 and 4.5 gives 0.
                cover = std::clamp(std::max(wire / 2 - du, wire / 2 - dv) + 0.5, 0.0, 1.0);
            } else {
                // The start of each pitch is the joint between slats, which lets the gap show
                // through in part; a rectangle in the middle of each cell is a hole and shows only
                // the gap.
                const double lx = std::fmod(x, pitch), ly = std::fmod(y, hole_pitch);
                if (lx < std::max(1.0, 2 * unit)) cover = 0.55;
                if (std::abs(lx - pitch / 2) < 0.15 * pitch &&
                    std::abs(ly - hole_pitch / 2) < 0.2 * hole_pitch)
                    cover = 0;
            }
            const double g = (mesh ? brushed[y] : 0.3 * brushed[y]) -
                             wet_amp * std::max(0.0f, wet.at<float>(y, x));
            const cv::Vec3d top = col + cv::Vec3d(g, g, g);
            belt.at<cv::Vec3f>(y, x) =
                cv::Vec3f(top * cover + cv::Vec3d(gap_level, gap_level, gap_level) * (1 - cover));
        }
    }
    const int drops = width * height / 4000;
    for (int i = 0; i < drops; ++i) {
        const double x = rng.uniform(0, width), y = rng.uniform(0, height);
        const int r = std::max(1, static_cast<int>(rng.uniform(0.6, 2.0) * unit));
        const double d = rng.uniform(20, 60);
        for (double off : {-1.0 * width, 0.0, 1.0 * width}) {
            cv::circle(belt, cv::Point(static_cast<int>(x + off), static_cast<int>(y)), r,
                       cv::Scalar(col[0] + d, col[1] + d, col[2] + d), cv::FILLED, cv::LINE_AA);
        }
    }
    const double rail = rng.uniform(140, 190);
    // Done after the droplets so that none remain on the rails. Reusing the row values of brushed
    // gives the metal its lengthwise lines.
    for (int y = 0; y < height; ++y) {
        if (y >= belt_top && y < belt_bottom) continue;
        const double v = rail + brushed[y];
        belt.row(y).setTo(cv::Scalar(v * 1.03, v, v * 0.98));
    }
    return belt;
}

}  // namespace

SceneRng::SceneRng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ULL + 0x1234567ULL) {}

// A SplitMix64 step. The state advances by an odd constant, so it runs through all 2^64 values
// before repeating, and the shifts and multiplications scramble it into the output.
uint64_t SceneRng::next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The top 53 bits divided by 2^53 give a fraction in [0, 1) that a double holds exactly, which is
// then scaled to the range. Each call uses one draw, even when lo equals hi.
double SceneRng::uniform(double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0));
}

// Both ends are included: (0, 3) gives 0, 1, 2 or 3. hi must not be below lo; hi = lo - 1 would
// divide by zero.
int SceneRng::uniform_int(int lo, int hi) {
    return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1));
}

// Box-Muller transform, using two draws per value. The lower bound on u1 avoids the logarithm of 0
// and limits results to about 7.4 in magnitude.
double SceneRng::normal() {
    double u1 = uniform(1e-12, 1.0), u2 = uniform(0, 1);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2 * kPi * u2);
}

// The constructor fills this in and render only reads it, so frames can be asked for in any order
// and more than once.
struct Scene::Impl {
    SceneConfig cfg;
    bool mesh = false;
    double speed = 0;
    cv::Mat belt;
    cv::Mat light;  // CV_32F gain per pixel
    std::vector<Placed> objects;
    double noise_sigma = 0;
    double blur_sigma = 0;
    double flicker = 0;
    // Plant look only: colour of the light, still reflections of the lamps on the wet belt and
    // the beat of mains-driven lamps against the frame rate.
    cv::Vec3f tint{1, 1, 1};
    cv::Mat sheen;  // CV_32FC3, added to the belt, empty in the standard look
    double beat_amp = 0;
    double beat_period = 10;
    double beat_phase = 0;
};

Scene::Scene(const SceneConfig& cfg) : impl_(new Impl) {
    Impl& m = *impl_;
    m.cfg = cfg;
    // Sizes below 64 are raised, so later code must read the size from m.cfg and not from cfg.
    m.cfg.width = std::max(64, cfg.width);
    m.cfg.height = std::max(64, cfg.height);
    const int W = m.cfg.width, H = m.cfg.height;
    // This one generator feeds the belt, the light, the noise settings and then the objects, in
    // that order. An added or removed draw changes everything that comes after it for the same
    // seed.
    SceneRng rng(cfg.seed);
    // Object sizes refer to a frame 720 pixels high and vary by scene, while the belt below uses
    // the plain H / 720.
    const double unit = H / 720.0 * rng.uniform(0.85, 1.2);
    // Pixels per frame. Without a set speed the belt crosses the frame width in 75 frames.
    m.speed = cfg.speed > 0 ? cfg.speed : W / 75.0;
    int top = 0, bottom = H;
    const bool plant = cfg.look == SceneLook::Plant;
    m.belt = plant ? make_plant_belt(rng, W, H, H / 720.0, top, bottom, m.mesh)
                   : make_belt(rng, W, H, H / 720.0, top, bottom);

    // Light: a gain with a gradient across the frame and a soft vignette; the plant's is
    // dimmer and more uneven.
    double g0, gx, gy, vig;
    if (plant) {
        g0 = rng.uniform(0.55, 0.95);
        gx = rng.uniform(-0.45, 0.45);
        gy = rng.uniform(-0.3, 0.3);
        vig = rng.uniform(0.1, 0.45);
        // From cool fluorescent to warm sodium-like light.
        const double warmth = rng.uniform(-0.4, 1.0);
        // In blue, green, red order: warmth 1 gives 0.84, 0.98 and 1.08, while -0.4 gives 1.064,
        // 1.008 and 0.968.
        m.tint = cv::Vec3f(static_cast<float>(1 - 0.16 * warmth),
                           static_cast<float>(1 - 0.02 * warmth),
                           static_cast<float>(1 + 0.08 * warmth));
        m.beat_amp = rng.uniform(0.01, 0.04);
        m.beat_period = rng.uniform(6, 14);
        m.beat_phase = rng.uniform(0, 2 * kPi);
        cv::Mat sheen = cv::Mat::zeros(H, W, CV_32F);
        const int lamps = rng.uniform_int(1, 3);
        for (int i = 0; i < lamps; ++i) {
            const double cx = rng.uniform(0, W), cy = rng.uniform(top, bottom);
            const double sx = rng.uniform(0.08, 0.3) * W, sy = rng.uniform(0.02, 0.08) * H;
            const double amp = rng.uniform(18, 55);
            for (int y = top; y < bottom; ++y) {
                const double ey = (y - cy) * (y - cy) / (2 * sy * sy);
                // Beyond this the reflection is below a thousandth of a grey level, so the row can
                // be skipped.
                if (ey > 12) continue;
                for (int x = 0; x < W; ++x) {
                    const double ex = (x - cx) * (x - cx) / (2 * sx * sx);
                    sheen.at<float>(y, x) += static_cast<float>(amp * std::exp(-ex - ey));
                }
            }
        }
        cv::merge(std::vector<cv::Mat>{sheen, sheen, sheen}, m.sheen);
    } else {
        g0 = rng.uniform(0.75, 1.2);
        gx = rng.uniform(-0.25, 0.25);
        gy = rng.uniform(-0.2, 0.2);
        vig = rng.uniform(0.0, 0.35);
    }
    m.light.create(H, W, CV_32F);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            // Coordinates run from -0.5 to 0.5 around the centre. In a corner the squares add up
            // to 0.5, so the vignette factor there is 1 - vig, for example 0.65 for 0.35.
            double nx = x / double(W) - 0.5, ny = y / double(H) - 0.5;
            m.light.at<float>(y, x) = static_cast<float>(g0 * (1 + gx * nx + gy * ny) *
                                                         (1 - vig * (nx * nx + ny * ny) * 2));
        }
    }
    m.noise_sigma = rng.uniform(1.5, 6);
    m.blur_sigma = rng.uniform(0, 1) < 0.5 ? 0 : rng.uniform(0.4, 1.1) * H / 720.0;
    m.flicker = rng.uniform(0, 0.015);

    // Order on the belt: chickens in groups, each group closed by a board.
    std::vector<int> order;
    const int nc = std::max(0, cfg.chickens), nb = std::max(0, cfg.boards);
    for (int b = 0, c = 0; b <= nb; ++b) {
        // Spreads the chickens evenly over nb + 1 groups. With 7 chickens and 2 boards the limits
        // are 2, 5 and 7: two birds, a board, three birds, a board, two birds.
        const int until =
            (b == nb) ? nc : static_cast<int>(std::lround(double(nc) * (b + 1) / (nb + 1)));
        for (; c < until; ++c) order.push_back(0);
        if (b < nb) order.push_back(1);
    }
    double prev_right = W;  // right edge of the previous tight box, at frame 0
    // The placement draws from its own generator when touching pairs are asked for, so that
    // the other settings give the same scenes as always.
    SceneRng touch_rng(cfg.seed * 0x51ED27ULL + 17);
    for (int cls : order) {
        Placed p;
        if (cls == 0)
            p.sprite = make_chicken(rng, unit, cfg.look);
        else
            p.sprite = plant ? make_plastic_board(rng, unit) : make_board(rng, unit);
        const cv::Rect& t = p.sprite.tight;
        const int size = p.sprite.alpha.cols;
        // Gaps down to a slight overlap, so that objects sometimes touch.
        double gap = rng.uniform(cfg.gap_min, cfg.gap_max) * t.width;
        // The ordinary gap above is drawn even when it is replaced here, so the main generator
        // stays in step. A box 150 pixels wide then overlaps by up to 9 pixels or leaves up to 3.
        if (cfg.touching > 0 && touch_rng.uniform(0, 1) < cfg.touching)
            gap = touch_rng.uniform(-0.06, 0.02) * t.width;
        // The first object starts 2 pixels beyond the right edge, so frame 0 shows no object's
        // box.
        double left = prev_right + (m.objects.empty() ? 2.0 : gap);
        // Turns the wanted left edge of the tight box into a patch centre: render subtracts size /
        // 2 again, and adding t.x then lands on left.
        p.x0 = left - t.x + size / 2.0;
        // The patch centres at which the tight box just touches the top and the bottom of the
        // belt. If the object is taller than the belt the range is reversed, and it is centred on
        // the belt instead.
        double ymin = top + t.height / 2.0 - (t.y + t.height / 2.0 - size / 2.0);
        double ymax = bottom - t.height / 2.0 - (t.y + t.height / 2.0 - size / 2.0);
        p.y = ymax > ymin ? rng.uniform(ymin, ymax) : (ymin + ymax) / 2;
        prev_right = left + t.width;
        m.objects.push_back(std::move(p));
    }
    if (cfg.speed_wobble > 0) {
        // With a varying speed the length is found by stepping. The loop ends because belt_travel
        // caps the wobble at 0.95, which keeps the belt moving forward. It needs m.speed and m.cfg
        // to be set already.
        frames_ = 0;
        while (belt_travel(frames_) < prev_right + 2) ++frames_;
        frames_ += 3;
    } else {
        // For a last edge at 3000 and 1280 / 75 pixels per frame, 3002 / 17.07 rounds up to 176,
        // plus 3 empty frames at the end.
        frames_ = static_cast<int>(std::ceil((prev_right + 2) / m.speed)) + 3;
    }
}

// Distance in pixels since frame 0, shared by belt and objects. The wobble cancels over a full
// period: at speed 10, wobble 0.5 and period 60 the belt has gone about 395 pixels at frame 30
// instead of 300, but exactly 600 at frame 60.
double Scene::belt_travel(double f) const {
    const Impl& m = *impl_;
    const double a = std::clamp(static_cast<double>(m.cfg.speed_wobble), 0.0, 0.95);
    if (a == 0) return m.speed * f;
    const double period = std::max(1.0, static_cast<double>(m.cfg.wobble_period));
    const double w = 2 * kPi / period;
    // The integral of speed * (1 + a sin(w t)) from 0 to f.
    return m.speed * (f + a / w * (1 - std::cos(w * f)));
}

Scene::~Scene() {
    delete impl_;
}

int Scene::width() const {
    return impl_->cfg.width;
}

int Scene::height() const {
    return impl_->cfg.height;
}

bool Scene::mesh_belt() const {
    return impl_->mesh;
}

int Scene::object_count() const {
    return static_cast<int>(impl_->objects.size());
}

// An id outside the list throws std::out_of_range.
int Scene::object_class(int object_id) const {
    return impl_->objects.at(object_id).sprite.class_id;
}

void Scene::render(int f, cv::Mat& out, std::vector<SceneBox>& boxes) const {
    const Impl& m = *impl_;
    const int W = m.cfg.width, H = m.cfg.height;
    boxes.clear();
    // The belt moves with the objects: column x shows texture column (x + shift) mod W.
    const double travel = belt_travel(f);
    // f must not be negative, as the regions below need a shift from 0 to W - 1. At W = 1280 a
    // travel of 1500 gives 220: columns 0 to 1059 show texture from 220 on, and the last 220
    // columns show its start.
    const double shift_f = std::fmod(travel, double(W));
    const int shift = static_cast<int>(shift_f);
    cv::Mat frame(H, W, CV_32FC3);
    m.belt(cv::Rect(shift, 0, W - shift, H)).copyTo(frame(cv::Rect(0, 0, W - shift, H)));
    if (shift > 0) m.belt(cv::Rect(0, 0, shift, H)).copyTo(frame(cv::Rect(W - shift, 0, shift, H)));
    // The lamps' reflections stay where they are while the belt runs under them.
    if (!m.sheen.empty()) frame += m.sheen;

    const cv::Rect whole(0, 0, W, H);
    struct Pos {
        int px, py;
    };
    std::vector<Pos> pos(m.objects.size());
    for (size_t i = 0; i < m.objects.size(); ++i) {
        const Placed& p = m.objects[i];
        const int size = p.sprite.alpha.cols;
        pos[i].px = static_cast<int>(std::lround(p.x0 - travel - size / 2.0));
        pos[i].py = static_cast<int>(std::lround(p.y - size / 2.0));
    }
    const double unit = H / 720.0;
    // Shadows fall down and to the right, by 4 and 6 pixels at a height of 720.
    const int sdx = static_cast<int>(4 * unit), sdy = static_cast<int>(6 * unit);
    for (size_t i = 0; i < m.objects.size(); ++i) {  // shadows first, under every object
        const Sprite& s = m.objects[i].sprite;
        cv::Rect r(pos[i].px + sdx, pos[i].py + sdy, s.alpha.cols, s.alpha.rows);
        cv::Rect vis = r & whole;
        if (vis.empty()) continue;
        // Subtracting the patch corner turns the visible frame region into patch coordinates. A
        // 141 pixel patch starting at -30 shows frame columns 0 to 110, which are its own columns
        // 30 to 140.
        cv::Mat sh = s.shadow(vis - r.tl());
        cv::Mat dst = frame(vis);
        for (int y = 0; y < vis.height; ++y) {
            for (int x = 0; x < vis.width; ++x) {
                // Darkens by at most 35 percent; where shadows overlap the factors multiply.
                dst.at<cv::Vec3f>(y, x) *= 1.0f - 0.35f * sh.at<float>(y, x);
            }
        }
    }
    // Later objects are painted over earlier ones where they overlap. The index doubles as the
    // object id, so boxes come out in belt order.
    for (size_t i = 0; i < m.objects.size(); ++i) {
        const Sprite& s = m.objects[i].sprite;
        cv::Rect r(pos[i].px, pos[i].py, s.alpha.cols, s.alpha.rows);
        cv::Rect vis = r & whole;
        if (vis.empty()) continue;
        cv::Mat a = s.alpha(vis - r.tl());
        cv::Mat src = s.bgr(vis - r.tl());
        cv::Mat dst = frame(vis);
        for (int y = 0; y < vis.height; ++y) {
            for (int x = 0; x < vis.width; ++x) {
                float al = a.at<float>(y, x);
                if (al <= 0) continue;
                cv::Vec3f& d = dst.at<cv::Vec3f>(y, x);
                d = d * (1 - al) + src.at<cv::Vec3f>(y, x) * al;
            }
        }
        cv::Rect full = s.tight + r.tl();
        cv::Rect clipped = full & whole;
        // A soft edge can already be in the frame while the tight box is not; such an object is
        // painted but gets no entry.
        if (clipped.empty()) continue;
        SceneBox b;
        b.object_id = static_cast<int>(i);
        b.class_id = s.class_id;
        b.x1 = static_cast<float>(clipped.x);
        b.y1 = static_cast<float>(clipped.y);
        b.x2 = static_cast<float>(clipped.x + clipped.width);
        b.y2 = static_cast<float>(clipped.y + clipped.height);
        // The share of the box inside the frame: a 200 pixel wide box with 50 pixels past the edge
        // gives 0.75. Being covered by another object does not lower it.
        b.visible = float(clipped.area()) / float(full.area());
        boxes.push_back(b);
    }

    // Light with a small per-frame flicker, focus blur and sensor noise.
    SceneRng frng(m.cfg.seed * 7919 + static_cast<uint64_t>(f) + 1);
    float flick = static_cast<float>(1 + m.flicker * frng.normal());
    if (m.cfg.light_change != 0) {
        const double period = std::max(1.0, static_cast<double>(m.cfg.light_period));
        flick *= static_cast<float>(1 + m.cfg.light_change * std::sin(2 * kPi * f / period));
    }
    if (m.beat_amp > 0)
        flick *= static_cast<float>(
            1 + m.beat_amp * std::sin(2 * kPi * f / m.beat_period + m.beat_phase));
    std::vector<cv::Mat> ch;
    cv::split(frame, ch);
    // Light scales belt, reflections, shadows and objects alike, so it has to follow all the
    // painting. In the standard look the tint is 1 in each channel and changes nothing.
    for (size_t c = 0; c < ch.size(); ++c)
        ch[c] = ch[c].mul(m.light, flick * m.tint[static_cast<int>(c)]);
    cv::merge(ch, frame);
    if (m.blur_sigma > 0) cv::GaussianBlur(frame, frame, cv::Size(), m.blur_sigma);
    // Noise is added after light and blur, so it stays sharp and equally strong in dark corners.
    cv::Mat noise(H, W, CV_32FC3);
    cv::RNG cvrng(frng.next());
    cvrng.fill(noise, cv::RNG::NORMAL, 0, m.noise_sigma);
    frame += noise;
    // Rounds and clamps to 0..255; until here highlights may exceed the range.
    frame.convertTo(out, CV_8UC3);
}

void render_training_frame(uint64_t seed, int width, int height, cv::Mat& out,
                           std::vector<SceneBox>& boxes, SceneLook look) {
    SceneRng rng(seed ^ 0xA5A5A5A5ULL);
    SceneConfig cfg;
    cfg.width = width;
    cfg.height = height;
    cfg.seed = seed;
    cfg.chickens = rng.uniform_int(2, 14);
    cfg.boards = rng.uniform_int(0, 3);
    cfg.look = look;
    Scene scene(cfg);
    // Any moment of the clip, but not the empty belt at its very start.
    const int first = static_cast<int>(0.3 * width / (width / 75.0));
    // The smaller of the two keeps the lower bound from passing the last frame in a short clip.
    const int f =
        rng.uniform_int(std::min(first, scene.frame_count() - 1), scene.frame_count() - 1);
    scene.render(f, out, boxes);
}

// Finds the first step from right of the line to on or left of it; movement to the right never
// counts. With the line at 640, centres of 645 and then 632 return the second frame. A centre
// exactly on the line counts as having crossed, so it is not counted again one frame later.
int crossing_frame(const std::vector<float>& cx_per_frame, const std::vector<bool>& visible,
                   float line_x) {
    for (size_t f = 1; f < cx_per_frame.size() && f < visible.size(); ++f) {
        // Both frames must show the object, because the position stored for an unseen frame is no
        // real one.
        if (visible[f - 1] && visible[f] && cx_per_frame[f - 1] > line_x &&
            cx_per_frame[f] <= line_x)
            return static_cast<int>(f);
    }
    return -1;
}
