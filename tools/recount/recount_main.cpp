// tallygate-recount: counts a stored batch's recording again through the service's own
// pipeline and settings, and sets the recount against the crossings the batch store kept,
// crossing by crossing: matched, only in the stored batch, only in the recount.
//
// The recording is the batch's file in OUTPUT_DIR/<date>/ (or --video). The recount runs as
// the tools run the pipeline (ToolRun: a scratch store, nothing drawn, recorded or served).
// Stored times are on the run's clock; the recount's are positions in the recording; the two
// are set side by side by the recording's start, estimated from its name and length and then
// fitted to the crossings (recount_match.hpp).
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "clock/local_time.hpp"
#include "clock/run_clock.hpp"
#include "config/app_config.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/tool_run.hpp"
#include "recount_match.hpp"

namespace fs = std::filesystem;

namespace {

const char* kUsage =
    "usage: tallygate-recount --db DB --date YYYY-MM-DD --batch N [--config FILE.env]\n"
    "                         [--video FILE]\n"
    "  --db DB          the service's batch database\n"
    "  --date, --batch  the stored batch: its counting date and number\n"
    "  --config FILE    the service's configuration: its model, classes, thresholds, line,\n"
    "                   camera and OUTPUT_DIR (default: the built-in settings, and the\n"
    "                   recordings beside the database)\n"
    "  --video FILE     the recording to count (default: the batch's recording in the day\n"
    "                   folder of OUTPUT_DIR)\n"
    "Prints one line per crossing: matched, only in the stored batch, or only in the recount\n"
    "(a crossing's two times match within 0.5 s, in order); crossings of the recording before\n"
    "the batch opened or after it closed are listed as outside the batch. Exit status: 0 when\n"
    "the recount equals the stored batch, 1 when they differ, 2 on bad use or an error.\n";

// In seconds; the matcher gets it and the report's heading prints it.
constexpr double kTolerance = 0.5;

// A mistake in what the user asked for. Thrown from parse_args it brings the usage text along;
// thrown later, from recount(), main prints its message alone. The exit status is 2 both ways.
class UsageError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An empty string or a batch of 0 means the option was not given; parse_args relies on this for
// its check of the required ones.
struct Options {
    std::string db;
    std::string date;
    int batch = 0;
    std::string config;
    std::string video;
};

// Returns false when help is asked for and throws UsageError on bad input. Help is looked for in a
// pass of its own, so it wins even when other arguments are wrong or incomplete.
bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") return false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Each option takes a value, so a last argument with nothing after it is an error whatever
        // it is; the leading "--" only decides the wording.
        if (i + 1 >= argc)
            throw UsageError(a.rfind("--", 0) == 0 ? "missing value for " + a
                                                   : "unexpected argument: " + a);
        const std::string v = argv[++i];
        if (a == "--db") {
            o.db = v;
        } else if (a == "--date") {
            o.date = v;
        } else if (a == "--batch") {
            char* end = nullptr;
            errno = 0;
            const long n = std::strtol(v.c_str(), &end, 10);
            // Refuses text without digits, trailing characters as in "12x", values that overflow
            // long, and values past the largest int, so the cast below loses nothing.
            if (end == v.c_str() || *end != '\0' || errno != 0 || n < 1 || n > 2147483647)
                throw UsageError("--batch needs a batch number from 1, not \"" + v + "\"");
            o.batch = static_cast<int>(n);
        } else if (a == "--config") {
            o.config = v;
        } else if (a == "--video") {
            o.video = v;
        } else {
            throw UsageError("unknown argument: " + a);
        }
    }
    if (o.db.empty() || o.date.empty() || o.batch == 0)
        throw UsageError("--db, --date and --batch are required");
    // Only the shape is checked here. The text is compared with counting_date as it stands and
    // also names the day folder.
    if (!std::regex_match(o.date, std::regex(R"(\d{4}-\d\d-\d\d)")))
        throw UsageError("--date needs YYYY-MM-DD, not \"" + o.date + "\"");
    for (const std::string* f : {&o.db, &o.config, &o.video})
        if (!f->empty() && !fs::is_regular_file(*f)) throw UsageError("no file at " + *f);
    return true;
}

