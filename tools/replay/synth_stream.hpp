#pragma once
// Synthetic detection streams: chickens and cutting boards moving across the frame on one or
// several lanes, with box jitter, missed detections, frames without any detection, low-score
// detections, false positives and class flips. Pure: the same options give the same stream.
#include <string>
#include <vector>

struct SynthOptions {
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
    double fp = 0.0;      // false positives per frame
    double flip = 0.0;    // chance that a detection carries the other class
    int lanes = 1;        // chickens enter on this many lanes side by side
    unsigned seed = 1;
    bool ltr = false;
};

struct SynthRow {
    int frame;
    double x1, y1, x2, y2;
    double score;
    int cls;
};

struct SynthStream {
    int ayam = 0;      // true chicken crossings
    int talenan = 0;   // true board crossings
    int line = 0;      // the counting line the truth is for
    std::string direction;
    int frames = 0;
    std::vector<SynthRow> rows;  // in frame order
};

SynthStream make_synth_stream(const SynthOptions& o);
