// The service's frame loop in-process, on a scripted belt: a source of blank
// frames and a detector that returns the boxes of chickens and boards moving
// across them. Counting, batches, the operator's reset, the cutoff, the pause
// on the first frame and the exit sequence, without a decoder, a model or a
// child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clock/run_clock.hpp"
#include "config/app_config.hpp"
#include "clock/local_time.hpp"
#include "pipeline/pipeline.hpp"
#include "temp_dir.hpp"

using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr double kFps = 25.0;

// One thing on the belt: it enters at the right edge at frame `enter` and
// moves left by `speed` pixels a frame.
struct Item {
    bool board = false;
    long enter = 0;
};

struct Belt {
    std::vector<Item> items;
    double speed = 8.0;
    long frames = 0;
    // A noisy detector's phantom: a chicken box for one frame, now and then
    // (longer apart than a lost track is kept), above the birds and right of
    // the counting line.
    bool phantoms = false;

    // Chickens `every` frames apart in groups, a board after each group but the last.
    static Belt groups(std::vector<int> sizes, long every = 15, long start = 5) {
        Belt b;
        long f = start;
        for (size_t g = 0; g < sizes.size(); ++g) {
            for (int i = 0; i < sizes[g]; ++i, f += every) b.items.push_back({false, f});
            if (g + 1 < sizes.size()) {
                b.items.push_back({true, f + every});
                f += 3 * every;
            }
        }
        b.frames = f + static_cast<long>((kWidth + 200) / b.speed);
        return b;
    }

    std::vector<Detection> at(long frame) const {
        std::vector<Detection> out;
        for (const Item& it : items) {
            const double cx = kWidth + 50 - speed * static_cast<double>(frame - it.enter);
            if (frame < it.enter || cx < -50) continue;
            const double half_w = it.board ? 45 : 30, half_h = it.board ? 100 : 30;
            Detection d;
            d.box = cv::Vec4f(static_cast<float>(std::max(0.0, cx - half_w)),
                              static_cast<float>(kHeight / 2 - half_h),
                              static_cast<float>(std::min<double>(kWidth, cx + half_w)),
                              static_cast<float>(kHeight / 2 + half_h));
            if (d.box[2] - d.box[0] < 4) continue;
            d.score = 0.9f;
            d.class_id = it.board ? 1 : 0;
            out.push_back(d);
        }
        if (phantoms && frame % 40 == 0) {
            Detection d;
            d.box = cv::Vec4f(480.0f, 20.0f, 520.0f, 60.0f);
            d.score = 0.9f;
            d.class_id = 0;
            out.push_back(d);
        }
        return out;
    }
};

// What the outputs heard, in order.
class Recorder : public FrameOutput {
  public:
    std::mutex m;
    std::vector<std::string> events;
    std::vector<long> frame_idx;
    std::vector<std::string> dates;
    std::atomic<long> frames{0};
    std::function<void(const FrameReport&)> on_frame;

    void counted(const CountedChicken& c) override {
        std::lock_guard<std::mutex> lock(m);
        events.push_back("count " + std::to_string(c.batch) + "/" + std::to_string(c.count));
    }
    void board_closed(const BoardCrossing&, long) override { add("board"); }
    void cutoff(long from) override { add("cutoff from " + std::to_string(from)); }
    void frame_done(const FrameReport& r, cv::Mat&) override {
        {
            std::lock_guard<std::mutex> lock(m);
            frame_idx.push_back(r.frame_idx);
            if (dates.empty() || dates.back() != r.counting_date) dates.push_back(r.counting_date);
        }
        ++frames;
        if (on_frame) on_frame(r);
    }
    void stopping() override { add("stopping"); }
    void stopped(const FrameReport& last) override {
        add("stopped open=" + std::to_string(last.batch_number));
    }

  private:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(e);
    }
};

class ScriptedRun {
  public:
    explicit ScriptedRun(const Belt& belt) : belt_(belt) {
        config.OUTPUT_DIR = dir.path();
        config.DB_PATH = dir.file("tallygate.db");
        config.STATE_FILE = dir.file("current_batch.json");
        config.CROSS_CSV = dir.file("batch_crossings.csv");
        config.SHM_DIR = dir.file("shm");
        config.LIVE_STREAM_FRAME_PATH = dir.file("shm/live_frame.jpg");
        config.LIVE_STREAM_ENABLED = false;
        config.EXPORT_CSV = true;
        config.RECORD_VIDEO = false;
        config.HTTP_PORT = 0;
        config.MQTT_HOST.clear();
        config.MIN_OBJECT_PER_BATCH = 1;
        config.MIN_DURATION_PER_BATCH = 0;
        config.IGNORE_BATCH_LABEL_TIMEOUT_SECONDS = 0;
        config.CAMERA_NAME = "scripted";
        std::filesystem::create_directories(config.SHM_DIR);
    }

