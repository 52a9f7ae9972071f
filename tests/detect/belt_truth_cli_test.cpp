// The one reader of a generated clip's ground truth, through the command the
// demo and the packaging checks use.
#ifdef TG_SCENEGEN_BIN
#include <gtest/gtest.h>

#include <string>

#include "process.hpp"
#include "temp_dir.hpp"

namespace {

ProcessResult read_truth(const std::string& path) {
    ProcessOptions opts;
    opts.args = {TG_SCENEGEN_BIN, "truth", path};
    return run_process(opts);
}

}  // namespace

TEST(BeltTruth, BatchesAreTheChickensBetweenBoardsInCrossingOrder) {
    TempDir dir;
    // Objects in belt order, not crossing order; one never crosses (-1); a
    // chicken and a board cross in the same frame (the board closes the chicken).
    write_file(dir.file("t.csv"),
               "# tallygate_scenegen ground truth v1\n"
               "clip,100,320\n"
               "object,0,0,30,x\n"
               "object,1,0,10,x\n"
               "object,2,1,40,x\n"
               "object,3,0,-1,x\n"
               "object,4,1,60,x\n"
               "object,5,0,60,x\n"
               "object,6,0,70,x\n"
               "box,1,0,0,1,2,3,4,1\n");
    const ProcessResult r = read_truth(dir.file("t.csv"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "chickens 4\nboards 2\nbatch 1 2\nbatch 2 1\nbatch 3 1\n");
}

TEST(BeltTruth, ADamagedOrMissingFileIsAnError) {
    TempDir dir;
    write_file(dir.file("bad.csv"), "object,0,0,ten,x\n");
    for (const std::string& path : {dir.file("bad.csv"), dir.file("missing.csv")}) {
        const ProcessResult r = read_truth(path);
        EXPECT_EQ(r.exit_code, 1) << path;
        EXPECT_EQ(r.out, "") << path;
        EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    }
}
#endif  // TG_SCENEGEN_BIN
