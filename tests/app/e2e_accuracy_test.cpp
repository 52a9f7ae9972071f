// Belts that used to be miscounted, through the real service: generated clips
// of a fast belt, touching birds and a 1080p camera, each counted with the
// shipped defaults and compared with the clip's ground truth batch by batch,
// without a false "falls behind the belt".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "process.hpp"
#include "sqlite_rows.hpp"
#include "temp_dir.hpp"

#ifdef SCENEGEN_BIN
#include "belt_run.hpp"
#include "belt_truth.hpp"
#endif

#ifdef SCENEGEN_BIN

namespace {

struct BeltCase {
    const char* name;
    std::vector<std::string> scene;  // scene generator options besides --out and --truth
};

// The case's name where gtest would print its bytes: test names stay the
// same from build to build.
void PrintTo(const BeltCase& c, std::ostream* os) {
    *os << c.name;
}

std::string case_name(const ::testing::TestParamInfo<BeltCase>& info) {
    return info.param.name;
}

class BeltAccuracy : public ::testing::TestWithParam<BeltCase> {};

TEST_P(BeltAccuracy, EveryBatchCountedExactly) {
    TempDir dir;
    generate_belt_clip(dir.file("belt.mp4"), dir.file("belt.csv"), GetParam().scene);

    // Defaults for everything that counts; only the batch minimums and the
    // pause after a batch closes are lifted, for the short clip's batches.
    const std::string out = dir.file("out");
    const ProcessResult r = count_belt_clip(dir, dir.file("belt.mp4"), MODEL_FILE,
                                            "LIVE_STREAM_ENABLED=false\n", {},
                                            std::chrono::seconds(300));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    const std::vector<int> truth = read_belt_truth(dir.file("belt.csv")).batch_counts;
    ASSERT_EQ(truth.size(), 3u) << "two boards, three batches";
    EXPECT_EQ(stored_batches(out + "/tallygate.db"), truth) << r.out;
    // Every frame of a file is processed: processing cannot fall behind its belt, and a
    // warning that it does would be a false alarm.
    EXPECT_EQ(r.err.find("falls behind the belt"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    GeneratedBelts, BeltAccuracy,
    ::testing::Values(
        // 15 px per frame at 25 fps: a track is only a few frames old at the line.
        BeltCase{"FastBelt15pxPerFrame",
                 {"--chickens", "9", "--boards", "2", "--seed", "7101", "--speed", "15",
                  "--spacing", "dense"}},
        // Every bird laid against the one before: pairs touch as they cross.
        BeltCase{"TouchingBirds",
                 {"--chickens", "9", "--boards", "2", "--seed", "7102", "--speed", "8",
                  "--spacing", "dense", "--touching", "1"}},
        // A 1080p camera at 30 fps with a belt that speeds up and slows down.
        BeltCase{"FullHd30fpsSwingingBelt",
                 {"--chickens", "6", "--boards", "2", "--seed", "7103", "--width", "1920",
                  "--height", "1080", "--fps", "30", "--speed", "12", "--speed-wobble", "0.3",
                  "--light-change", "0.2"}},
        // The generator's own default speed, width / 75 (about 17 px per frame).
        BeltCase{"GeneratorDefaultSpeed",
                 {"--chickens", "9", "--boards", "2", "--seed", "7104"}},
        // Clips of the accuracy matrix on which the pace check took the first birds, cut by
        // the frame's edge as they came in, for birds half their width at half the belt's
        // speed, and warned that processing falls behind.
        BeltCase{"SmallCameraFastSparseBelt",
                 {"--chickens", "12", "--boards", "2", "--seed", "5052", "--width", "640",
                  "--height", "360", "--speed", "20", "--spacing", "sparse"}},
        BeltCase{"FastDenseBelt32pxPerFrame",
                 {"--chickens", "18", "--boards", "2", "--seed", "5055", "--speed", "32",
                  "--spacing", "dense", "--touching", "0.35"}}),
    case_name);

}  // namespace

#endif
