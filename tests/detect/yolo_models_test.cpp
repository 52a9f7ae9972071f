// The detector on models shaped like the exports of common YOLO training tools, written at
// build time by make_yolo_test_models.py with known outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "captured_output.hpp"
#include "detect/class_names.hpp"
#include "detect/rknn_yolo.hpp"

namespace {

// Builds an RKNNYOLO detector on generated model files and compares what it reports with values
// worked out here. The first test loads models that fit and checks layout, counts, names, printed
// text and decoded boxes; the second gives settings or models that do not fit and checks the exact
// refusal. The third takes the names and boxes of one loaded model and feeds them to
// resolve_class_ids. known_predictions supplies the expected boxes, so its arithmetic must change
// together with the generator script. Each detector lives inside a capture call, and what a test
// needs later is copied out of it first.
const std::string kDir = TG_YOLO_TEST_MODELS;

// The name goes in without folder or extension, and the same path is used to build the expected
// messages, which quote it in full.
std::string model(const std::string& name) {
    return kDir + "/" + name + ".onnx";
}

// Corners in pixels of the model's input, not the centre and size that known_predictions starts
// from.
struct Known {
    float x1, y1, x2, y2;
    int class_id;
    float score;
};

// The three scored predictions every generated model holds, in prediction order; the same
// arithmetic as known_predictions in make_yolo_test_models.py.
std::vector<Known> known_predictions(int imgsz, int nc) {
    std::vector<Known> out;
    // First, middle and last class: 0, 40, 79 for 80 classes, and 0, 1, 1 for two. The last one
    // shows an off-by-one in reading the class scores.
    const int classes[3] = {0, nc / 2, nc - 1};
    for (int k = 0; k < 3; ++k) {
        // At imgsz 320 the centres are (64, 96), (160, 160) and (256, 224), and the sizes 16x32,
        // 32x48 and 48x64. The boxes share no pixel, so suppressing overlaps has no reason to drop
        // one.
        const float cx = static_cast<float>(imgsz * (0.2 + 0.3 * k));
        const float cy = static_cast<float>(imgsz * (0.3 + 0.2 * k));
        const float w = static_cast<float>(imgsz * (0.05 + 0.05 * k));
        const float h = static_cast<float>(imgsz * (0.1 + 0.05 * k));
        // Centre and size become corners: the first box at 320 is 56, 80, 72, 112. The scores fall
        // 0.9, 0.75, 0.6, so prediction order and score order agree and the tests can compare by
        // index; all three lie above the 0.3 given to the detector.
        out.push_back({cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2, classes[k],
                       static_cast<float>(0.9 - 0.15 * k)});
    }
    return out;
}

// Every case goes through the same load and one detection; the table says what the load must
// report, and known_predictions what the detection must return.
TEST(YoloExports, BothLayoutsAnySizeAndClassCountDecodeTheKnownBoxes) {
    struct Case {
        std::string name;
        int imgsz;
        int nc;
        int num_classes;  // the setting; a model's own names win over it
        // True where the output is [1, 4 + classes, N], as in the attr models, and false where it
        // is [1, N, 4 + classes], as in the pred models.
        bool transposed;
        std::vector<std::string> first_names;  // empty: the model names no classes
        std::string out_line;                  // a line the load prints, if any
        std::string err_start;                 // empty: nothing on the error stream
    };
    const std::string two = "Model classes: 0 ayam, 1 talenan\n";
    // The first sixteen rows are every mix of two layouts, two sizes, two class counts, and names
    // or none. The last three vary only how the names are written. A plain model with 80 classes
    // needs num_classes 80, since it has no names to correct a wrong setting.
    const std::vector<Case> cases = {
        {"yolo_attr_320_2_named", 320, 2, 2, true, {"ayam", "talenan"}, two, ""},
        {"yolo_attr_320_2_plain", 320, 2, 2, true, {}, "", ""},
        {"yolo_pred_320_2_named", 320, 2, 2, false, {"ayam", "talenan"}, two, ""},
        {"yolo_pred_320_2_plain", 320, 2, 2, false, {}, "", ""},
        {"yolo_attr_640_2_named", 640, 2, 2, true, {"ayam", "talenan"}, two, ""},
        {"yolo_attr_640_2_plain", 640, 2, 2, true, {}, "", ""},
        {"yolo_pred_640_2_named", 640, 2, 2, false, {"ayam", "talenan"}, two, ""},
        {"yolo_pred_640_2_plain", 640, 2, 2, false, {}, "", ""},
        // Named models with NUM_CLASSES left at 2: the names give the count.
        {"yolo_attr_320_80_named",
         320,
         80,
         2,
         true,
         {"person", "class1"},
         "NUM_CLASSES=2 set aside: the model names 80 classes\n",
         ""},
        {"yolo_attr_320_80_plain", 320, 80, 80, true, {}, "", ""},
        {"yolo_pred_320_80_named", 320, 80, 2, false, {"person", "class1"}, "", ""},
        {"yolo_pred_320_80_plain", 320, 80, 80, false, {}, "", ""},
        {"yolo_attr_640_80_named", 640, 80, 2, true, {"person", "class1"}, "", ""},
        {"yolo_attr_640_80_plain", 640, 80, 80, true, {}, "", ""},
        {"yolo_pred_640_80_named", 640, 80, 2, false, {"person", "class1"}, "", ""},
        {"yolo_pred_640_80_plain", 640, 80, 80, false, {}, "", ""},
        {"yolo_pred_320_2_jsonlist", 320, 2, 2, false, {"ayam", "talenan"}, two, ""},
        {"yolo_attr_320_2_jsonobject", 320, 2, 2, true, {"ayam", "talenan"}, two, ""},
        // Unreadable names: said once, and the model is taken like one without names.
        {"yolo_attr_320_2_badnames",
         320,
         2,
         2,
         true,
         {},
         "",
         "The class names of the model " + model("yolo_attr_320_2_badnames") + " are unreadable ("},
    };
    for (const auto& c : cases) {
        // One prediction per cell of the grids at strides 8, 16 and 32. For 320 that is 1600 + 400
        // + 100 = 2100, for 640 it is 6400 + 1600 + 400 = 8400.
        const int n = (c.imgsz / 8) * (c.imgsz / 8) + (c.imgsz / 16) * (c.imgsz / 16) +
                      (c.imgsz / 32) * (c.imgsz / 32);
        // Starts as the opposite of what is expected, so the check below passes only if the
        // detector's own answer was stored.
        bool loaded = false, transposed = !c.transposed;
        int n_pred = 0, class_count = 0;
        std::vector<std::string> names;
        std::vector<Detection> dets;
        const cv::Mat frame(c.imgsz, c.imgsz, CV_8UC3, cv::Scalar(90, 90, 90));
        // The detector is built inside the capture because loading is what prints. It is gone when
        // the lambda ends, so the answers are kept in the variables outside.
        const Captured cap = capture([&] {
            RKNNYOLO det(model(c.name), 1, c.imgsz, 0.3f, c.num_classes, false);
            loaded = det.is_loaded();
            transposed = det.is_transposed();
            n_pred = det.prediction_count();
            class_count = det.class_count();
            names = det.class_names();
            dets = det(frame);
        });
        // Stops the test at the first model that does not load and shows the captured error text
        // as the reason.
        ASSERT_TRUE(loaded) << c.name << ": " << cap.err;
        EXPECT_EQ(transposed, c.transposed) << c.name;
        EXPECT_EQ(n_pred, n) << c.name;
        EXPECT_EQ(class_count, c.nc) << c.name;
        if (c.first_names.empty()) {
            EXPECT_TRUE(names.empty()) << c.name;
            EXPECT_EQ(cap.out.find("Model classes:"), std::string::npos) << c.name;
        } else {
            // Must be an assertion that stops the test: the next lines index names[0] and
            // names[1].
            ASSERT_EQ(names.size(), static_cast<size_t>(c.nc)) << c.name;
            EXPECT_EQ(names[0], c.first_names[0]) << c.name;
            EXPECT_EQ(names[1], c.first_names[1]) << c.name;
            // Only the first two names are looked for, with no line end, because a model of 80
            // classes goes on after them.
            EXPECT_NE(
                cap.out.find("Model classes: 0 " + c.first_names[0] + ", 1 " + c.first_names[1]),
                std::string::npos)
                << c.name << ": " << cap.out;
        }
        if (!c.out_line.empty()) {
            EXPECT_NE(cap.out.find(c.out_line), std::string::npos) << c.name << ": " << cap.out;
        }
        // A model that loads normally must leave the error stream empty, so a stray warning fails
        // the case too.
        if (c.err_start.empty()) {
            EXPECT_EQ(cap.err, "") << c.name;
        } else {
            // rfind with position 0 tests for a prefix. The text after the opening bracket, the
            // detail of what was unreadable, is left free.
            EXPECT_EQ(cap.err.rfind(c.err_start, 0), 0u) << c.name << ": " << cap.err;
            // One line end in the whole error text means the complaint was made once and nothing
            // else followed it.
            EXPECT_EQ(std::count(cap.err.begin(), cap.err.end(), '\n'), 1) << cap.err;
        }
        // A frame of exactly the model's size: no letterbox, boxes in input pixels.
        const std::vector<Known> want = known_predictions(c.imgsz, c.nc);
        // Exactly three detections out of 2100 or 8400 predictions; a different count would make
        // the indexing below run past the end or skip a box.
        ASSERT_EQ(dets.size(), want.size()) << c.name;
        for (size_t i = 0; i < want.size(); ++i) {
            const std::string tag = c.name + " #" + std::to_string(i);
            // Boxes are allowed a thousandth of a pixel for float arithmetic, while the score
            // below must match to within a few float steps.
            EXPECT_NEAR(dets[i].box[0], want[i].x1, 1e-3) << tag;
            EXPECT_NEAR(dets[i].box[1], want[i].y1, 1e-3) << tag;
            EXPECT_NEAR(dets[i].box[2], want[i].x2, 1e-3) << tag;
            EXPECT_NEAR(dets[i].box[3], want[i].y2, 1e-3) << tag;
            EXPECT_EQ(dets[i].class_id, want[i].class_id) << tag;
            EXPECT_FLOAT_EQ(dets[i].score, want[i].score) << tag;
        }
    }
}

// A refused model has to leave a detector that can still be called, with the reason available from
// load_error and printed once.
TEST(YoloExports, ModelsThatFitNoLayoutOrSizeAreRefusedNamingShapeAndExpectation) {
    struct Case {
        std::string name;
        int imgsz;
        int num_classes;
        std::string err;
    };
    // The messages are compared whole, so a changed wording has to be changed here too. The
    // expected size is always classes + 4: 80 classes need 84 and two need 6. In the heads model 3
    // x 700 is the usual 2100 predictions, but split over an extra dimension, so it is refused
    // although one size is 6.
    const std::vector<Case> cases = {
        {"yolo_attr_320_80_plain", 320, 2,
         "NUM_CLASSES=2 does not fit the model " + model("yolo_attr_320_80_plain") +
             ": its output is [1, 84, 2100], and one of its last two sizes must be NUM_CLASSES "
             "+ 4 = 6"},
        {"yolo_pred_640_2_plain", 640, 80,
         "NUM_CLASSES=80 does not fit the model " + model("yolo_pred_640_2_plain") +
             ": its output is [1, 8400, 6], and one of its last two sizes must be NUM_CLASSES "
             "+ 4 = 84"},
        // Its names are believed over NUM_CLASSES, so names that do not fit refuse it.
        {"yolo_attr_320_2_threenames", 320, 2,
         "The model " + model("yolo_attr_320_2_threenames") +
             " names 3 classes, but its output is [1, 6, 2100]: one of its last two sizes must "
             "be 4 + 3 = 7 ([1, 7, N] or [1, N, 7])"},
        {"yolo_attr_320_2_heads", 320, 2,
         "The model " + model("yolo_attr_320_2_heads") +
             " has the output [1, 3, 6, 700], not one detection tensor: expected [1, 6, N] or "
             "[1, N, 6] (4 box values and 2 class scores per prediction)"},
        // An export fixed at one size does not run at another.
        {"yolo_attr_640_80_named", 320, 2,
         "IMGSZ=320 does not fit the model " + model("yolo_attr_640_80_named") +
             ": its input is [1,640,640,3]"},
        {"yolo_pred_320_2_named", 640, 2,
         "IMGSZ=640 does not fit the model " + model("yolo_pred_320_2_named") +
             ": its input is [1,320,320,3]"},
    };
    for (const auto& c : cases) {
        // loaded and n start at the values a refusal must not give, so both have to be overwritten
        // inside the capture.
        bool loaded = true;
        std::string reason;
        size_t n = 1;
        const Captured cap = capture([&] {
            RKNNYOLO det(model(c.name), 1, c.imgsz, 0.3f, c.num_classes, false);
            loaded = det.is_loaded();
            reason = det.load_error();
            // Calling the detector after a failed load must return an empty list rather than
            // throw.
            n = det(cv::Mat(c.imgsz, c.imgsz, CV_8UC3, cv::Scalar(90, 90, 90))).size();
        });
        EXPECT_FALSE(loaded) << c.name;
        EXPECT_EQ(n, 0u) << c.name;
        EXPECT_EQ(reason, c.err) << c.name;
        // Equality, not a search: the detection call after the refusal must add no second message.
        EXPECT_EQ(cap.err, c.err + "\n") << c.name;
        EXPECT_EQ(cap.out.find("RKNN model loaded"), std::string::npos) << c.name;
    }
}

// What start-up does after the model loads: the classes chosen against the model's own names.
TEST(YoloExports, ClassesAreChosenAgainstTheLoadedModelsNames) {
    std::vector<std::string> names;
    int count = 0;
    std::vector<Detection> dets;
    capture([&] {
        // The setting says 2 classes while the model names 80, so count must come from the model
        // for ids such as 79 to be accepted below.
        RKNNYOLO det(model("yolo_pred_640_80_named"), 1, 640, 0.3f, 2, false);
        names = det.class_names();
        count = det.class_count();
        dets = det(cv::Mat(640, 640, CV_8UC3, cv::Scalar(90, 90, 90)));
    });
    // Both sizes are asserted before dets[1] and dets[2] are read and before the names are used
    // for matching.
    ASSERT_EQ(names.size(), 80u);
    ASSERT_EQ(dets.size(), 3u);

    // The model has "Ayam" at 40 and "chef's knife" at 79, so these spellings match only if case
    // is ignored. The space and the apostrophe must survive the reading of the names.
    ClassSettings by_name;
    by_name.ayam_name = "AYAM";
    by_name.talenan_name = "chef's KNIFE";
    const ClassIds ids = resolve_class_ids(names, count, by_name);
    ASSERT_TRUE(ids.ok()) << ids.errors.front();
    // The chosen ids are the classes the detector reports for those boxes.
    EXPECT_EQ(ids.ayam, dets[1].class_id);
    // 79 is nc - 1, the class of the third known box, just as 40 is nc / 2, the class of the
    // second.
    EXPECT_EQ(ids.talenan, dets[2].class_id);

    // One past the last valid id, 79, which is where a wrong comparison would show.
    ClassSettings beyond;
    beyond.ayam_id = 80;
    beyond.ayam_id_given = true;
    ClassSettings unknown;
    unknown.talenan_name = "talenan";
    const ClassIds bad_id = resolve_class_ids(names, count, beyond);
    const ClassIds bad_name = resolve_class_ids(names, count, unknown);
    // One error only: the settings left at their defaults must not raise a second one.
    ASSERT_EQ(bad_id.errors.size(), 1u);
    EXPECT_EQ(bad_id.errors[0].rfind("Invalid value for AYAM_CLASS_ID: \"80\" (allowed: a class "
                                     "of the model: 0 person, 1 class1, 2 class2, ",
                                     0),
              0u)
        << bad_id.errors[0];
    ASSERT_EQ(bad_name.errors.size(), 1u);
    EXPECT_EQ(bad_name.errors[0].rfind("Invalid value for TALENAN_CLASS_NAME: \"talenan\" "
                                       "(allowed: empty or a class name of the model: 0 person, ",
                                       0),
              0u)
        << bad_name.errors[0];
    // The list in the message runs through the middle to the last class, with the closing bracket
    // right after it, so it is not cut short.
    EXPECT_NE(bad_name.errors[0].find(", 40 Ayam, "), std::string::npos);
    EXPECT_NE(bad_name.errors[0].find(", 79 chef's knife)"), std::string::npos);
}

}  // namespace
