#pragma once
// The service's binary as the end-to-end tests start it: in a folder of the
// test's, without the test's own ENV_FILE (which would override the
// configuration given) and NOTIFY_SOCKET (which would make it talk to the
// supervisor running the tests).
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "process.hpp"

inline ProcessOptions tallygate_options(const std::vector<std::string>& args,
                                        const std::string& cwd) {
    ProcessOptions opts;
    opts.args = {TALLYGATE_BIN};
    opts.args.insert(opts.args.end(), args.begin(), args.end());
    opts.env_unset = {"ENV_FILE", "NOTIFY_SOCKET"};
    opts.cwd = cwd;
    return opts;
}

// Runs it to its end (a check, an example, a file run); `env` is set for it.
inline ProcessResult run_tallygate(const std::vector<std::string>& args, const std::string& cwd,
                                   const std::vector<std::pair<std::string, std::string>>& env = {},
                                   std::chrono::seconds limit = std::chrono::seconds(60)) {
    ProcessOptions opts = tallygate_options(args, cwd);
    opts.env_set = env;
    return run_process(opts, limit);
}
