// The one source that reads the build stamp, which changes at every build:
// kept out of the unity batches, so a build recompiles this file alone.
#include <string>

#include "app/startup.hpp"
#include "version.hpp"

// Which NPU runtime this binary was built with: the board's, or the CPU
// stand-in that runs the ONNX export.
#ifdef TALLYGATE_RKNN_VENDOR
constexpr const char* kBackEnd = "vendor";
#else
constexpr const char* kBackEnd = "cpu";
#endif

std::string version_line() {
    std::string line = std::string("Version: ") + version::GIT_COMMIT +
                       " | branch: " + version::GIT_BRANCH + " | built: " + version::BUILD_DATE +
                       " " + version::BUILD_TIME + " | rknn: " + kBackEnd;
    if (version::GIT_TAG[0] != '\0') line += std::string(" | tag: ") + version::GIT_TAG;
    return line;
}
