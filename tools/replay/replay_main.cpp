// tallygate_replay: runs a detection stream from a CSV file through the counting core exactly as
// the frame loop does (suppression, one tracker per class, talenan then ayam crossing pass,
// pruning) and prints every crossing and the final counts.
//
// Input lines: frame,x1,y1,x2,y2,score,class with frames in non-decreasing order; a frame without
// rows had no detections. Blank lines, '#' comments and a "frame,..." header are skipped.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "app/line_crossing.hpp"
#include "track/byte_tracker.hpp"
#ifdef TALLYGATE_REPLAY_HAVE_NMS
#include "detect/nms.hpp"
#endif

namespace {

// The service's defaults for pruning and suppression.
constexpr double kPruneSec = 300.0;
#ifdef TALLYGATE_REPLAY_HAVE_NMS
constexpr float kNmsIou = 0.45f;
#endif
constexpr int kAyamClass = 0;
constexpr int kTalenanClass = 1;

struct TrackerSettings {
    float high_thresh = 0.5f;
    float low_thresh = 0.1f;
    float match_thresh;
    int track_buffer = 30;
    int min_hits = 3;
};

struct Options {
    std::string input;
    TrackerSettings track0{0.5f, 0.1f, 0.8f, 30, 3};  // the service's defaults
    TrackerSettings track1{0.5f, 0.1f, 0.6f, 30, 3};
    int line_x = -1;
    float line_frac = 0.5f;
    int width = 1280;
    std::string direction = "rtl";
    double fps = 25.0;
};

struct Row {
    long frame;
    float box[4];
    float score;
    int cls;
};

struct ClassFrame {
    std::vector<Row> rows;
    Eigen::MatrixXf boxes;
    Eigen::VectorXf scores;
    std::vector<float> centre_x;

    void clear() { rows.clear(); }

