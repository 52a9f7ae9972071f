// The service with the 640-pixel model, which names its classes in its metadata and gives
// 8,400 predictions per frame: the classes are chosen by name, and a generated clip is counted
// exactly as its ground truth, batch by batch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "process.hpp"
#include "service_output.hpp"
#include "sqlite_rows.hpp"
#include "temp_dir.hpp"

#ifdef SCENEGEN_BIN
#include "belt_run.hpp"
#include "belt_truth.hpp"

namespace {

using ::testing::HasSubstr;

const std::string kModel = std::string(TALLYGATE_SOURCE_DIR) + "/models/tallygate_yolo640.onnx";

struct Clip {
    const char* name;
    std::vector<std::string> scene;  // scene generator options besides --out and --truth
};

void PrintTo(const Clip& c, std::ostream* os) {
    *os << c.name;
}

class Model640 : public ::testing::TestWithParam<Clip> {};

TEST_P(Model640, NamedClassesChosenByNameCountTheClipExactly) {
    const Clip& clip = GetParam();
    const SharedBeltClip belt(std::string("e2e_model640-") + clip.name, clip.scene);
    const BeltTruth truth = read_belt_truth(belt.truth);
    ASSERT_GE(truth.batch_counts.size(), 2u);

    // No NUM_CLASSES and no class ids: the model's own names decide.
    TempDir dir;
    const std::string out = dir.file("out");
    const ProcessResult r =
        count_belt_clip(dir, belt.video, kModel,
                        "IMGSZ=640\nAYAM_CLASS_NAME=ayam\nTALENAN_CLASS_NAME=talenan\n",
                        {"NUM_CLASSES", "AYAM_CLASS_ID", "TALENAN_CLASS_ID"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    EXPECT_THAT(r.out, HasSubstr("Model classes: 0 ayam, 1 talenan\n"));
    EXPECT_THAT(r.out, HasSubstr("Output shape: [1, 6, 8400] transposed=true n_pred=8400\n"));

    std::vector<std::pair<int, int>> expected;
    for (size_t b = 0; b < truth.batch_counts.size(); ++b)
        for (int c = 1; c <= truth.batch_counts[b]; ++c)
            expected.emplace_back(static_cast<int>(b) + 1, c);
    EXPECT_EQ(count_lines(r.out), expected) << r.out;
    EXPECT_EQ(stored_batches(out + "/tallygate.db"), truth.batch_counts) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    GeneratedBelts, Model640,
    ::testing::Values(
        // A 720p camera at the generator's own belt speed (about 17 px per frame).
        Clip{"Hd720", {"--chickens", "12", "--boards", "2", "--seed", "64"}}),
    [](const ::testing::TestParamInfo<Clip>& info) { return std::string(info.param.name); });

}  // namespace

#endif
