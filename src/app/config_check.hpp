#pragma once
// What `--check-config` finds out about the files and folders a configuration
// names, so that a service that cannot read its model or its video, or cannot
// write its batches, is stopped by the check before it is started, and not
// found out at the plant after a shift of uncounted chickens.
//
// Owns nothing and keeps nothing: one call judges one record. It creates
// nothing either (no folder, no database, no journal, no state file, no log):
// folders are judged with stat/access, an existing database by its 16-byte
// header, read-only. The model is loaded for real, the way the service loads
// it, and a file source is opened by the decoder, read-only; both are closed
// again before the call returns. With MQTT_HOST set, the broker is connected
// to once (a client id of its own, nothing published), for up to 5 s.
//
// Threads: main thread only, with no other thread writing to std::cout or
// std::cerr meanwhile: while the model loads, the detector's console lines
// are caught (so standard output stays an env file) by swapping the buffers
// of those two streams.
//
// Failures are results, never exceptions: a path the service could not use
// is an error naming its key; a folder the service only writes to when it is
// there (the metrics file's) is a warning when missing, and so is a broker
// that cannot be reached or refuses the connection.
#include <string>
#include <vector>

struct AppConfig;

struct PathCheckReport {
    std::vector<std::string> errors;    // a start on this record fails or loses output
    std::vector<std::string> warnings;  // works, but something the record asks for is not done
    // One line per check done and what it found, e.g. "MODEL_PATH /m.onnx:
    // readable, loads, input 320x320, 2 classes".
    std::vector<std::string> checked;
};

// Judges the paths of `config`, which must already have passed
// validate_config (the model is built with its IMGSZ and NUM_CLASSES).
PathCheckReport check_config_paths(const AppConfig& config);
