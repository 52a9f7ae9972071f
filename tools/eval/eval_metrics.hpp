#pragma once
// How well a detector's boxes agree with labelled boxes: per-class precision and recall at a
// confidence threshold, average precision at IoU 0.5 and over IoU 0.5:0.05:0.95, and a
// confusion matrix between classes. Pure functions on plain records, no state; any thread.
//
// Matching, per image and class: detections in falling score order each take the unmatched
// labelled box of their class with the highest IoU, when that IoU reaches the threshold; a
// detection that takes none is a false positive. AP is the area under the precision-recall
// curve with precision made non-increasing from the right (all-point interpolation).
#include <string>
#include <vector>

struct EvalBox {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // pixels
    int class_id = 0;
    float score = 1.0f;  // detections only
};

// The labelled and the detected boxes of one image.
struct EvalImage {
    int width = 0, height = 0;  // zero when not known
    std::vector<EvalBox> truth;
    std::vector<EvalBox> detections;
};

float box_iou(const EvalBox& a, const EvalBox& b);

// Reads YOLO label text ("class cx cy w h" per line, normalised to the image) into pixel boxes
// of a `width` x `height` image. Blank lines are skipped. False, with `why` naming the line,
// for a line that is not five numbers, a negative class or a size outside (0, 1].
bool parse_yolo_labels(const std::string& text, int width, int height, std::vector<EvalBox>& boxes,
                       std::string& why);

struct PrPoint {
    double recall = 0;
    double precision = 0;
};

struct ClassMetrics {
    int class_id = 0;
    int labels = 0;      // labelled boxes of the class
    int detections = 0;  // at or above the confidence threshold
    int true_positives = 0;  // of those, at IoU 0.5
    double precision = 0;    // at the threshold; 0 without detections
    double recall = 0;       // at the threshold; 0 without labels
    double ap50 = 0;
    double ap50_95 = 0;
    // The interpolated curve at IoU 0.5 over every detection, by rising recall.
    std::vector<PrPoint> curve50;
};

struct EvalResult {
    std::vector<ClassMetrics> classes;  // one per class id, 0..class_count-1
    // confusion[truth][detected] at IoU 0.5 and the threshold; index class_count is the
    // background: a labelled box nobody found is [truth][background], a detection that covers
    // no labelled box is [background][detected].
    std::vector<std::vector<int>> confusion;
};

// Boxes of a class id outside 0..class_count-1 are ignored. Detections below `conf` take part
// in the AP (they extend the curve) but not in precision, recall or the confusion matrix.
EvalResult evaluate_detections(const std::vector<EvalImage>& images, int class_count, float conf);

// The score of each labelled box of `class_id` lying whole inside its image (clear of every
// edge; any box of an image of unknown size): the best-scored detection of that class that
// overlaps it at IoU 0.5 or more and scores `conf` or more. Boxes nothing found give none.
std::vector<float> whole_box_scores(const std::vector<EvalImage>& images, int class_id,
                                    float conf);

// Area under the precision-recall curve given by `recall`/`precision` in detection order
// (recall not falling), with all-point interpolation; `curve` (optional) gets the envelope.
double average_precision(const std::vector<double>& recall, const std::vector<double>& precision,
                         std::vector<PrPoint>* curve = nullptr);
