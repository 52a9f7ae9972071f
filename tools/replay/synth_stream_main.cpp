// tallygate_synth_stream: writes a synthetic detection stream (the CSV that tallygate_replay
// reads) of chickens and cutting boards moving across the frame, with box jitter, missed
// detections, frames without any detection, low-score detections, false positives and class
// flips, on one or several lanes. The first line states the true number of crossings, so a
// replay of the stream measures counting accuracy.
#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "synth_stream.hpp"

namespace {



// The defaults quoted here are typed out and repeat those of SynthOptions, so a change there needs
// the same change here.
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
    "  --fp P           false positives per frame, any class (default 0; 0.1: one in every\n"
    "                   tenth frame, 1.5: one in every frame and a second in every other)\n"
    "  --flip P         chance a detection is given the other class (default 0)\n"
    "  --seed S         random seed (default 1)\n"
    "  --ltr            objects move left to right (default right to left)\n"
    "The first line states the true crossings: \"# expected ayam=N talenan=M line=X "
    "direction=D\".\n";



// Accepts a string only if strtod consumed all of it. The test against `s` catches the empty
// string, where nothing was read, and errno catches values out of range.
bool parse_number(const char* s, double& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtod(s, &end);
    return errno == 0 && end != s && *end == '\0';
}

// Handles the options without a value first; everything after that is a name followed by a number.
// Values go straight into `o`, so it may be partly changed when the result is false.
bool parse_args(int argc, char** argv, SynthOptions& o) {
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
        // The value is checked before the name is looked up: an unknown option without a number is
        // reported as a bad argument, with one as an unknown option. Negative numbers are refused
        // here for every option.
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
    // Checked after the casts, which cut fractions: --lanes 0.5 has become 0 by now and is
    // refused. The generator divides by speed and lanes, so zero must not reach it. Zero objects
    // or boards are allowed.
    if (o.speed <= 0.0 || o.box <= 0.0 || o.interval <= 0 || o.width <= 0 || o.height <= 0 ||
        o.lanes <= 0) {
        std::cerr
            << "tallygate_synth_stream: speed, box, interval, lanes and sizes must be positive\n";
        return false;
    }
    return true;
}

}  // namespace

// The stream goes to standard output and errors to standard error, so the output can be redirected
// or piped into the replay.
int main(int argc, char** argv) {
    SynthOptions o;
    if (!parse_args(argc, argv, o)) {
        std::cerr << kUsage;
        return 2;
    }
    // The whole stream is built in memory before anything is printed.
    const SynthStream s = make_synth_stream(o);
    // The replay skips this line as a comment and the next one as a header, so the truth can
    // travel inside the stream. The counts are the numbers of objects sent across, whatever
    // detections were dropped or flipped.
    std::printf("# expected ayam=%d talenan=%d line=%d direction=%s\n", s.ayam, s.talenan, s.line,
                s.direction.c_str());
    std::printf("frame,x1,y1,x2,y2,score,class\n");
    // Rows are already in frame order, as the replay demands. A frame without detections has no
    // row here and shows only as a gap in the numbers.
    for (const SynthRow& r : s.rows)
        std::printf("%d,%.2f,%.2f,%.2f,%.2f,%.3f,%d\n", r.frame, r.x1, r.y1, r.x2, r.y2, r.score,
                    r.cls);
    return 0;
}