    // Runs the belt through the pipeline; the clock starts at `start`.
    int run(std::time_t start = local_time_of(2026, 12, 16, 10, 0, 0)) {
        PipelineSettings s = pipeline_settings_from(config, false, false);
        s.draw_view = draw_view;
        s.motion_detection = false;
        s.quiet = true;
        PipelineParts parts;
        parts.source = ScriptedSource::blank({kWidth, kHeight, kFps}, belt_.frames);
        const Belt belt = belt_;
        parts.detector = std::make_unique<ScriptedDetector>(
            [belt, this](long f) {
                if (f == throw_at) throw std::runtime_error("scripted fault");
                return belt.at(f);
            },
            fail);
        parts.clock = RunClock::video(std::chrono::system_clock::from_time_t(start));
        Pipeline pipeline(s, stop, std::move(parts));
        pipeline.add_output(outputs);
        const int rc = pipeline.run();
        tally = pipeline.tally();
        return rc;
    }

    // (counting date, batch number, count) of every stored batch, in order.
    std::vector<std::string> stored() const {
        std::vector<std::string> rows;
        sqlite3* db = nullptr;
        sqlite3_open_v2(config.DB_PATH.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT counting_date, batch_number, count FROM batches ORDER BY id",
                           -1, &st, nullptr);
        while (st && sqlite3_step(st) == SQLITE_ROW)
            rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) +
                           " #" + std::to_string(sqlite3_column_int(st, 1)) + " " +
                           std::to_string(sqlite3_column_int(st, 2)));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return rows;
    }

    TempDir dir;
    AppConfig config;
    bool draw_view = false;
    long throw_at = -1;
    std::function<bool(long)> fail;
    std::atomic<bool> stop{false};
    std::shared_ptr<Recorder> outputs = std::make_shared<Recorder>();
    BatchStore::RunTally tally;

  private:
    Belt belt_;
};

// The chicken tracks booked on each stored batch, in order.
std::vector<int> booked_tracks(const std::string& db_path) {
    std::vector<int> tracks;
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT chicken_tracks FROM batch_health ORDER BY batch_id", -1, &st,
                       nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) tracks.push_back(sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return tracks;
}

long count_lines(const std::string& text) {
    return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST(Pipeline, CountsAScriptedBeltIntoItsBatches) {
    ScriptedRun run(Belt::groups({4, 3, 5}));
    ASSERT_EQ(run.run(), 0);
    EXPECT_THAT(run.stored(), ElementsAre("2026-12-16 #1 4", "2026-12-16 #2 3", "2026-12-16 #3 5"));
    EXPECT_THAT(run.tally.stored, ElementsAre(Pair(1, 4), Pair(2, 3), Pair(3, 5)));
    EXPECT_EQ(run.tally.kept_number, 0);
    // One row per counted chicken, after the header.
    EXPECT_EQ(count_lines(read_file(run.config.CROSS_CSV)), 1 + 12);
    // The outputs heard every count in order, the boards between them, and
    // the stop after the last frame with the last batch stored.
    const auto& e = run.outputs->events;
    EXPECT_EQ(std::count(e.begin(), e.end(), "board"), 2);
    EXPECT_EQ(e[0], "count 1/1");
    EXPECT_EQ(e[e.size() - 2], "stopping");
    EXPECT_EQ(e.back(), "stopped open=0");
}

TEST(Pipeline, AnOperatorResetClosesTheOpenBatch) {
    // Without a board: only the operator's ".reset" splits the belt.
    ScriptedRun run(Belt::groups({6}, 15));
    run.draw_view = true;  // the marker is watched with the view
    const std::string marker = run.config.SHM_DIR + "/.reset";
    bool written = false;
    run.outputs->on_frame = [&](const FrameReport& r) {
        if (r.batch_count == 3 && !written) {
            write_file(marker, "");
            written = true;
        }
    };
    ASSERT_EQ(run.run(), 0);
    EXPECT_THAT(run.stored(), ElementsAre("2026-12-16 #1 3", "2026-12-16 #2 3"));
    EXPECT_FALSE(file_exists(marker));
}

TEST(Pipeline, TheCutoffStartsANewCountingDayAndRestartsTheFrameIndex) {
    ScriptedRun run(Belt::groups({3, 3}, 40));
    run.config.DAILY_CUTOFF_TIME = "20:00";
    run.config.RESET_COUNTERS_AT_CUTOFF = true;
    // The first group crosses before 20:00, the second after it.
    ASSERT_EQ(run.run(local_time_of(2026, 12, 16, 19, 59, 52)), 0);
    EXPECT_THAT(run.outputs->dates, ElementsAre("2026-12-16", "2026-12-17"));
    const auto stored = run.stored();
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.front().rfind("2026-12-16 #1", 0), 0u);
    EXPECT_EQ(stored.back(), "2026-12-17 #1 3");
    // The frame index restarted once, at the frame the day changed.
    const auto& idx = run.outputs->frame_idx;
    long restarts = 0;
    for (size_t i = 1; i < idx.size(); ++i) restarts += idx[i] < idx[i - 1];
    EXPECT_EQ(restarts, 1);
    const auto& e = run.outputs->events;
    EXPECT_EQ(std::count_if(e.begin(), e.end(),
                            [](const std::string& s) { return s.rfind("cutoff from ", 0) == 0; }),
              1);
}

