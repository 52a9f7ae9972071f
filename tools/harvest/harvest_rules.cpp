/*
 * Decides which frames of a run to save and puts detections, class names, frames and source names
 * into the form a labelling set needs. FramePicker is the one part with state: next() must see the
 * frames in order, one call each, because its held list and its countdown carry over between
 * calls. The other functions work from their arguments alone, and a class id written in a label
 * line is an index into the names from label_class_names.
 */
#include "harvest_rules.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <set>

#include "count/class_split.hpp"

FramePicker::FramePicker(int every, int around)
    : every_(std::max(every, 0)), around_(std::max(around, 0)) {}

std::vector<long> FramePicker::next(long frame_number, bool crossing) {
    std::vector<long> out;
    // With `around` 2 and `every` 5, frames 3 and 4 are held and 5 is written at once; a crossing
    // at 6 then gives 4 and 6, since 3 is older than 6 - 2. The list is emptied so that no held
    // frame is handed out again at the next crossing.
    if (crossing) {
        // Frames written since the held ones leave gaps in the ring: only those within
        // `around` of this crossing are its frames before.
        for (long f : held_)
            if (f >= frame_number - around_) out.push_back(f);
        held_.clear();
        out.push_back(frame_number);
        after_left_ = around_;
        return out;
    }
    // A crossing during this countdown takes the branch above and restarts it at the full
    // `around_`.
    if (after_left_ > 0) {
        --after_left_;
        out.push_back(frame_number);
        return out;
    }
    // Zero for `every_` switches the regular frames off and must be tested before the modulo.
    if (every_ > 0 && frame_number % every_ == 0) {
        out.push_back(frame_number);
        return out;
    }
    if (around_ > 0) {
        held_.push_back(frame_number);
        while (static_cast<int>(held_.size()) > around_) held_.pop_front();
    }
    return out;
}

std::vector<Detection> one_box_per_object(const std::vector<Detection>& detections) {
    std::set<int> classes;
    for (const Detection& d : detections) classes.insert(d.class_id);
    std::vector<Detection> kept;
    // The set is sorted, so the kept boxes come out grouped by ascending class id.
    for (int cls : classes) {
        // No class has id -1: the second class's rows stay empty.
        ClassRows rows, none;
        split_classes(detections, cls, -1, rows, none);
        suppress_rows(rows);
        kept.insert(kept.end(), rows.detections.begin(), rows.detections.end());
    }
    return kept;
}

std::string yolo_label_line(const Detection& d, int width, int height) {
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    // Corners are clipped before centre and size are taken, so both describe the visible part: at
    // width 640, a box from -20 to 100 becomes 0 to 100, centre 0.078125 and width 0.156250.
    const float x1 = std::clamp(d.box[0], 0.0f, w), y1 = std::clamp(d.box[1], 0.0f, h);
    const float x2 = std::clamp(d.box[2], 0.0f, w), y2 = std::clamp(d.box[3], 0.0f, h);
    char line[96];
    std::snprintf(line, sizeof line, "%d %.6f %.6f %.6f %.6f", d.class_id,
                  static_cast<double>((x1 + x2) / 2.0f / w), static_cast<double>((y1 + y2) / 2.0f / h),
                  static_cast<double>(std::max(x2 - x1, 0.0f) / w),
                  static_cast<double>(std::max(y2 - y1, 0.0f) / h));
    return line;
}

std::vector<std::string> label_class_names(const std::vector<std::string>& model_names,
                                           int class_count, int ayam_id, int talenan_id) {
    if (!model_names.empty()) return model_names;
    std::vector<std::string> names;
    for (int i = 0; i < class_count; ++i) {
        if (i == ayam_id)
            names.push_back("ayam");
        else if (i == talenan_id)
            names.push_back("talenan");
        else
            names.push_back("class" + std::to_string(i));
    }
    return names;
}

cv::Mat to_grey(const cv::Mat& frame) {
    cv::Mat grey;
    if (frame.channels() == 3)
        cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    else if (frame.channels() == 4)
        cv::cvtColor(frame, grey, cv::COLOR_BGRA2GRAY);
    else
        grey = frame.clone();
    return grey;
}

double mean_grey_difference(const cv::Mat& grey_a, const cv::Mat& grey_b) {
    // absdiff throws on unequal sizes or types, so these are answered first, with the largest
    // difference 8-bit grey can have.
    if (grey_a.empty() || grey_b.empty() || grey_a.size() != grey_b.size() ||
        grey_a.type() != grey_b.type())
        return 255.0;
    cv::Mat diff;
    cv::absdiff(grey_a, grey_b, diff);
    return cv::mean(diff)[0];
}

std::string source_stem(const std::string& source) {
    std::string name = source;
    const bool stream = source.find("://") != std::string::npos;
    if (stream) {
        // A camera's user name and password must not end up in the names of files handed
        // to others for labelling.
        const size_t scheme_end = name.find("://") + 3;
        const size_t at = name.find('@', scheme_end);
        const size_t path = name.find('/', scheme_end);
        if (at != std::string::npos && (path == std::string::npos || at < path))
            name = name.substr(0, scheme_end) + name.substr(at + 1);
    } else {
        const size_t slash = name.find_last_of('/');
        if (slash != std::string::npos) name = name.substr(slash + 1);
        const size_t dot = name.find_last_of('.');
        // Only the last extension goes: "run.1.mp4" becomes "run.1" and below "run_1". A leading
        // dot does not start an extension.
        if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    }
    for (char& c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!keep) c = '_';
    }
    return name.empty() ? "frame" : name;
}
