// The service on belts the bundled model was never trained on (the scene generator's plant
// look): it must say within the first batch that the model may not fit the line, book it on the
// batch and in the metrics; on the standard look it must say nothing of the kind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "belt_run.hpp"
#include "process.hpp"
#include "sqlite_rows.hpp"
#include "temp_dir.hpp"

#ifdef SCENEGEN_BIN

namespace model_fit_e2e {

using ::testing::HasSubstr;
using ::testing::Not;

struct FitClip {
    const char* name;
    bool plant;
    std::vector<std::string> scene;  // scene generator options besides --out and --truth
};

void PrintTo(const FitClip& c, std::ostream* os) {
    *os << c.name;
}

// The first board's crossing frame in the generator's truth file; -1: none.
int first_board_frame(const std::string& truth_file) {
    std::ifstream in(truth_file);
    std::string line;
    int first = -1;
    while (std::getline(in, line)) {
        int id = 0, cls = 0, frame = 0;
        if (std::sscanf(line.c_str(), "object,%d,%d,%d", &id, &cls, &frame) == 3 && cls == 1 &&
            frame >= 0 && (first < 0 || frame < first))
            first = frame;
    }
    return first;
}

// Seconds since midnight of a "YYYY-MM-DD HH:MM:SS" or "...THH:MM:SS" stamp.
long clock_seconds(const std::string& stamp) {
    int h = 0, m = 0, s = 0;
    if (stamp.size() < 19 || std::sscanf(stamp.c_str() + 11, "%d:%d:%d", &h, &m, &s) != 3)
        return -1;
    return h * 3600L + m * 60L + s;
}

class ModelFit : public ::testing::TestWithParam<FitClip> {};

TEST_P(ModelFit, PlantLookWarnsWithinTheFirstBatchStandardLookNever) {
    const FitClip& clip = GetParam();
    const SharedBeltClip belt(std::string("e2e_model_fit-") + clip.name, clip.scene,
                              std::chrono::seconds(600));
    const int board_frame = first_board_frame(belt.truth);
    ASSERT_GT(board_frame, 0);

    TempDir dir;
    const std::string out = dir.file("out");
    const ProcessResult r = count_belt_clip(dir, belt.video, MODEL_FILE,
                                            "METRICS_FILE=" + dir.file("metrics.prom") + "\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string metrics = read_file(dir.file("metrics.prom"));
    const auto health = query_rows(out + "/tallygate.db", "SELECT fit_warnings FROM batch_health");
    ASSERT_FALSE(health.empty()) << r.out << r.err;

    if (!clip.plant) {
        EXPECT_THAT(r.err, Not(HasSubstr("model fit"))) << r.err;
        for (const auto& row : health) EXPECT_EQ(row.at(0), "") << r.err;
        EXPECT_THAT(metrics, Not(HasSubstr("signal=\"low_score\"} 1")));
        EXPECT_THAT(metrics, Not(HasSubstr("signal=\"unseen\"} 1")));
        return;
    }

    // The file runs on video time from the start line's second: the first warning comes by
    // the second the first board crosses in (the log's grain).
    std::smatch start;
    ASSERT_TRUE(std::regex_search(r.out, start,
                                  std::regex("counting on video time from (\\S+)")))
        << r.out;
    std::smatch warned;
    ASSERT_TRUE(std::regex_search(r.err, warned,
                                  std::regex("\\[([^\\]]+)\\] WARNING: model fit \\((\\w+)\\): "
                                             "[^\\n]*harvest its frames, label them, train and "
                                             "evaluate a model for it")))
        << r.err;
    const long board_at = clock_seconds(start[1].str()) + board_frame / 25;
    EXPECT_LE(clock_seconds(warned[1].str()), board_at) << r.err;

    // Raised once per signal, never flapping in between.
    for (const char* signal : {"no_board", "odd_box", "low_score", "broken_tracks", "unseen"}) {
        const std::regex raised(std::string("WARNING: model fit \\(") + signal + "\\): ");
        const auto n = std::distance(std::sregex_iterator(r.err.begin(), r.err.end(), raised),
                                     std::sregex_iterator());
        EXPECT_LE(n, 1) << signal << "\n" << r.err;
    }
    // Booked on the batch the model miscounted.
    bool booked = false;
    for (const auto& row : health) booked = booked || row.at(0).find(warned[2].str()) != std::string::npos;
    EXPECT_TRUE(booked) << r.err;
    EXPECT_THAT(metrics, HasSubstr("tallygate_model_fit_warning{camera="));
}

INSTANTIATE_TEST_SUITE_P(
    GeneratedBelts, ModelFit,
    ::testing::Values(
        // The plant look on both belt kinds the generator draws (seed 5301: a mesh, 5300: a
        // plastic modular belt), as a plant would install the service with the bundled model.
        FitClip{"PlantPlastic",
             true,
             {"--look", "plant", "--chickens", "12", "--boards", "1", "--seed", "5300"}},
        FitClip{"PlantMesh",
             true,
             {"--look", "plant", "--chickens", "12", "--boards", "1", "--seed", "5301",
              "--spacing", "dense", "--touching", "0.1"}},
        // The look the model fits: no warning at all.
        FitClip{"Standard", false, {"--chickens", "12", "--boards", "1", "--seed", "5305"}}),
    [](const ::testing::TestParamInfo<FitClip>& info) { return std::string(info.param.name); });

}  // namespace model_fit_e2e

#endif
