/*
 * Gives a tool run a private scratch folder and turns the service's configuration into settings
 * that keep its files there. The constructor makes the folder, settings() redirects its own copy
 * of the configuration, and the destructor removes the folder, so a ToolRun must outlive the
 * pipeline that uses its settings.
 */
#include "pipeline/tool_run.hpp"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

ToolRun::ToolRun(const std::string& tool) {
    const std::string base = std::filesystem::is_directory("/dev/shm")
                                 ? std::string("/dev/shm")
                                 : std::filesystem::temp_directory_path().string();
    // mkdtemp() overwrites the six X in place, so scratch_ holds the real folder name only after
    // that call.
    scratch_ = base + "/tallygate-" + tool + "-XXXXXX";
    if (!mkdtemp(scratch_.data()))
        throw std::runtime_error("cannot make a scratch folder in " + base);
}

ToolRun::~ToolRun() {
    // With an error code, a file that cannot be removed does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
}

PipelineSettings ToolRun::settings(AppConfig c, bool live) const {
    c.OUTPUT_DIR = scratch_;
    c.DB_PATH = scratch_ + "/tallygate.db";
    c.STATE_FILE = scratch_ + "/current_batch.json";
    c.CROSS_CSV = scratch_ + "/batch_crossings.csv";
    c.SHM_DIR = scratch_;
    c.LIVE_STREAM_FRAME_PATH = scratch_ + "/live_frame.jpg";
    c.LIVE_STREAM_ENABLED = false;
    c.EXPORT_CSV = false;
    c.RECORD_VIDEO = false;
    c.PROOF_CROPS = false;
    c.HTTP_PORT = 0;
    c.MQTT_HOST.clear();
    c.METRICS_FILE.clear();
    // A tool's run must end: a stream that cannot be opened is given up
    // after the configured attempts, and the service's "forever" is a few.
    if (c.MAX_RECONNECT_ATTEMPTS <= 0) c.MAX_RECONNECT_ATTEMPTS = kToolReconnectAttempts;
    PipelineSettings s = pipeline_settings_from(c, live, false);
    s.draw_view = false;
    s.quiet = true;
    return s;
}
