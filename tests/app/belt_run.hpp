#pragma once
// A generated belt clip counted by the service, the way the end-to-end tests
// of counting run it: the scene generator makes the clip and its truth file,
// and the service counts it from a configuration of its own in a temporary
// folder, with the batch minimums and the pause after a board lifted for a
// short clip's batches. For test programs that define SCENEGEN_BIN.
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "process.hpp"
#include "shared_files.hpp"
#include "temp_dir.hpp"

#ifdef SCENEGEN_BIN

// Runs the scene generator: a clip at `video` and its truth at `truth`, with
// `scene`'s options. Throws with the generator's words when it fails.
inline void generate_belt_clip(const std::string& video, const std::string& truth,
                               const std::vector<std::string>& scene,
                               std::chrono::seconds limit = std::chrono::seconds(300)) {
    std::vector<std::string> gen = {SCENEGEN_BIN, "video", "--out", video, "--truth", truth};
    gen.insert(gen.end(), scene.begin(), scene.end());
    const ProcessResult made = run_process({gen, {}, {}, ""}, limit);
    if (made.exit_code != 0) throw std::runtime_error("scene generator failed: " + made.err);
}

// A clip made once per build of the test program and shared by its test
// processes (SharedFiles under `name`).
struct SharedBeltClip {
    explicit SharedBeltClip(const std::string& name, const std::vector<std::string>& scene,
                            std::chrono::seconds limit = std::chrono::seconds(300))
        : files(name), video(files.file("belt.mp4")), truth(files.file("belt.truth.csv")) {
        files.make_once("clip", [&] { generate_belt_clip(video, truth, scene, limit); });
    }
    SharedFiles files;
    const std::string video;
    const std::string truth;
};

// The service counting `video` with `model`, everything it writes under
// `dir` (OUTPUT_DIR is dir/out, its database out/tallygate.db). `settings`
// are more lines of the configuration; `unset` names variables of the test's
// environment the service must not see, besides ENV_FILE.
inline ProcessResult count_belt_clip(const TempDir& dir, const std::string& video,
                                     const std::string& model, const std::string& settings = "",
                                     std::vector<std::string> unset = {},
                                     std::chrono::seconds limit = std::chrono::seconds(600)) {
    write_file(dir.file("config.env"),
               "SOURCE=" + video + "\nMODEL_PATH=" + model + "\nOUTPUT_DIR=" + dir.file("out") +
                   "\nSHM_DIR=" + dir.file("shm") + "\nLIVE_STREAM_FRAME_PATH=" +
                   dir.file("shm/live.jpg") +
                   "\nMIN_OBJECT_PER_BATCH=1\nMIN_DURATION_PER_BATCH=0\n"
                   "IGNORE_BATCH_LABEL_TIMEOUT_SECONDS=0\n" +
                   settings);
    ProcessOptions run;
    run.args = {TALLYGATE_BIN, dir.file("config.env")};
    run.env_unset = std::move(unset);
    run.env_unset.push_back("ENV_FILE");
    run.cwd = dir.path();
    return run_process(run, limit);
}

#endif
