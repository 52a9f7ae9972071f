#pragma once
// The model's own baseline, kept in a text file beside the model
// ("<model file>.baseline"): how it scores whole chickens on frames it fits,
// measured by tallygate-eval on labelled frames. The service compares the
// scores of the birds it counts with it, so a model that does not fit the
// line shows as its confidence falling away. A file beside the model rather
// than in it, so that a board's converted model, which carries no metadata,
// has one too, and measuring never changes the model file.
//
//   # comment lines
//   chicken_score_median 0.874
//   chicken_score_p10 0.702
//   chickens 338
//
// Free functions; any thread. Reading fails softly (no file: no baseline);
// writing says why it failed.
#include <string>

struct ModelBaseline {
    double chicken_score_median = 0.0;  // zero when the model has none
    double chicken_score_p10 = 0.0;
    long chickens = 0;  // whole chickens the figures were measured on
};

std::string model_baseline_path(const std::string& model_path);

// The baseline beside `model_path`; all zeros when there is none or it cannot
// be read (`error`, when given, says why for a file that is there).
ModelBaseline read_model_baseline(const std::string& model_path, std::string* error = nullptr);

// Writes it (through a temporary file and a rename). False with `error` set
// when it cannot.
bool write_model_baseline(const std::string& model_path, const ModelBaseline& baseline,
                          const std::string& measured_on, std::string& error);
