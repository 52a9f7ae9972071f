#pragma once
// The precision-recall curves of a model's classes at IoU 0.5 as a PNG, drawn with OpenCV so
// that the tool needs nothing beyond the service's own libraries. Pure function; any thread.
#include <string>
#include <vector>

#include "eval_metrics.hpp"

// One curve per class with labelled boxes, names from `names` (by class id), a legend with
// each class's AP50. False when the file cannot be written.
bool write_pr_chart(const std::string& path, const EvalResult& result,
                    const std::vector<std::string>& names);