    // Builds the matrices and centres, thinned by suppression when it is available.
    void build() {
        const auto fill = [this](const std::vector<int>& order) {
            const auto n = static_cast<Eigen::Index>(order.size());
            boxes.resize(n, 4);
            scores.resize(n);
            centre_x.resize(order.size());
            for (Eigen::Index k = 0; k < n; ++k) {
                const Row& r = rows[static_cast<size_t>(order[static_cast<size_t>(k)])];
                boxes.row(k) << r.box[0], r.box[1], r.box[2], r.box[3];
                scores(k) = r.score;
                centre_x[static_cast<size_t>(k)] = (r.box[0] + r.box[2]) / 2.0f;
            }
        };
        std::vector<int> all(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) all[i] = static_cast<int>(i);
        fill(all);
#ifdef TALLYGATE_REPLAY_HAVE_NMS
        if (!rows.empty()) fill(nms(boxes, scores, kNmsIou));
#endif
    }
};

void usage(std::ostream& os) {
    os << "usage: tallygate_replay [--line X] [--line-frac F] [--width W] [--direction "
          "rtl|ltr|both]\n"
          "                        [--fps FPS] FILE|-\n"
          "  --line X       counting line in pixels (negative: use --line-frac of --width; "
          "default -1)\n"
          "  --line-frac F  line as a fraction of the width (default 0.5)\n"
          "  --width W      frame width in pixels (default 1280)\n"
          "  --direction D  counted direction (default rtl)\n"
          "  --fps FPS      frame rate that turns frame numbers into times (default 25)\n"
          "  --track0 H,L,M,B,N  ayam tracker: high, low and match thresholds, buffer, min hits\n"
          "                 (default 0.5,0.1,0.8,30,3)\n"
          "  --track1 H,L,M,B,N  talenan tracker (default 0.5,0.1,0.6,30,3)\n";
}

bool parse_int(const std::string& s, long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtol(s.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

bool parse_float(const std::string& s, float& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtof(s.c_str(), &end);
    return errno == 0 && *end == '\0';
}

bool parse_tracker(const std::string& s, TrackerSettings& out) {
    std::vector<std::string> parts;
    std::stringstream ss(s);
    std::string part;
    while (std::getline(ss, part, ',')) parts.push_back(part);
    long buffer = 0;
    long min_hits = 0;
    TrackerSettings t{};
    if (parts.size() != 5 || !parse_float(parts[0], t.high_thresh) ||
        !parse_float(parts[1], t.low_thresh) || !parse_float(parts[2], t.match_thresh) ||
        !parse_int(parts[3], buffer) || !parse_int(parts[4], min_hits)) {
        return false;
    }
    t.track_buffer = static_cast<int>(buffer);
    t.min_hits = static_cast<int>(min_hits);
    out = t;
    return true;
}

bool parse_args(int argc, char** argv, Options& opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        long n = 0;
        float f = 0.0f;
        if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            std::exit(0);
        } else if (arg == "--line" && has_value && parse_int(argv[++i], n)) {
            opt.line_x = static_cast<int>(n);
        } else if (arg == "--line-frac" && has_value && parse_float(argv[++i], f)) {
            opt.line_frac = f;
        } else if (arg == "--width" && has_value && parse_int(argv[++i], n) && n > 0) {
            opt.width = static_cast<int>(n);
        } else if (arg == "--direction" && has_value) {
            opt.direction = argv[++i];
        } else if (arg == "--fps" && has_value && parse_float(argv[++i], f) && f > 0.0f) {
            opt.fps = f;
        } else if (arg == "--track0" && has_value && parse_tracker(argv[++i], opt.track0)) {
        } else if (arg == "--track1" && has_value && parse_tracker(argv[++i], opt.track1)) {
        } else if ((arg == "-" || arg[0] != '-') && opt.input.empty()) {
            opt.input = arg;
        } else {
            std::cerr << "tallygate_replay: bad argument: " << arg << "\n";
            return false;
        }
    }
    if (opt.input.empty()) {
        std::cerr << "tallygate_replay: no input file\n";
        return false;
    }
    return true;
}

// Parses one data line; false with a reason for anything but seven well-formed fields.
bool parse_row(const std::string& line, Row& row, std::string& why) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, ',')) {
        const auto b = field.find_first_not_of(" \t\r");
        const auto e = field.find_last_not_of(" \t\r");
        fields.push_back(b == std::string::npos ? "" : field.substr(b, e - b + 1));
    }
    if (fields.size() != 7) {
        why = "expected 7 fields, got " + std::to_string(fields.size());
        return false;
    }
    long cls = 0;
    if (!parse_int(fields[0], row.frame) || row.frame < 0) {
        why = "bad frame number";
        return false;
    }
    for (int k = 0; k < 4; ++k) {
        if (!parse_float(fields[static_cast<size_t>(k) + 1], row.box[k])) {
            why = "bad box coordinate";
            return false;
        }
    }
    if (!parse_float(fields[5], row.score)) {
        why = "bad score";
        return false;
    }
    if (!parse_int(fields[6], cls)) {
        why = "bad class";
        return false;
    }
    row.cls = static_cast<int>(cls);
    return true;
}

ByteTracker make_tracker(const TrackerSettings& t) {
    return ByteTracker(t.high_thresh, t.low_thresh, t.match_thresh, t.track_buffer, t.min_hits);
}

const char* class_name(CountClass c) {
    return c == CountClass::Ayam ? "ayam" : "talenan";
}

class Replay {
  public:
    explicit Replay(const Options& opt)
        : opt_(opt),
          line_x_(resolve_line_x(opt.width, opt.line_x, opt.line_frac)),
          tracker0_(make_tracker(opt.track0)),
          tracker1_(make_tracker(opt.track1)) {}

    int line_x() const { return line_x_; }

    // Adds a row of the current frame; rows of other classes still make the frame non-empty.
    void add(const Row& r) {
        any_rows_ = true;
        if (r.cls == kTalenanClass) {
            talenan_.rows.push_back(r);
        } else if (r.cls == kAyamClass) {
            ayam_.rows.push_back(r);
        }
    }

