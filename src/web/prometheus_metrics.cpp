/*
 * Builds the text answered at /metrics, one block of HELP, TYPE and sample lines per metric. A
 * request first tries the metrics file and serves its text when there is any; otherwise it takes a
 * LiveStatus and renders that through two formatters, one for the general figures and one for the
 * model-fit figures. The formatters keep no state between calls, so each answer depends only on
 * the file or status it was given. The file's path is fixed when the route is registered, while
 * its content is read again for each request.
 */
#include "web/prometheus_metrics.hpp"

#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::string label_value(const std::string& camera) {
    // Backslash, double quote and line feed are the characters a label value escapes.
    std::string out;
    // A line feed becomes a backslash and the letter n, since a raw one would end the sample line
    // in the middle of its label. The continue keeps the raw character from being appended as
    // well.
    for (char c : camera) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// A file that cannot be opened gives the same "" as an empty one, so the caller needs a single
// test to fall back to the live figures.
std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// `camera_label` comes without braces because the warning samples put a second label, signal,
// beside it inside the same pair of braces.
std::string model_fit_metric_lines(const std::string& camera_label, const std::string& warnings,
                                   int odd_boxes, double score_median, double score_baseline,
                                   double tracks_per_chicken) {
    std::ostringstream os;
    os << "# HELP tallygate_model_fit_warning 1 while the signal is raised: the model may not fit "
          "the line and counts may be wrong\n# TYPE tallygate_model_fit_warning gauge\n";
    // Each listed signal gets a sample, 0 when not raised, so its series does not vanish when a
    // warning clears. A name in `warnings` that is not listed here produces no line.
    for (const char* name : {"no_board", "odd_box", "low_score", "broken_tracks", "unseen"}) {
        // Commas around both strings make this a match of whole names: "odd_box,unseen" becomes
        // ",odd_box,unseen,", which contains ",unseen," but not ",low_score,". An empty `warnings`
        // becomes ",," and matches nothing. A space after a comma would prevent a match.
        const bool on =
            ("," + warnings + ",").find("," + std::string(name) + ",") != std::string::npos;
        os << "tallygate_model_fit_warning{" << camera_label << ",signal=\"" << name << "\"} "
           << (on ? 1 : 0) << "\n";
    }
    const auto metric = [&](const char* name, const char* type, const char* help, double value) {
        os << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n"
           << name << "{" << camera_label << "} " << value << "\n";
    };
    metric("tallygate_odd_boxes_total", "counter",
           "counted boxes unlike the chickens' (a board taken for a chicken), this run", odd_boxes);
    metric("tallygate_counted_score_median", "gauge",
           "median detector score of the last counted chickens (0 before any)", score_median);
    metric("tallygate_score_baseline", "gauge",
           "the model's own median score of whole chickens (0: not known)", score_baseline);
    metric("tallygate_tracks_per_chicken", "gauge",
           "chicken tracks begun per counted chicken, recent (0 before enough)",
           tracks_per_chicken);
    return os.str();
}

// `now` is compared with `s.last_count`, so both must come from the same clock.
std::string prometheus_from_live(const LiveStatus& s, const std::string& camera, std::time_t now) {
    const std::string labels = "{camera=\"" + label_value(camera) + "\"}";
    std::ostringstream os;
    const auto metric = [&](const char* name, const char* type, const char* help, double value) {
        os << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n"
           << name << labels << " " << value << "\n";
    };
    // Waiting for the source still counts as up: "starting" and "reconnecting" give 1, and any
    // other state besides "running" gives 0.
    const bool up = s.state == "running" || s.state == "reconnecting" || s.state == "starting";
    metric("tallygate_up", "gauge", "1 while the frame loop runs, 0 after it stopped", up ? 1 : 0);
    metric("tallygate_frames_processed_total", "counter", "frames read and processed",
           static_cast<double>(s.frames_processed));
    metric("tallygate_processed_fps", "gauge", "frames processed per second over the last seconds",
           s.fps);
    metric("tallygate_needed_fps", "gauge",
           "frames per second the belt's speed needs processed (0 while not known)", s.needed_fps);
    metric("tallygate_behind_belt", "gauge",
           "1 while processing is slower than the belt allows: counts may be low",
           s.behind ? 1 : 0);
    metric("tallygate_seconds_behind_belt_total", "counter",
           "seconds processing was slower than the belt allows", s.seconds_behind);
    // Passes the bare label pair, not `labels`, whose braces would end up nested inside those the
    // callee writes.
    os << model_fit_metric_lines("camera=\"" + label_value(camera) + "\"", s.fit_warnings,
                                 s.odd_boxes, s.score_median, s.score_baseline,
                                 s.tracks_per_chicken);
    metric("tallygate_camera_lag_seconds", "gauge",
           "how far behind its camera the live stream's last frame taken was",
           s.camera_lag_seconds);
    metric("tallygate_frames_never_read_total", "counter",
           "frames the camera sent that were never read (reopened to catch up)",
           static_cast<double>(s.frames_never_read));
    metric("tallygate_behind_camera", "gauge",
           "1 while the live stream keeps falling behind its camera and is reopened to catch up",
           s.behind_camera ? 1 : 0);
    metric("tallygate_counted_today", "gauge",
           "chickens counted this counting day, open batch included", s.day_total);
    metric("tallygate_batches_stored_today", "gauge",
           "batches of this counting day in the database", s.batches_stored_today);
    metric("tallygate_open_batch_number", "gauge",
           "number of the current batch, 0 before the first", s.batch_number);
    metric("tallygate_open_batch_count", "gauge", "chickens in the open batch", s.batch_count);
    // Before the first count the board knows no time to measure from; the
    // file measures from its start, which this view does not know.
    if (s.last_count != 0)
        metric("tallygate_seconds_since_last_count", "gauge",
               "seconds since the last counted chicken, or since the start before the first",
               static_cast<double>(now - s.last_count));
    return os.str();
}

std::string prometheus_exposition(const std::string& metrics_file, const LiveStatus& status,
                                  const std::string& camera) {
    if (!metrics_file.empty()) {
        std::string text = read_whole(metrics_file);
        if (!text.empty()) {
            // The exposition format requires a line feed after the last line, so one is added if
            // the file lacks it. back() needs the non-empty check above.
            if (text.back() != '\n') text += '\n';
            return text;
        }
    }
    return prometheus_from_live(status, camera, std::time(nullptr));
}

// The environment is read once, here, so a later change of METRICS_FILE has no effect on a
// registered route. The handler holds its own share of the board and copies of both strings, and
// so does not depend on this call's arguments staying alive.
void add_prometheus_route(httplib::Server& server, std::shared_ptr<LiveBoard> board,
                          const std::string& camera) {
    const char* file = std::getenv("METRICS_FILE");
    // getenv gives null for an unset variable, from which a std::string must not be built; the
    // empty path then selects the live figures.
    const std::string metrics_file = file ? file : "";
    server.Get("/metrics",
               [board, camera, metrics_file](const httplib::Request&, httplib::Response& res) {
                   res.set_header("Cache-Control", "no-store");
                   res.set_content(prometheus_exposition(metrics_file, board->status(), camera),
                                   "text/plain; version=0.0.4; charset=utf-8");
               });
}
