#pragma once
// The life of the service from the command line to the exit code: start-up,
// the pipeline, and the exit sequence. Called once, from main.
int run_service(int argc, const char* const* argv);