    // Processes frame `frame` with the rows added since the last call.
    void finish_frame(long frame) {
        // Frames without rows since the last one were processed too: only their pruning matters,
        // and pruning at the last of them covers all of them.
        if (last_frame_ >= 0 && frame - 1 > last_frame_) prune(time_of(frame - 1));
        const FrameClock::time_point t = time_of(frame);
        if (any_rows_) {
            talenan_.build();
            ayam_.build();
            const TrackResult ayam_result = tracker0_.update(ayam_.boxes, ayam_.scores);
            const TrackResult talenan_result = tracker1_.update(talenan_.boxes, talenan_.scores);
            report(frame,
                   crossing_pass(CountClass::Talenan, talenan_result, talenan_.centre_x,
                                 tracked_talenan_, counted_talenan_, line_x_, opt_.direction, t));
            report(frame, crossing_pass(CountClass::Ayam, ayam_result, ayam_.centre_x,
                                        tracked_ayam_, counted_ayam_, line_x_, opt_.direction, t));
        }
        prune(t);
        last_frame_ = frame;
        any_rows_ = false;
        ayam_.clear();
        talenan_.clear();
    }

    void print_counts() const {
        std::cout << "counts ayam=" << counted_ayam_.size()
                  << " talenan=" << counted_talenan_.size() << "\n";
    }

  private:
    FrameClock::time_point time_of(long frame) const {
        return FrameClock::time_point{} + std::chrono::nanoseconds(static_cast<long long>(
                                              static_cast<double>(frame) * 1e9 / opt_.fps));
    }

    void prune(FrameClock::time_point t) {
        prune_stale_tracks(tracked_ayam_, kPruneSec, t);
        prune_stale_tracks(tracked_talenan_, kPruneSec, t);
    }

    void report(long frame, const std::vector<CrossingEvent>& events) {
        char cx[32];
        for (const CrossingEvent& e : events) {
            std::snprintf(cx, sizeof cx, "%.2f", static_cast<double>(e.cx));
            std::cout << "crossing frame=" << frame << " class=" << class_name(e.cls)
                      << " id=" << e.track_id << " row=" << e.row << " cx=" << cx << "\n";
        }
    }

    Options opt_;
    int line_x_;
    ByteTracker tracker0_;
    ByteTracker tracker1_;
    TrackedMap tracked_ayam_;
    TrackedMap tracked_talenan_;
    CountedSet counted_ayam_;
    CountedSet counted_talenan_;
    ClassFrame ayam_;
    ClassFrame talenan_;
    bool any_rows_ = false;
    long last_frame_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse_args(argc, argv, opt)) {
        usage(std::cerr);
        return 2;
    }
    std::ifstream file;
    if (opt.input != "-") {
        file.open(opt.input);
        if (!file) {
            std::cerr << "tallygate_replay: cannot open " << opt.input << "\n";
            return 1;
        }
    }
    std::istream& in = opt.input == "-" ? std::cin : file;

    Replay replay(opt);
    std::cout << "line x=" << replay.line_x() << " direction=" << opt.direction << "\n";

    std::string line;
    long line_no = 0;
    long current = -1;
    while (std::getline(in, line)) {
        ++line_no;
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        if (line.compare(first, 5, "frame") == 0) continue;
        Row row{};
        std::string why;
        if (!parse_row(line, row, why)) {
            std::cerr << "tallygate_replay: line " << line_no << ": " << why << "\n";
            return 1;
        }
        if (row.frame < current) {
            std::cerr << "tallygate_replay: line " << line_no << ": frame " << row.frame
                      << " after frame " << current << "\n";
            return 1;
        }
        if (row.frame != current && current >= 0) replay.finish_frame(current);
        current = row.frame;
        replay.add(row);
    }
    if (current >= 0) replay.finish_frame(current);
    replay.print_counts();
    return 0;
}
