/*
 * Tests the arithmetic on both sides of the network without running one. A frame is scaled and
 * padded into a square input, the shape of the output tells how its numbers are arranged, and
 * decoding turns those numbers back into boxes in frame pixels. The four letterbox values link the
 * two sides: the scale twice, then the top and left padding, and decoding has to undo exactly what
 * the letterbox did. Outputs are built by hand in both arrangements, so each expected box can be
 * worked out on paper.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "detect/rknn_yolo.hpp"
#include "detect/yolo_decode.hpp"

namespace {

// A box as centre and size in pixels of the square model input, followed by one score per class.
struct Pred {
    float cx, cy, w, h;
    std::vector<float> scores;
};

// Lays predictions out as the model would: attribute-major or prediction-major.
std::vector<float> layout_output(const std::vector<Pred>& preds, bool transposed) {
    // The number of values per prediction is taken from the first one, so all predictions in a
    // list need equally many scores. An empty list gives an empty output.
    const size_t n = preds.size(), k = preds.empty() ? 0 : 4 + preds[0].scores.size();
    std::vector<float> out(n * k);
    for (size_t i = 0; i < n; ++i) {
        std::vector<float> attrs = {preds[i].cx, preds[i].cy, preds[i].w, preds[i].h};
        attrs.insert(attrs.end(), preds[i].scores.begin(), preds[i].scores.end());
        // With 2 predictions of 6 values, the width (a = 2) of prediction 1 lands at 2 * 2 + 1 = 5
        // when attribute-major and at 1 * 6 + 2 = 8 when prediction-major.
        for (size_t a = 0; a < k; ++a) (transposed ? out[a * n + i] : out[i * k + a]) = attrs[a];
    }
    return out;
}

TEST(OutputLayout, ChosenFromTheLastTwoDimensions) {
    struct Case {
        std::vector<uint32_t> dims;
        int classes;
        bool transposed;
        int n_pred;
    };
    // One of the last two sizes has to be the class count plus 4, and the other is then the number
    // of predictions. For 2 classes that size is 6, so 7 or 5 fits nothing and gives n_pred 0.
    // When both sizes fit, as in {1, 6, 6}, the attribute-major reading wins.
    const std::vector<Case> cases = {
        {{1, 6, 2100}, 2, true, 2100},  {{1, 2100, 6}, 2, false, 2100},
        {{1, 6, 6}, 2, true, 6},        {{1, 7, 2100}, 2, false, 0},
        {{1, 2100, 5}, 2, false, 0},    {{6, 2100}, 2, true, 2100},
        {{2100}, 2, false, 0},          {{1, 84, 8400}, 80, true, 8400},
        {{1, 8400, 5}, 1, false, 8400},
        {{1, 8400, 84}, 80, false, 8400},
        // One image, one tensor: a batch or a split into heads is no layout of ours; an extra
        // axis of size 1 changes nothing.
        {{2, 6, 2100}, 2, false, 0},    {{1, 3, 6, 700}, 2, false, 0},
        {{3, 2100, 6}, 2, false, 0},    {{1, 1, 6, 2100}, 2, true, 2100},
    };
    for (const auto& c : cases) {
        const OutputLayout l =
            output_layout(c.dims.data(), static_cast<uint32_t>(c.dims.size()), c.classes);
        EXPECT_EQ(l.transposed, c.transposed) << c.dims.size() << " dims, last " << c.dims.back();
        EXPECT_EQ(l.n_pred, c.n_pred) << c.dims.size() << " dims, last " << c.dims.back();
    }
}

TEST(Letterbox, FiguresForCommonFrameShapes) {
    struct Case {
        int w, h, imgsz;
        float scale;
        int new_w, new_h, top, left;
    };
    // The smaller of the two side ratios sets the scale, so the whole frame fits. For 1920x1080
    // that is 320 / 1920 = 1/6, which makes the picture 320 by 180 and leaves (320 - 180) / 2 = 70
    // rows of padding on top.
    const std::vector<Case> cases = {
        {1920, 1080, 320, 320.0f / 1920, 320, 180, 70, 0},
        {1080, 1920, 320, 320.0f / 1920, 180, 320, 0, 70},
        {320, 320, 320, 1.0f, 320, 320, 0, 0},
        {1280, 720, 320, 0.25f, 320, 180, 70, 0},
        {800, 600, 320, 0.4f, 320, 240, 40, 0},
        {100, 50, 320, 3.2f, 320, 160, 80, 0},  // enlarged
    };
    for (const auto& c : cases) {
        // Left half of the frame blue, right half red, so placement and channel order show.
        cv::Mat frame(c.h, c.w, CV_8UC3, cv::Scalar(0, 0, 200));
        frame(cv::Rect(0, 0, c.w / 2, c.h)).setTo(cv::Scalar(200, 0, 0));
        cv::Mat out;
        cv::Vec4f lb;
        letterbox_frame(frame, c.imgsz, out, lb);
        const std::string tag = std::to_string(c.w) + "x" + std::to_string(c.h);
        EXPECT_FLOAT_EQ(lb[0], c.scale) << tag;
        EXPECT_FLOAT_EQ(lb[1], c.scale) << tag;
        EXPECT_EQ(lb[2], static_cast<float>(c.top)) << tag;
        EXPECT_EQ(lb[3], static_cast<float>(c.left)) << tag;
        // These three are assertions because the pixel reads further down rely on the type and
        // size being right.
        ASSERT_EQ(out.type(), CV_8UC3) << tag;
        ASSERT_EQ(out.rows, c.imgsz) << tag;
        ASSERT_EQ(out.cols, c.imgsz) << tag;
        // Without gaps between its rows the image can be handed on as one block of imgsz * imgsz *
        // 3 bytes.
        EXPECT_TRUE(out.isContinuous()) << tag;
        // Grey border around the picture, all channels 114.
        cv::Mat inside = cv::Mat::zeros(out.size(), CV_8U);
        inside(cv::Rect(c.left, c.top, c.new_w, c.new_h)).setTo(255);
        cv::Mat border_px;
        // A masked copy into a new matrix leaves the unmasked pixels zero. The picture area is
        // therefore black in both copies, and the comparison below sees only the border. For a
        // square frame the border is empty and both copies are all zero.
        out.copyTo(border_px, ~inside);
        cv::Mat grey(out.size(), CV_8UC3, cv::Scalar(114, 114, 114));
        cv::Mat grey_border;
        grey.copyTo(grey_border, ~inside);
        // NORM_INF is the largest single difference, so 0 means that no border byte differs.
        EXPECT_EQ(cv::norm(border_px, grey_border, cv::NORM_INF), 0) << tag;
        // RGB order: blue of the left half sits in channel 2, red of the right in channel 0.
        const cv::Vec3b left_px = out.at<cv::Vec3b>(c.top + c.new_h / 2, c.left + 2);
        const cv::Vec3b right_px = out.at<cv::Vec3b>(c.top + c.new_h / 2, c.left + c.new_w - 3);
        EXPECT_EQ(left_px, cv::Vec3b(0, 0, 200)) << tag;
        EXPECT_EQ(right_px, cv::Vec3b(200, 0, 0)) << tag;
        // The picture reaches its last row and column: no stray border inside.
        EXPECT_NE(out.at<cv::Vec3b>(c.top + c.new_h - 1, c.left + c.new_w - 1),
                  cv::Vec3b(114, 114, 114))
            << tag;
    }
}

TEST(Letterbox, DetectorPreprocessMatchesAndWorksWithoutAModel) {
    // The path does not exist, so loading fails, yet preprocessing needs only the input size and
    // has to work all the same.
    RKNNYOLO det("/nonexistent/model.onnx", 1, 320, 0.3f, 2, false);
    cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::Vec4f lb;
    cv::Mat out = det.preprocess(frame, lb);
    ASSERT_EQ(out.size(), cv::Size(320, 320));
    EXPECT_EQ(out.at<cv::Vec3b>(160, 160), cv::Vec3b(30, 20, 10));
    // The picture fills rows 70 to 249, which is 180 rows. Reading one row on each side of both
    // edges catches an offset that is wrong by a single pixel.
    EXPECT_EQ(out.at<cv::Vec3b>(69, 160), cv::Vec3b(114, 114, 114));
    EXPECT_EQ(out.at<cv::Vec3b>(70, 160), cv::Vec3b(30, 20, 10));
    EXPECT_EQ(out.at<cv::Vec3b>(249, 160), cv::Vec3b(30, 20, 10));
    EXPECT_EQ(out.at<cv::Vec3b>(250, 160), cv::Vec3b(114, 114, 114));
    EXPECT_EQ(lb, cv::Vec4f(320.0f / 1920, 320.0f / 1920, 70, 0));
}

// One prediction and what should become of it. When it is not kept, the expected box, score and
// class are not looked at.
struct DecodeCase {
    const char* name;
    int frame_w, frame_h;
    cv::Vec4f letterbox;
    float conf;
    bool sigmoid;
    Pred pred;
    bool kept;
    cv::Vec4f box;  // expected when kept
    float score;
    int class_id;
};

TEST(Decode, Table) {
    const float s1080 = 320.0f / 1920;
    const cv::Vec4f lb1080(s1080, s1080, 70, 0);
    const cv::Vec4f lb_portrait(s1080, s1080, 0, 70);
    const cv::Vec4f lb_square(1, 1, 0, 0);
    // The next float after 0.3f. Together with the row at exactly 0.3f it fixes the comparison as
    // strictly greater.
    const float above = std::nextafter(0.3f, 1.0f);
    // Worked for the first row: the left edge is (160 - 16 - 0) * 6 = 864 and the top edge (160 -
    // 16 - 70) * 6 = 444, since dividing by the scale 1/6 multiplies by 6. In the bottom right row
    // the right edge comes to 325 * 6 = 1950 and is cut to the frame width, 1920. The threshold
    // applies after the sigmoid: a raw -1 becomes about 0.27 and falls below 0.3.
    const std::vector<DecodeCase> cases = {
        {"landscape centre",
         1920,
         1080,
         lb1080,
         0.3f,
         false,
         {160, 160, 32, 32, {0.9f, 0.1f}},
         true,
         {864, 444, 1056, 636},
         0.9f,
         0},
        {"landscape corner clamped",
         1920,
         1080,
         lb1080,
         0.3f,
         false,
         {8, 80, 32, 40, {0.2f, 0.8f}},
         true,
         {0, 0, 144, 180},
         0.8f,
         1},
        {"landscape bottom right clamped",
         1920,
         1080,
         lb1080,
         0.3f,
         false,
         {315, 245, 20, 20, {0.5f, 0.1f}},
         true,
         {1830, 990, 1920, 1080},
         0.5f,
         0},
        {"portrait offsets x",
         1080,
         1920,
         lb_portrait,
         0.3f,
         false,
         {160, 160, 32, 32, {0.9f, 0.1f}},
         true,
         {444, 864, 636, 1056},
         0.9f,
         0},
        {"square frame unchanged",
         320,
         320,
         lb_square,
         0.3f,
         false,
         {100, 50, 20, 10, {0.4f, 0.6f}},
         true,
         {90, 45, 110, 55},
         0.6f,
         1},
        {"square frame clamps at the edge",
         320,
         320,
         lb_square,
         0.3f,
         false,
         {310, 5, 40, 20, {0.4f, 0.6f}},
         true,
         {290, 0, 320, 15},
         0.6f,
         1},
        {"score equal to the threshold dropped",
         320,
         320,
         lb_square,
         0.3f,
         false,
         {100, 100, 10, 10, {0.3f, 0.1f}},
         false,
         {},
         0,
         0},
        {"score just above the threshold kept",
         320,
         320,
         lb_square,
         0.3f,
         false,
         {100, 100, 10, 10, {0.1f, above}},
         true,
         {95, 95, 105, 105},
         above,
         1},
        {"tie keeps the lower class",
         320,
         320,
         lb_square,
         0.3f,
         false,
         {100, 100, 10, 10, {0.7f, 0.7f}},
         true,
         {95, 95, 105, 105},
         0.7f,
         0},
        {"sigmoid of 0 is 0.5",
         320,
         320,
         lb_square,
         0.3f,
         true,
         {100, 100, 10, 10, {0.0f, -3.0f}},
         true,
         {95, 95, 105, 105},
         0.5f,
         0},
        {"sigmoid below the threshold dropped",
         320,
         320,
         lb_square,
         0.3f,
         true,
         {100, 100, 10, 10, {-1.0f, -2.0f}},
         false,
         {},
         0,
         0},
        {"raw scores are not squashed",
         320,
         320,
         lb_square,
         0.3f,
         false,
         {100, 100, 10, 10, {2.5f, 0.0f}},
         true,
         {95, 95, 105, 105},
         2.5f,
         0},
    };
    for (const auto& c : cases) {
        DecodeParams p;
        p.num_classes = 2;
        p.conf_thresh = c.conf;
        p.score_sigmoid = c.sigmoid;
        p.frame_w = c.frame_w;
        p.frame_h = c.frame_h;
        // A decoy prediction that is never kept sits before the case in both layouts.
        const std::vector<Pred> preds = {{50, 50, 10, 10, {-5, -5}}, c.pred};
        // The decoy is what makes the two arrangements differ. With a single prediction,
        // attribute-major and prediction-major put the same numbers in the same places, and mixing
        // them up would go unnoticed.
        for (bool tr : {true, false}) {
            const std::vector<float> out = layout_output(preds, tr);
            OutputLayout l;
            l.transposed = tr;
            l.n_pred = 2;
            const std::vector<Detection> d =
                decode_output(out.data(), out.size() * sizeof(float), l, c.letterbox, p);
            const std::string tag = std::string(c.name) + (tr ? " (attribute-major)" : "");
            ASSERT_EQ(d.size(), c.kept ? 1u : 0u) << tag;
            // Nothing was returned for a dropped prediction, so there is no d[0] to read.
            if (!c.kept) continue;
            // The scale 1/6 is not exact in a float, and dividing by it magnifies the rounding, so
            // edges are compared within a small fraction of a pixel.
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(d[0].box[k], c.box[k], 2e-3) << tag << " " << k;
            EXPECT_FLOAT_EQ(d[0].score, c.score) << tag;
            EXPECT_EQ(d[0].class_id, c.class_id) << tag;
            EXPECT_TRUE(d[0].keypoints.empty()) << tag;
        }
    }
}

TEST(Decode, UnknownShapeFallsBackToPredictionMajorFromTheByteLength) {
    const std::vector<Pred> preds = {
        {10, 10, 4, 4, {0.9f, 0}}, {20, 20, 4, 4, {0, 0.8f}}, {30, 30, 4, 4, {0.1f, 0}}};
    const std::vector<float> out = layout_output(preds, false);
    // Class count and threshold stay at their defaults here. Three predictions of 6 floats take 72
    // bytes; the length passed is 74, which still holds 3 whole predictions. The third is dropped
    // for its score of 0.1, leaving two.
    DecodeParams p;
    p.frame_w = p.frame_h = 320;
    // Two stray bytes at the end do not make a prediction.
    const std::vector<Detection> d =
        decode_output(out.data(), out.size() * sizeof(float) + 2, OutputLayout{}, {1, 1, 0, 0}, p);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].class_id, 0);
    EXPECT_EQ(d[1].class_id, 1);
    EXPECT_FLOAT_EQ(d[1].box[0], 18);
}

TEST(Decode, OutputShorterThanItsShapeDecodesNothing) {
    const std::vector<float> out = layout_output({{10, 10, 4, 4, {0.9f, 0}}}, true);
    OutputLayout l;
    l.transposed = true;
    // The shape promises 2100 * 6 = 12600 floats while the buffer holds 6. Trusting the shape
    // would read far past the end, so the length in bytes has the last word and nothing is
    // decoded.
    l.n_pred = 2100;
    DecodeParams p;
    p.frame_w = p.frame_h = 320;
    EXPECT_TRUE(decode_output(out.data(), out.size() * sizeof(float), l, {1, 1, 0, 0}, p).empty());
    EXPECT_TRUE(decode_output(nullptr, 0, l, {1, 1, 0, 0}, p).empty());
}

TEST(Decode, ManyClassesUseTheirOwnScoreRows) {
    // The best score in the last class, the first, and one in between, of 16 and of 80 (COCO)
    // classes; a background prediction between them scores nothing.
    for (int classes : {16, 80}) {
        std::vector<Pred> preds;
        // For 80 classes the best ones are 79, 0 and 40. The last class reveals a loop that stops
        // early, and the middle one a wrong step between score rows.
        for (int best : {classes - 1, 0, classes / 2}) {
            std::vector<float> scores(static_cast<size_t>(classes), 0.2f);
            scores[static_cast<size_t>(best)] = 0.95f;
            preds.push_back({100, 100, 20, 20, scores});
            preds.push_back({50, 50, 10, 10, std::vector<float>(static_cast<size_t>(classes), 0)});
        }
        for (bool tr : {true, false}) {
            const std::vector<float> out = layout_output(preds, tr);
            OutputLayout l;
            l.transposed = tr;
            l.n_pred = static_cast<int>(preds.size());
            DecodeParams p;
            p.num_classes = classes;
            p.frame_w = p.frame_h = 320;
            const std::vector<Detection> d =
                decode_output(out.data(), out.size() * sizeof(float), l, {1, 1, 0, 0}, p);
            ASSERT_EQ(d.size(), 3u) << classes << (tr ? " attribute-major" : "");
            // Detections come back in the order of the predictions, so the class ids tell which
            // prediction each one came from.
            EXPECT_EQ(d[0].class_id, classes - 1);
            EXPECT_EQ(d[1].class_id, 0);
            EXPECT_EQ(d[2].class_id, classes / 2);
            for (const auto& det : d) EXPECT_FLOAT_EQ(det.box[0], 90);
        }
    }
}

}  // namespace
