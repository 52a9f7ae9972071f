#include "synth_stream.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace {

struct Mover {
    int cls;
    int start_frame;
    double y1, y2, w;
};

}  // namespace

SynthStream make_synth_stream(const SynthOptions& o) {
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

    SynthStream out;
    out.ayam = o.objects;
    out.talenan = o.boards;
    out.line = o.width / 2;
    out.direction = o.ltr ? "ltr" : "rtl";
    out.frames = last_frame + 1;
    const auto jit = [&]() { return (unit(rng) * 2.0 - 1.0) * o.jitter; };
    for (int f = 0; f <= last_frame; ++f) {
        if (unit(rng) < o.drop) continue;
        // Phantoms: --fp of 1.5 gives one in every frame and a second in half of them.
        const int phantoms = static_cast<int>(o.fp) + (unit(rng) < o.fp - std::floor(o.fp) ? 1 : 0);
        for (int p = 0; p < phantoms; ++p) {
            // A short-lived phantom anywhere on the belt, sized like the real objects.
            const double w = o.box * (0.5 + unit(rng));
            const double x1 = unit(rng) * (o.width - w);
            const double y1 = unit(rng) * (o.height - w);
            // Class before score: the order the stream has always been made in.
            const int cls = unit(rng) < 0.5 ? 0 : 1;
            const double score = 0.3 + unit(rng) * 0.4;
            out.rows.push_back({f, x1, y1, x1 + w, y1 + w, score, cls});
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
            // Drawn last edge first: the order the stream has always been made in.
            const double y2 = m.y2 + jit();
            const double x2 = cx + m.w / 2.0 + jit();
            const double y1 = m.y1 + jit();
            const double x1 = cx - m.w / 2.0 + jit();
            out.rows.push_back({f, x1, y1, x2, y2, score, cls});
        }
    }
    return out;
}
