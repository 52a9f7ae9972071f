#pragma once
// The service's pipeline run by a tool (accuracy, harvest, evaluation): the
// configuration's model, classes, thresholds and line, with the batch store
// in a scratch folder of its own and nothing drawn, recorded, served,
// published, logged per count or written to the crossing log.
//
// Owns the scratch folder: made in /dev/shm when there is one (the store's
// flushes cost nothing there), removed with everything in it when the
// object goes away. Failures: a folder that cannot be made throws
// std::runtime_error.
#include <string>

#include "config/app_config.hpp"
#include "pipeline/pipeline.hpp"

// Attempts to open a stream before a tool gives up, where the configuration
// says to try forever (MAX_RECONNECT_ATTEMPTS 0 or less).
inline constexpr int kToolReconnectAttempts = 3;

class ToolRun {
  public:
    // `tool` names the scratch folder ("tallygate-<tool>-XXXXXX").
    explicit ToolRun(const std::string& tool);
    ~ToolRun();
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    const std::string& scratch() const { return scratch_; }

    // The settings of `config` with every output off and the store's files
    // in the scratch folder; `live` as the source is. A stream is given up
    // after the configured attempts (kToolReconnectAttempts for "forever").
    PipelineSettings settings(AppConfig config, bool live) const;

  private:
    std::string scratch_;
};