// Local calendar fields to seconds since the epoch; -1 when they do not parse.
double local_seconds(int y, int mo, int d, int h, int mi, int s) {
    const std::time_t t = local_time_of(y, mo, d, h, mi, s);
    return t == static_cast<std::time_t>(-1) ? -1.0 : static_cast<double>(t);
}

// "YYYY-MM-DD HH:MM:SS.mmm" (a crossing) or "YYYY-MM-DDTHH:MM:SS" (a batch's start or end).
double parse_time(const std::string& text) {
    // `ms` starts at 0 because a batch's start and end carry no fraction. The %c takes the space
    // or the "T" between date and time, so seven fields are a full time and the eighth is the
    // fraction. It is read as a whole number of milliseconds and so needs three digits: ".250"
    // adds 0.25 s.
    int y, mo, d, h, mi, s, ms = 0;
    char sep;
    const int n =
        std::sscanf(text.c_str(), "%d-%d-%d%c%d:%d:%d.%d", &y, &mo, &d, &sep, &h, &mi, &s, &ms);
    if (n < 7) throw std::runtime_error("unreadable time \"" + text + "\" in the database");
    return local_seconds(y, mo, d, h, mi, s) + ms / 1000.0;
}

// Writes seconds since the epoch in the form of a stored crossing time, so that both time columns
// of the report read alike.
std::string time_text(double seconds) {
    const double whole = std::floor(seconds);
    long long ms = std::llround((seconds - whole) * 1000.0);
    std::time_t t = static_cast<std::time_t>(whole);
    // Rounding can fill up the second: 12.9996 gives 12 and 1000 ms, which must become 13.000 and
    // not 12.1000.
    if (ms == 1000) {
        ms = 0;
        ++t;
    }
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03lld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return text;
}

// `crossings` and `crossed_at` run in step: entry i of the second is the text from which the
// seconds of entry i of the first were parsed. The report prints that text, so stored times appear
// exactly as they were kept.
struct StoredBatch {
    long long id = 0;
    int count = 0;
    std::string camera;
    std::string start_time;
    std::string end_time;
    std::vector<TimedCrossing> crossings;
    std::vector<std::string> crossed_at;
};

// Owns one read-only connection, closed in the destructor; copying is disabled because two owners
// would close the same handle twice.
class Db {
  public:
    explicit Db(const std::string& path) {
        // SQLite usually hands back a handle even when opening fails. The destructor does not run
        // for a constructor that throws, so the handle is closed here, after its message has been
        // copied out.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            const std::string why = sqlite3_errmsg(db_);
            sqlite3_close(db_);
            throw std::runtime_error("cannot open " + path + ": " + why);
        }
        // Waits up to 5 s for a lock held by another connection instead of failing at once.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Rows of `sql` with `params` bound in order, columns as text ("" for null).
    std::vector<std::vector<std::string>> rows(const std::string& sql,
                                               const std::vector<std::string>& params) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        // SQLite numbers parameters from 1. SQLITE_TRANSIENT makes it take its own copy of the
        // text.
        for (size_t i = 0; i < params.size(); ++i)
            sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
        std::vector<std::vector<std::string>> out;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const unsigned char* t = sqlite3_column_text(st, c);
                row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
            }
            out.push_back(std::move(row));
        }
        // The message is copied before the statement is finalized, since that call can replace it.
        // An end other than SQLITE_DONE throws, so a caller never takes a partly read result for
        // the whole.
        const std::string why = sqlite3_errmsg(db_);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) throw std::runtime_error(why);
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

