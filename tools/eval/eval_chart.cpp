/*
 * Draws precision against recall on a fixed white canvas, then encodes it to the given path. Axes,
 * grid and labels go down first, so the curves paint over them. One pass over the classes then
 * adds each curve with its legend row, both picked by a running index of the classes drawn so far,
 * not by class id.
 */
#include "eval_chart.hpp"

#include <cstdio>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

bool write_pr_chart(const std::string& path, const EvalResult& result,
                    const std::vector<std::string>& names) {
    const int w = 720, h = 560, left = 70, right = 20, top = 40, bottom = 60;
    const int pw = w - left - right, ph = h - top - bottom;
    cv::Mat img(h, w, CV_8UC3, cv::Scalar::all(255));
    // Maps recall and precision in 0..1 to a pixel; precision is subtracted because image rows
    // grow downwards. With the 630 by 460 plot area, at(0.5, 0.5) is (385, 270).
    const auto at = [&](double r, double p) {
        return cv::Point(left + static_cast<int>(r * pw + 0.5), top + ph - static_cast<int>(p * ph + 0.5));
    };
    const int font = cv::FONT_HERSHEY_SIMPLEX;
    const cv::Scalar ink(40, 40, 40), grid(225, 225, 225);
    for (int k = 0; k <= 10; ++k) {
        const double v = k / 10.0;
        cv::line(img, at(v, 0), at(v, 1), grid, 1);
        cv::line(img, at(0, v), at(1, v), grid, 1);
        char label[8];
        std::snprintf(label, sizeof label, "%.1f", v);
        cv::putText(img, label, at(v, 0) + cv::Point(-10, 18), font, 0.4, ink, 1, cv::LINE_AA);
        cv::putText(img, label, at(0, v) + cv::Point(-32, 4), font, 0.4, ink, 1, cv::LINE_AA);
    }
    cv::rectangle(img, at(0, 1), at(1, 0), ink, 1);
    cv::putText(img, "recall", cv::Point(left + pw / 2 - 25, h - 18), font, 0.55, ink, 1,
                cv::LINE_AA);
    // The y label reads bottom to top: drawn flat, then turned.
    cv::Mat ylab(24, 110, CV_8UC3, cv::Scalar::all(255));
    cv::putText(ylab, "precision", cv::Point(4, 17), font, 0.55, ink, 1, cv::LINE_AA);
    cv::rotate(ylab, ylab, cv::ROTATE_90_COUNTERCLOCKWISE);
    // The turn swapped the sides to 24 by 110, so the target takes its size from the turned image;
    // 55 is half its height, which centres it on the axis.
    ylab.copyTo(img(cv::Rect(8, top + ph / 2 - 55, ylab.cols, ylab.rows)));
    cv::putText(img, "precision-recall at IoU 0.5", cv::Point(left, 26), font, 0.6, ink, 1,
                cv::LINE_AA);

    // Distinct colours (BGR) for the first classes; past them, hues around the wheel.
    const cv::Scalar palette[] = {{200, 90, 30},  {40, 40, 220}, {60, 160, 40},
                                  {170, 60, 170}, {0, 150, 230}, {140, 140, 0}};
    int drawn = 0;
    for (const ClassMetrics& m : result.classes) {
        // Skipped before the index advances, so colours and legend rows have no gaps.
        if (m.labels == 0) continue;
        cv::Scalar colour;
        if (drawn < 6) {
            colour = palette[drawn];
        } else {
            // OpenCV keeps 8-bit hue in 0..179, hence the modulo: index 6 gives 222 % 180 = 42.
            cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar((drawn * 37) % 180, 200, 200)), bgr;
            cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
            const cv::Vec3b c = bgr.at<cv::Vec3b>(0, 0);
            colour = cv::Scalar(c[0], c[1], c[2]);
        }
        // A step curve: precision holds until recall reaches the next point.
        std::vector<cv::Point> pts;
        if (!m.curve50.empty()) pts.push_back(at(0, m.curve50.front().precision));
        for (size_t i = 0; i < m.curve50.size(); ++i) {
            // Points (0.2, 1.0) and (0.4, 0.5) draw along 1.0 to recall 0.4, then drop to 0.5.
            if (i > 0) pts.push_back(at(m.curve50[i].recall, m.curve50[i - 1].precision));
            pts.push_back(at(m.curve50[i].recall, m.curve50[i].precision));
        }
        // The first curve is wider, so its edges still show where a later one covers it.
        if (!pts.empty()) cv::polylines(img, pts, false, colour, drawn == 0 ? 4 : 2, cv::LINE_AA);
        const size_t id = static_cast<size_t>(m.class_id);
        const std::string name = id < names.size() ? names[id] : "class " + std::to_string(id);
        char legend[160];
        std::snprintf(legend, sizeof legend, "%s  AP50 %.3f", name.c_str(), m.ap50);
        // Rows stack upwards from the bottom left, 22 pixels apart.
        const cv::Point row(left + 14, top + ph - 16 - 22 * drawn);
        cv::line(img, row + cv::Point(0, -5), row + cv::Point(24, -5), colour, 3);
        cv::putText(img, legend, row + cv::Point(32, 0), font, 0.5, ink, 1, cv::LINE_AA);
        ++drawn;
    }
    try {
        return cv::imwrite(path, img);
    } catch (const cv::Exception&) {
        // imwrite throws, for instance, on an extension it has no encoder for; callers see the
        // same false as for a failed write.
        return false;
    }
}
