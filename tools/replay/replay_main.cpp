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

#include "config/app_config.hpp"
#include "count/counting_core.hpp"

namespace {

struct Options {
    // Path of the CSV, or "-" for standard input. Empty means that no input was given, which
    // parse_args refuses.
    std::string input;
    // The service's defaults, from the one place that holds them.
    CountingSettings counting = counting_settings_from(AppConfig{});
    int line_x = AppConfig{}.LINE_X;
    float line_frac = AppConfig{}.LINE_X_FRAC;
    int width = 1280;
    double fps = 25.0;
};

// One parsed data line. The box keeps the column order x1, y1, x2, y2, and Replay::add passes it
// on in that order.
struct Row {
    long frame;
    float box[4];
    float score;
    int cls;
};

// Writes the settings in the field order that parse_tracker reads, so a default printed by usage
// can be pasted back as a --track0 or --track1 value. A change of order here needs the same change
// there.
std::string tracker_text(const TrackerSettings& t) {
    std::ostringstream os;
    os << t.high_thresh << "," << t.low_thresh << "," << t.match_thresh << "," << t.track_buffer
       << "," << t.min_hits << "," << t.confirm_window << "," << t.match_dist;
    return os.str();
}

// Only the tracker defaults are read from the settings at run time. The other defaults are typed
// into the text and have to be kept in step with Options by hand.
void usage(std::ostream& os) {
    const CountingSettings defaults = counting_settings_from(AppConfig{});
    os << "usage: tallygate_replay [--line X] [--line-frac F] [--width W] [--direction "
          "rtl|ltr|both]\n"
          "                        [--fps FPS] FILE|-\n"
          "  --line X       counting line in pixels (negative: use --line-frac of --width; "
          "default -1)\n"
          "  --line-frac F  line as a fraction of the width (default 0.5)\n"
          "  --width W      frame width in pixels (default 1280)\n"
          "  --direction D  counted direction (default rtl)\n"
          "  --fps FPS      frame rate that turns frame numbers into times (default 25)\n"
          "  --track0 H,L,M,B,N[,W,D]  ayam tracker: high, low and match thresholds, buffer, min hits,\n"
          "                 confirmation window, motion match distance\n"
          "                 (default "
       << tracker_text(defaults.ayam_tracker)
       << ")\n"
          "  --track1 H,L,M,B,N  talenan tracker (default "
       << tracker_text(defaults.talenan_tracker) << ")\n";
}

// Accepts a string only if strtol consumed all of it: "12x" stops at the x and fails. The empty
// string needs its own test, because strtol would stop at its terminator and look successful.
// errno is cleared first since strtol sets it on overflow but never resets it. `out` may be
// overwritten even when the result is false.
bool parse_int(const std::string& s, long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtol(s.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// Works like parse_int; a value too large for a float, such as 1e50, fails through errno.
bool parse_float(const std::string& s, float& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtof(s.c_str(), &end);
    return errno == 0 && *end == '\0';
}

// Takes five or seven comma-separated values. Parsing goes into a copy of `out`, so a failure
// leaves the caller's settings untouched, and the five-value form keeps the confirmation window
// and match distance that were already there.
bool parse_tracker(const std::string& s, TrackerSettings& out) {
    std::vector<std::string> parts;
    std::stringstream ss(s);
    std::string part;
    while (std::getline(ss, part, ',')) parts.push_back(part);
    long buffer = 0;
    long min_hits = 0;
    long window = 0;
    TrackerSettings t = out;
    if ((parts.size() != 5 && parts.size() != 7) || !parse_float(parts[0], t.high_thresh) ||
        !parse_float(parts[1], t.low_thresh) || !parse_float(parts[2], t.match_thresh) ||
        !parse_int(parts[3], buffer) || !parse_int(parts[4], min_hits)) {
        return false;
    }
    if (parts.size() == 7) {
        if (!parse_int(parts[5], window) || !parse_float(parts[6], t.match_dist)) return false;
        t.confirm_window = static_cast<int>(window);
    }
    t.track_buffer = static_cast<int>(buffer);
    t.min_hits = static_cast<int>(min_hits);
    out = t;
    return true;
}

bool parse_args(int argc, char** argv, Options& opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Tested before each argv[++i] below, so an option at the very end never reads past the
        // arguments. When a value fails to parse, `i` has already moved on but `arg` still holds
        // the option's name; no later branch matches it, and the error message names the option.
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
            opt.counting.cross_direction = argv[++i];
        } else if (arg == "--fps" && has_value && parse_float(argv[++i], f) && f > 0.0f) {
            opt.fps = f;
        } else if (arg == "--track0" && has_value &&
                   parse_tracker(argv[++i], opt.counting.ayam_tracker)) {
        } else if (arg == "--track1" && has_value &&
                   parse_tracker(argv[++i], opt.counting.talenan_tracker)) {
        } else if ((arg == "-" || arg[0] != '-') && opt.input.empty()) {
            // Taken once only: with an input already set, a second file name falls through to the
            // error branch.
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
    // getline yields no field after a trailing comma, so "1,2,3,4,5,6," counts as six fields and
    // is refused.
    while (std::getline(ss, field, ',')) {
        // Trimming also removes the \r of files with Windows line ends, which would otherwise make
        // the class field fail. A blank field becomes empty and is refused by the number parsers.
        const auto b = field.find_first_not_of(" \t\r");
        const auto e = field.find_last_not_of(" \t\r");
        fields.push_back(b == std::string::npos ? "" : field.substr(b, e - b + 1));
    }
    if (fields.size() != 7) {
        why = "expected 7 fields, got " + std::to_string(fields.size());
        return false;
    }
    long cls = 0;
    // Negative frames are refused because -1 stands for "no frame yet" both in main and in Replay.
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

const char* class_name(CountClass c) {
    return c == CountClass::Ayam ? "ayam" : "talenan";
}

// Feeds the stream to the counting core frame by frame; frames that have no
// rows are counted as frames without detections, so tracks and pruning see
// the same frames as in the service.
class Replay {
  public:
    // The line is resolved from the width and set before any frame reaches the core.
    explicit Replay(const Options& opt) : opt_(opt), core_(opt.counting) {
        core_.set_line_x(resolve_line_x(opt.width, opt.line_x, opt.line_frac));
    }

    int line_x() const { return core_.line_x(); }

    // Only collects the detection; nothing is counted until finish_frame hands the whole frame to
    // the core.
    void add(const Row& r) {
        Detection d;
        d.box = cv::Vec4f(r.box[0], r.box[1], r.box[2], r.box[3]);
        d.score = r.score;
        d.class_id = r.cls;
        frame_.push_back(d);
    }

    // Processes frame `frame` with the rows added since the last call.
    void finish_frame(long frame) {
        // Frames skipped in the input still have to pass through the core. With last_frame_ at 4
        // and `frame` at 8, frames 5, 6 and 7 run empty before 8 does. Calls must come with rising
        // frame numbers.
        for (long f = last_frame_ + 1; f < frame; ++f) core_.update({}, time_of(f));
        for (const CrossingEvent& e : core_.update(frame_, time_of(frame))) {
            char cx[32];
            std::snprintf(cx, sizeof cx, "%.2f", static_cast<double>(e.cx));
            std::cout << "crossing frame=" << frame << " class=" << class_name(e.cls)
                      << " id=" << e.track_id << " row=" << e.row << " cx=" << cx << "\n";
        }
        last_frame_ = frame;
        // Without this the detections would be fed again with the next frame.
        frame_.clear();
    }

    void print_counts() const {
        std::cout << "track ids=" << core_.last_track_id() << "\n";
        std::cout << "counts ayam=" << core_.counted_ayam()
                  << " talenan=" << core_.counted_talenan() << "\n";
    }

  private:
    // Computed from the frame number and not by adding up steps, so rounding does not accumulate.
    // At 25 fps frame 50 lies 2,000,000,000 ns after the clock's zero point.
    FrameClock::time_point time_of(long frame) const {
        return FrameClock::time_point{} + std::chrono::nanoseconds(static_cast<long long>(
                                              static_cast<double>(frame) * 1e9 / opt_.fps));
    }

    Options opt_;
    CountingCore core_;
    std::vector<Detection> frame_;
    // Starting at -1 makes the first finish_frame run the empty frames from 0 on: a stream that
    // begins at frame 10 gets ten of them first.
    long last_frame_ = -1;
};

}  // namespace

// Returns 2 for bad arguments and 1 for input that cannot be opened or parsed. A bad line ends the
// run before the final counts, though crossings already found have been printed.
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
    std::cout << "line x=" << replay.line_x() << " direction=" << opt.counting.cross_direction
              << "\n";

    std::string line;
    long line_no = 0;
    long current = -1;
    while (std::getline(in, line)) {
        ++line_no;
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        // Skips such a line wherever it stands, so streams joined together with their headers
        // still parse up to the frame order check.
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
        // A frame is complete only once a row of a later one arrives. For rows of frames 3, 3, 5
        // the first row of 5 finishes frame 3, and frame 4 is filled in when 5 is finished.
        if (row.frame != current && current >= 0) replay.finish_frame(current);
        current = row.frame;
        replay.add(row);
    }
    // No later row follows the last frame, so it is finished here. Input without data rows runs no
    // frame at all.
    if (current >= 0) replay.finish_frame(current);
    replay.print_counts();
    return 0;
}