// Finds the one stored batch that the options name and loads its crossings. `config` may be null:
// the search then covers all cameras and labels, and more than one hit is refused rather than
// picked from.
StoredBatch read_batch(const Options& o, const AppConfig* config) {
    Db db(o.db);
    std::string sql =
        "SELECT id, count, camera_name, start_time, end_time FROM batches "
        "WHERE counting_date = ? AND batch_number = ?";
    std::vector<std::string> params{o.date, std::to_string(o.batch)};
    if (config) {
        sql += " AND camera_name = ? AND object_label = ?";
        params.push_back(config->CAMERA_NAME);
        params.push_back(config->OBJECT_LABEL);
    }
    const auto found = db.rows(sql, params);
    if (found.empty())
        throw UsageError("no stored batch #" + std::to_string(o.batch) + " of " + o.date +
                         (config ? " for camera " + config->CAMERA_NAME : "") + " in " + o.db);
    if (found.size() > 1)
        throw UsageError("batch #" + std::to_string(o.batch) + " of " + o.date +
                         " is stored for several cameras; give the camera's --config");
    // Asked beforehand so that a database without this table gets a clear message instead of
    // SQLite's error from the query below.
    if (db.rows("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'crossings'", {})
            .empty())
        throw UsageError(o.db + " keeps no crossings (written by an earlier version)");
    StoredBatch b;
    b.id = std::stoll(found[0][0]);
    b.count = std::stoi(found[0][1]);
    b.camera = found[0][2];
    b.start_time = found[0][3];
    b.end_time = found[0][4];
    // The order by seq matters: the matcher walks the list forward and does not sort it.
    for (const auto& row : db.rows("SELECT track_id, crossed_at FROM crossings WHERE batch_id = ? "
                                   "ORDER BY seq",
                                   {found[0][0]})) {
        b.crossings.push_back(TimedCrossing{parse_time(row[1]), std::stoi(row[0])});
        b.crossed_at.push_back(row[1]);
    }
    return b;
}

// The batch's recording in its day folder: the one named after it that ended at or soonest
// after the batch closed (a number given again after a discarded batch has several).
std::string find_recording(const std::string& output_dir, const Options& o, double end_time) {
    const fs::path day = fs::path(output_dir) / o.date;
    std::string best;
    double best_key = 0.0;
    std::error_code ec;
    // The error_code forms do not throw: a missing or unreadable day folder just ends the loop,
    // and the user gets the message below that points to --video.
    for (fs::directory_iterator it(day, ec), end; !ec && it != end; it.increment(ec)) {
        int number = 0;
        const double t = recording_name_time(it->path().filename().string(), end_time, &number);
        if (t < 0 || number != o.batch) continue;
        // Ended after the close: by how long; before it: ranked after every later one.
        const double key = t >= end_time - 1.0 ? t - end_time : 1e9 + (end_time - t);
        // The smallest key wins. For a batch closed at 1000, recordings named 1003, 1200 and 900
        // get the keys 3, 200 and 1e9 + 100, so 1003 is taken, and 900 would be only if nothing
        // later existed.
        if (best.empty() || key < best_key) {
            best = it->path().string();
            best_key = key;
        }
    }
    if (best.empty())
        throw UsageError("no recording of batch #" + std::to_string(o.batch) + " in " +
                         day.string() + " (give it with --video)");
    return best;
}

// The recount's crossings as positions in the recording, and the boards it saw.
class Recounted : public FrameOutput {
  public:
    // The clock must be the one the pipeline runs on: a crossing's time is the clock's position at
    // the moment the pipeline calls in.
    explicit Recounted(std::shared_ptr<const RunClock> clock) : clock_(std::move(clock)) {}
    std::vector<TimedCrossing> chickens;
    std::vector<double> boards;

    void counted(const CountedChicken& c) override {
        chickens.push_back(TimedCrossing{seconds(), c.track_id});
    }
    void frame_done(const FrameReport& r, cv::Mat&) override {
        if (!r.crossings) return;
        for (const CrossingEvent& e : *r.crossings)
            if (e.cls == CountClass::Talenan) boards.push_back(seconds());
    }

  private:
    double seconds() const { return std::chrono::duration<double>(clock_->position()).count(); }
    std::shared_ptr<const RunClock> clock_;
};

