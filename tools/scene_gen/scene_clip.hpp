#pragma once
// Belt clips on disk: every frame of a Scene encoded to H.264 through the ffmpeg program, with
// the ground truth of what crosses a vertical line. Any thread may write its own clip. Failures
// (ffmpeg missing or failing, a path that cannot be written) throw std::runtime_error.
#include <string>
#include <vector>

#include "scene_gen.hpp"

struct ClipTruth {
    int frames = 0;
    int line_x = 0;
    std::vector<int> object_class;  // per object, in belt order
    std::vector<int> crossing;      // per object: the crossing frame, -1 when it never crosses
    int crossings[2] = {0, 0};      // objects of each class that cross
};

// Writes `path` (yuv420p, no B-frames, a keyframe every 15 frames, constant frame rate) and
// returns the truth for a line at x = line_x. With `box_lines`, also one
// "box,frame,object,class,x1,y1,x2,y2,visible" line per visible object per frame; with
// `frame_boxes`, the visible objects of each frame, one entry per frame of the clip.
ClipTruth write_clip(const Scene& scene, const std::string& path, int fps, int line_x,
                     std::vector<std::string>* box_lines = nullptr,
                     std::vector<std::vector<SceneBox>>* frame_boxes = nullptr);
