// tallygate_synth_stream: writes a synthetic detection stream (the CSV that tallygate_replay
// reads) of chickens and cutting boards moving across the frame, with box jitter, missed
// detections, frames without any detection, low-score detections, false positives and class
// flips, on one or several lanes. The first line states the true number of crossings, so a
// replay of the stream measures counting accuracy.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

struct Options {
    int objects = 20;
    int boards = 2;
    int width = 1280;
    int height = 720;
    double speed = 6.0;   // pixels per frame
    double box = 160.0;   // chicken box width and height
    int interval = 40;    // frames between two chickens entering
    double jitter = 2.0;  // +- pixels on each box edge
    double miss = 0.05;   // chance that one detection is missing
    double drop = 0.03;   // chance that a frame has no detection at all
    double low = 0.05;    // chance that a detection has a low score
    double fp = 0.0;      // chance per frame of one false positive somewhere
    double flip = 0.0;    // chance that a detection carries the other class
    int lanes = 1;        // chickens enter on this many lanes side by side
    unsigned seed = 1;
    bool ltr = false;
};

const char* kUsage =
    "usage: tallygate_synth_stream [--objects N] [--boards B] [--width W] [--height H]\n"
    "           [--speed PX] [--box PX] [--interval FRAMES] [--lanes N] [--jitter PX]\n"
    "           [--miss P] [--drop P] [--low P] [--fp P] [--flip P] [--seed S] [--ltr]\n"
    "  --objects N      chickens (default 20), spread over the lanes\n"
    "  --boards B       cutting boards spread evenly between them (default 2)\n"
    "  --speed PX       belt speed in pixels per frame, fractions allowed (default 6)\n"
    "  --box PX         chicken box size (default 160); boards are 1.8 x wider\n"
    "  --interval F     frames between two chickens entering on one lane (default 40)\n"
    "  --lanes N        lanes side by side across the belt (default 1)\n"
    "  --jitter PX      +- pixels of noise on each box edge (default 2)\n"
    "  --miss P         chance a detection is missing (default 0.05)\n"
    "  --drop P         chance a frame has no detection at all (default 0.03)\n"
    "  --low P          chance a detection has a low score (default 0.05)\n"
    "  --fp P           chance per frame of one false positive, any class (default 0)\n"
    "  --flip P         chance a detection is given the other class (default 0)\n"
    "  --seed S         random seed (default 1)\n"
    "  --ltr            objects move left to right (default right to left)\n"
    "The first line states the true crossings: \"# expected ayam=N talenan=M line=X "
    "direction=D\".\n";

struct Mover {
    int cls;
    int start_frame;
    double y1, y2, w;
};

bool parse_number(const char* s, double& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtod(s, &end);
    return errno == 0 && end != s && *end == '\0';
}

bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--ltr") {
            o.ltr = true;
            continue;
        }
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            std::exit(0);
        }
        double v = 0.0;
        if (i + 1 >= argc || !parse_number(argv[i + 1], v) || v < 0.0) {
            std::cerr << "tallygate_synth_stream: bad argument: " << a << "\n";
            return false;
        }
        ++i;
        if (a == "--objects")
            o.objects = static_cast<int>(v);
        else if (a == "--boards")
            o.boards = static_cast<int>(v);
        else if (a == "--width")
            o.width = static_cast<int>(v);
        else if (a == "--height")
            o.height = static_cast<int>(v);
        else if (a == "--speed")
            o.speed = v;
        else if (a == "--box")
            o.box = v;
        else if (a == "--interval")
            o.interval = static_cast<int>(v);
        else if (a == "--jitter")
            o.jitter = v;
        else if (a == "--miss")
            o.miss = v;
        else if (a == "--drop")
            o.drop = v;
        else if (a == "--low")
            o.low = v;
        else if (a == "--fp")
            o.fp = v;
        else if (a == "--flip")
            o.flip = v;
        else if (a == "--lanes")
            o.lanes = static_cast<int>(v);
        else if (a == "--seed")
            o.seed = static_cast<unsigned>(v);
        else {
            std::cerr << "tallygate_synth_stream: unknown option: " << a << "\n";
            return false;
        }
    }
    if (o.speed <= 0.0 || o.box <= 0.0 || o.interval <= 0 || o.width <= 0 || o.height <= 0 ||
        o.lanes <= 0) {
        std::cerr
            << "tallygate_synth_stream: speed, box, interval, lanes and sizes must be positive\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_args(argc, argv, o)) {
        std::cerr << kUsage;
        return 2;
    }
    std::mt19937 rng(o.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    // Chickens in the middle band, boards (wider, flatter) in the top band; each class is tracked
    // on its own, so the bands only keep the picture plausible.
    // With several lanes the chickens share the band below the boards, one lane each, and a
    // lane's chickens enter at the lane's own interval, staggered against the other lanes.
    std::vector<Mover> movers;
    const double band_top = o.lanes == 1 ? o.height * 0.3 : o.box * 0.8;
    const double band = o.lanes == 1 ? o.height * 0.4 : o.height - band_top - 4.0;
    const double lane_h = band / o.lanes;
    const int per_lane = (o.objects + o.lanes - 1) / o.lanes;
    for (int i = 0; i < o.objects; ++i) {
        const int lane = i % o.lanes;
        const double room = std::max(0.0, lane_h - o.box);
        const double y1 = band_top + lane * lane_h + unit(rng) * room;
        const int start = (i / o.lanes) * o.interval + lane * o.interval / o.lanes;
        movers.push_back({0, start, y1, y1 + o.box, o.box});
    }
    const int span = o.objects > 0 ? per_lane * o.interval : o.interval;
    for (int b = 0; b < o.boards; ++b) {
        const double w = o.box * 1.8;
        const int start = (b + 1) * span / (o.boards + 1);
        movers.push_back({1, start, 10.0, 10.0 + o.box * 0.6, w});
    }

    const double travel = o.width + o.box * 2.0;  // from just inside one edge to past the other
    int last_frame = 0;
    for (const Mover& m : movers) {
        const int end = m.start_frame + static_cast<int>(travel / o.speed) + 1;
        if (end > last_frame) last_frame = end;
    }

    std::printf("# expected ayam=%d talenan=%d line=%d direction=%s\n", o.objects, o.boards,
                o.width / 2, o.ltr ? "ltr" : "rtl");
    std::printf("frame,x1,y1,x2,y2,score,class\n");
    const auto jit = [&]() { return (unit(rng) * 2.0 - 1.0) * o.jitter; };
    for (int f = 0; f <= last_frame; ++f) {
        if (unit(rng) < o.drop) continue;
        if (unit(rng) < o.fp) {
            // A short-lived phantom anywhere on the belt, sized like the real objects.
            const double w = o.box * (0.5 + unit(rng));
            const double x1 = unit(rng) * (o.width - w);
            const double y1 = unit(rng) * (o.height - w);
            std::printf("%d,%.2f,%.2f,%.2f,%.2f,%.3f,%d\n", f, x1, y1, x1 + w, y1 + w,
                        0.3 + unit(rng) * 0.4, unit(rng) < 0.5 ? 0 : 1);
        }
        for (const Mover& m : movers) {
            if (f < m.start_frame) continue;
            const double moved = (f - m.start_frame) * o.speed;
            // Enter with the box just inside the frame, leave once it has gone out.
            const double cx = o.ltr ? m.w / 2.0 + moved : o.width - m.w / 2.0 - moved;
            if (cx < -m.w / 2.0 || cx > o.width + m.w / 2.0) continue;
            if (unit(rng) < o.miss) continue;
            const double score =
                unit(rng) < o.low ? 0.15 + unit(rng) * 0.3 : 0.6 + unit(rng) * 0.35;
            const int cls = unit(rng) < o.flip ? 1 - m.cls : m.cls;
            std::printf("%d,%.2f,%.2f,%.2f,%.2f,%.3f,%d\n", f, cx - m.w / 2.0 + jit(), m.y1 + jit(),
                        cx + m.w / 2.0 + jit(), m.y2 + jit(), score, cls);
        }
    }
    return 0;
}