TEST(Pipeline, PausesOnTheFirstFrameUntilContinue) {
    ScriptedRun run(Belt::groups({2}));
    run.draw_view = true;
    run.config.PAUSE_ON_FIRST_FRAME = true;
    run.config.LIVE_STREAM_ENABLED = true;
    int rc = -1;
    std::thread t([&] { rc = run.run(); });
    // The paused frame is shown: the live JPEG is there.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!file_exists(run.config.LIVE_STREAM_FRAME_PATH) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(file_exists(run.config.LIVE_STREAM_FRAME_PATH));
    // The view holds the first frame: the outputs after it have not seen it yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(run.outputs->frames.load(), 0);
    write_file(run.config.SHM_DIR + "/.continue", "");
    t.join();
    EXPECT_EQ(rc, 0);
    EXPECT_THAT(run.stored(), ElementsAre("2026-12-16 #1 2"));
}

// The exit sequence keeps every acknowledged count: a stop stores the open
// batch before the outputs stop; a loop that fails keeps it in the state
// file, as a crash would, for the next start to resume.
TEST(Pipeline, TheExitSequenceStoresOrKeepsTheOpenBatch) {
    {
        ScriptedRun run(Belt::groups({8}));
        run.outputs->on_frame = [&](const FrameReport& r) {
            if (r.batch_count == 4) run.stop = true;
        };
        ASSERT_EQ(run.run(), 0);
        EXPECT_THAT(run.stored(), ElementsAre("2026-12-16 #1 4"));
        EXPECT_EQ(run.outputs->events.back(), "stopped open=0");
    }
    {
        ScriptedRun run(Belt::groups({8}));
        run.throw_at = 5 + 4 * 15 + 40;  // after the 4th count, before the 5th
        ASSERT_EQ(run.run(), 1);
        EXPECT_THAT(run.stored(), ElementsAre());
        EXPECT_EQ(run.tally.kept_number, 1);
        EXPECT_EQ(run.tally.kept_count, 4);
        EXPECT_THAT(read_file(run.config.STATE_FILE), ::testing::HasSubstr("\"batch_number\""));
        const auto& e = run.outputs->events;
        ASSERT_GE(e.size(), 2u);
        EXPECT_EQ(e[e.size() - 2], "stopping");
        EXPECT_EQ(e.back(), "stopped open=1");
    }
}

TEST(Pipeline, ADetectorThatKeepsFailingStopsTheRun) {
    ScriptedRun run(Belt::groups({3}));
    run.config.DETECT_FAILURE_LIMIT = 20;
    run.fail = [](long f) { return f >= 30; };
    EXPECT_EQ(run.run(), 1);
    EXPECT_EQ(run.outputs->frames.load(), 30 + 20);
}

// Tracks per bird tell a model that loses its birds from frame to frame: each
// bird is booked about once (a track begun before its batch opened goes to
// the batch open then), and a box seen in one frame only is no bird's track,
// or a noisy detector's phantoms read as broken tracks.
TEST(Pipeline, BooksTheBirdsTracksAndNotOneFramePhantoms) {
    std::vector<std::vector<int>> booked;
    for (bool phantoms : {false, true}) {
        SCOPED_TRACE(phantoms ? "with phantom boxes" : "a clean belt");
        Belt belt = Belt::groups({4, 3, 5});
        belt.phantoms = phantoms;
        ScriptedRun run(belt);
        ASSERT_EQ(run.run(), 0);
        EXPECT_THAT(run.stored(),
                    ElementsAre("2026-12-16 #1 4", "2026-12-16 #2 3", "2026-12-16 #3 5"));
        booked.push_back(booked_tracks(run.config.DB_PATH));
        ASSERT_EQ(booked.back().size(), 3u);
        const int tracks = booked.back()[0] + booked.back()[1] + booked.back()[2];
        EXPECT_GE(tracks, 12);
        EXPECT_LE(tracks, 13);
    }
    EXPECT_EQ(booked[0], booked[1]);
}
