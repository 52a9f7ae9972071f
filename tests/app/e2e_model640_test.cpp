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
#include "shared_files.hpp"
#include "temp_dir.hpp"

#ifdef SCENEGEN_BIN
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
    SharedFiles files(std::string("e2e_model640-") + clip.name);
    const std::string video = files.file("belt.mp4");
    const std::string truth_file = files.file("belt.truth.csv");
    files.make_once("clip", [&] {
        std::vector<std::string> gen = {SCENEGEN_BIN, "video",   "--out",
                                        video,        "--truth", truth_file};
        gen.insert(gen.end(), clip.scene.begin(), clip.scene.end());
        const ProcessResult made = run_process({gen, {}, {}, ""}, std::chrono::seconds(300));
        if (made.exit_code != 0) throw std::runtime_error("scene generator failed: " + made.err);
    });
    const BeltTruth truth = read_belt_truth(truth_file);
    ASSERT_GE(truth.batch_counts.size(), 2u);

    // No NUM_CLASSES and no class ids: the model's own names decide.
    TempDir dir;
    const std::string out = dir.file("out");
    write_file(dir.file("config.env"),
               "SOURCE=" + video + "\nMODEL_PATH=" + kModel + "\nIMGSZ=640\n" +
                   "AYAM_CLASS_NAME=ayam\nTALENAN_CLASS_NAME=talenan\nOUTPUT_DIR=" + out +
                   "\nSHM_DIR=" + dir.file("shm") +
                   "\nLIVE_STREAM_FRAME_PATH=" + dir.file("shm/live.jpg") +
                   "\nMIN_OBJECT_PER_BATCH=1\nMIN_DURATION_PER_BATCH=0\n"
                   "IGNORE_BATCH_LABEL_TIMEOUT_SECONDS=0\n");
    ProcessOptions run;
    run.args = {TALLYGATE_BIN, dir.file("config.env")};
    run.env_unset = {"ENV_FILE", "NUM_CLASSES", "AYAM_CLASS_ID", "TALENAN_CLASS_ID"};
    run.cwd = dir.path();
    const ProcessResult r = run_process(run, std::chrono::seconds(600));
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
