#pragma once
// The counting pipeline of one run: builds the batch store, crossing log,
// detector, trackers and capture, drives the frame loop until the source
// ends, a reconnection is given up or a shutdown is requested, then runs the
// exit sequence. Main thread only; returns the process exit code.
#include <string>

// "[" + now_str() + "] " + text on standard output; safe from any thread.
void log_line(const std::string& text);

// `realtime`: a file is read at its own frame rate instead of as fast as it decodes.
int run_pipeline(bool reset_at_start, bool realtime);