// The model's loading lines would break the table; they go to standard error meanwhile.
class StdoutToStderr {
  public:
    // Swaps the buffer of std::cout only; printf output is not redirected. The destructor puts the
    // buffer back, also when the pipeline throws.
    StdoutToStderr() : saved_(std::cout.rdbuf(std::cerr.rdbuf())) {}
    ~StdoutToStderr() { std::cout.rdbuf(saved_); }
    StdoutToStderr(const StdoutToStderr&) = delete;
    StdoutToStderr& operator=(const StdoutToStderr&) = delete;

  private:
    std::streambuf* saved_;
};

// Loads the settings, reads the stored batch, finds its recording, runs the pipeline over it and
// prints the comparison. Returns 0 when equal, 1 when different and 2 when the pipeline stopped
// with an error; other failures leave as exceptions, which main turns into 2.
int recount(const Options& o) {
    AppConfig c;
    if (!o.config.empty()) {
        // ENV_FILE would win over the file named on the command line.
        ::unsetenv("ENV_FILE");
        try {
            // Messages from loading go to standard error, so standard output carries the report
            // alone.
            for (const std::string& w : c.load_from_env(o.config.c_str()))
                std::cerr << "tallygate-recount: " << w << "\n";
        } catch (const ConfigError& e) {
            throw UsageError(o.config + ": " + e.what());
        }
    }
    // Without --config the built-in camera name and label say nothing about this database, so null
    // is passed and neither is used as a filter.
    const StoredBatch batch = read_batch(o, o.config.empty() ? nullptr : &c);
    const double start = parse_time(batch.start_time);
    const double end = parse_time(batch.end_time);
    // A bare file name has an empty parent path; making it absolute first yields the current
    // folder.
    const std::string output_dir =
        o.config.empty() ? fs::absolute(o.db).parent_path().string() : c.OUTPUT_DIR;
    const std::string video = o.video.empty() ? find_recording(output_dir, o, end) : o.video;

    MatchSettings m;
    m.tolerance = kTolerance;
    m.window_start = start;
    // A batch closed at 30.7 is stored as 30. Without the added second, a crossing at 30.6 would
    // lie beyond the end even with the 0.5 s tolerance.
    m.window_end = end + 1.0;  // the end text is whole seconds
    {
        // Opened only to read length and frame rate; the enclosing block closes the file again
        // before the pipeline is given it.
        cv::VideoCapture cap(video, cv::CAP_FFMPEG);
        if (!cap.isOpened()) throw std::runtime_error("cannot open the recording " + video);
        const double frames = cap.get(cv::CAP_PROP_FRAME_COUNT);
        const double fps = cap.get(cv::CAP_PROP_FPS);
        const double ended = recording_name_time(fs::path(video).filename().string(), end);
        // Named when it was kept, on the run's clock, to the second: its start lies its
        // length before that.
        m.anchored = ended >= 0 && frames > 0 && fps > 0;
        // 9000 frames at 25 per second last 360 s, so a recording named 5000 is taken to start at
        // 4640. Without a usable name, frame count or rate, the matcher finds the offset from the
        // crossings alone.
        if (m.anchored) m.estimate = ended - frames / fps;
    }

    const ToolRun run("recount");
    // Set before settings() is called, because the pipeline's settings are built from `c`.
    c.SOURCE = video;
    PipelineSettings s = run.settings(c, false);
    PipelineParts parts;
    // A fixed noon: the recount never meets a counting day's cutoff.
    auto clock = RunClock::video(std::chrono::system_clock::from_time_t(1798113600));
    parts.clock = clock;
    // Constant and static, so it stays false and outlives the pipeline that is handed it.
    static const std::atomic<bool> never{false};
    auto seen = std::make_shared<Recounted>(clock);
    int rc = 0;
    {
        // Declared before the pipeline and so destroyed after it: what the pipeline writes to
        // std::cout while shutting down is redirected too. The block ends before the report
        // begins.
        StdoutToStderr quiet;
        Pipeline pipeline(std::move(s), never, std::move(parts));
        pipeline.add_output(seen);
        rc = pipeline.run();
    }
    // A run that stopped early has counted only part of the recording. It ends here with 2, so
    // that its missing crossings are not reported as a difference, which is status 1.
    if (rc != 0) {
        std::cerr << "tallygate-recount: the pipeline stopped with status " << rc << " on " << video
                  << " (see the lines above)\n";
        return 2;
    }

    const MatchResult r = match_crossings(batch.crossings, seen->chickens, m);
    std::printf("batch #%d of %s, camera %s: count %d, %zu crossings stored, %s to %s\n", o.batch,
                o.date.c_str(), batch.camera.c_str(), batch.count, batch.crossings.size(),
                batch.start_time.c_str(), batch.end_time.c_str());
    std::printf("recording %s starts at %s%s; times match within %.1f s\n", video.c_str(),
                time_text(r.offset).c_str(),
                m.anchored ? "" : " (fitted to the crossings alone: the name gives no time)",
                kTolerance);
    // The first column fits the longest result name, 24 characters, and the time columns fit the
    // 23 characters of a time with milliseconds. The row format below must keep the same widths.
    std::printf("%-26s %-23s %6s  %-23s %6s %9s\n", "result", "stored", "track", "recount", "track",
                "at");
    for (const MatchRow& row : r.rows) {
        // A dash stays where a side has no crossing, which the matcher marks with an index of -1.
        std::string stored_at = "-", stored_track = "-", recount_at = "-", recount_track = "-";
        double position = 0.0;
        if (row.stored_index >= 0) {
            stored_at = batch.crossed_at[row.stored_index];
            stored_track = std::to_string(batch.crossings[row.stored_index].track_id);
            // The offset turns a stored time into a place in the recording: 4652.3 with a start of
            // 4640 is 12.3 s in. When the recount has the crossing too, its own position replaces
            // this one below.
            position = batch.crossings[row.stored_index].seconds - r.offset;
        }
        if (row.recount_index >= 0) {
            const TimedCrossing& k = seen->chickens[row.recount_index];
            recount_at = time_text(r.offset + k.seconds);
            recount_track = std::to_string(k.track_id);
            position = k.seconds;
        }
        std::printf("%-26s %-23s %6s  %-23s %6s %8.2fs\n", match_kind_name(row.kind),
                    stored_at.c_str(), stored_track.c_str(), recount_at.c_str(),
                    recount_track.c_str(), position);
    }
    if (batch.crossings.size() != static_cast<size_t>(batch.count))
        std::printf("note: the batch's count is %d but %zu crossings are stored with it\n",
                    batch.count, batch.crossings.size());
    // Matching crossings are not enough: a batch with a count of 12 but 11 stored crossings ends
    // as DIFFERENT even if all 11 match.
    if (r.equal() && batch.crossings.size() == static_cast<size_t>(batch.count)) {
        std::printf("EQUAL: %zu crossing(s) matched\n", r.matched);
        return 0;
    }
    std::printf("DIFFERENT: %zu matched, %zu only in the stored batch, %zu only in the recount\n",
                r.matched, r.stored_only, r.recount_only);
    return 1;
}

}  // namespace

// Turns each outcome into an exit status. Usage text goes to standard output with 0 when it was
// asked for, and to standard error with 2 after a bad argument.
int main(int argc, char** argv) {
    Options o;
    try {
        if (!parse_args(argc, argv, o)) {
            std::cout << kUsage;
            return 0;
        }
    } catch (const UsageError& e) {
        std::cerr << "tallygate-recount: " << e.what() << "\n" << kUsage;
        return 2;
    }
    // UsageError is caught here as well, through its base class, so a batch or recording that
    // cannot be found gives one line without the usage text.
    try {
        return recount(o);
    } catch (const std::exception& e) {
        std::cerr << "tallygate-recount: " << e.what() << "\n";
        return 2;
    }
}
