#pragma once
// /metrics on the board's web server: its figures in the Prometheus text
// exposition format, for a plant that scrapes its boards instead of (or as
// well as) collecting the metrics file with node_exporter.
//
// When the service writes a metrics file (METRICS_FILE; the configuration
// loader puts every key into the environment, where this reads it), /metrics
// serves that file's text as it stands: one writer, so the scrape and the
// file can never disagree. The file is replaced whole by rename, so a read
// never sees half of it. Without a file (or before its first version) the
// figures the LiveBoard carries are rendered under the same names, labels and
// types; the frame-source counters that only the file has are left out then.
//
// Pure functions and one route; any thread. A file that cannot be read falls
// back to the LiveBoard's figures; nothing here fails.
#include <chrono>
#include <memory>
#include <string>

#include "web/live_board.hpp"

namespace httplib {
class Server;
}

// The exposition of `status` for `camera` at `now` (steady clock, for the
// seconds since the last frame).
std::string prometheus_from_live(const LiveStatus& status, const std::string& camera,
                                 std::time_t now);

// The model-fit lines, shared by the metrics file and prometheus_from_live():
// tallygate_model_fit_warning{<camera_label>,signal="..."} per signal (1 while
// raised; `warnings` comma-separated) and the figures behind them.
// `camera_label` is the label pair as written, camera="...".
std::string model_fit_metric_lines(const std::string& camera_label, const std::string& warnings,
                                   int odd_boxes, double score_median, double score_baseline,
                                   double tracks_per_chicken);

// What /metrics answers: the metrics file's text when `metrics_file` names one
// that can be read and is not empty, otherwise prometheus_from_live().
std::string prometheus_exposition(const std::string& metrics_file, const LiveStatus& status,
                                  const std::string& camera);

// Registers GET /metrics (content type text/plain; version=0.0.4).
void add_prometheus_route(httplib::Server& server, std::shared_ptr<LiveBoard> board,
                          const std::string& camera);
