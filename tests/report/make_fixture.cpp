// Writes a small batch database through the real batch store, so the shift
// report is tested against exactly what the service stores.
//
// Usage: tallygate_report_fixture <db path>
//
// What it holds, in local time, with the cutoff at 20:00 and minimums of 3
// chickens and 60 s: on 2026-03-02 camera CC1 stores batch 1 (7 chickens,
// starting at ten, lasting 12 min 30 s) and batch 2 (4 chickens, starting at
// half past ten, lasting 15 min 15 s), with a one-chicken batch between them
// that is discarded; camera "Line 2" stores one batch of 6 from 9:00 to 9:20.
// 2026-03-03 has nothing. On 2026-03-04 CC1 stores one batch of 12 from 10:00
// to 11:00, with 2 stream drops, 150 frames skipped and 12.5 s without video.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "batch/batch_store.hpp"
#include "clock/local_time.hpp"

namespace {


// One camera's store on video time that starts at 00:00 of the first day, so
// every event is placed by its local wall time.
class Camera {
  public:
    Camera(const std::string& db_path, const std::string& camera_name)
        : state_file_(db_path + "." + std::to_string(++stores_) + ".state.json"),
          origin_(local_time_of(2026, 3, 2, 0, 0, 0)) {
        clock_ = RunClock::video(std::chrono::system_clock::from_time_t(origin_));
        BatchStoreTiming timing;
        timing.clock = clock_;
        // The inactivity timeout is long enough never to close a batch here:
        // every batch ends at its cutting board, as on the line.
        store_ = std::make_unique<BatchStore>(db_path, state_file_, camera_name, "ayam-potong",
                                              "20:00", 4 * 3600.0f, 0.0f, 3, 60,
                                              [this](const std::string& line) { last_ = line; },
                                              timing);
    }
    ~Camera() {
        store_.reset();
        // Only the database is the fixture; the store's own files go.
        std::error_code ignored;
        std::filesystem::remove(state_file_, ignored);
        std::filesystem::remove(state_file_ + ".lock", ignored);
    }
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    void at(std::time_t t) {
        clock_->advance_to(std::chrono::seconds(t - origin_));
        store_->on_frame();
    }
    // `count` chickens from `day hour:minute`, one every 30 s, then the cutting
    // board at `end`.
    void batch(int day, int hour, int minute, int count, int end_hour, int end_minute,
               int end_second, const StreamHealth& health = {}) {
        const std::time_t first = local_time_of(2026, 3, day, hour, minute, 0);
        for (int i = 0; i < count; ++i) {
            at(first + 30 * i);
            store_->record_ayam_crossing(++track_);
        }
        if (!health.empty()) store_->add_stream_health(health);
        at(local_time_of(2026, 3, day, end_hour, end_minute, end_second));
        if (!store_->record_talenan_crossing(++track_, 0.9f))
            throw std::runtime_error("cutting board ignored at " + std::to_string(end_hour) + ":" +
                                     std::to_string(end_minute) + "; last log: " + last_);
        // Lets the window after the cutting board end, as the next frame would.
        store_->on_frame();
    }
    void shutdown() { store_->shutdown(); }

  private:
    static inline int stores_ = 0;
    std::string state_file_;
    std::time_t origin_;
    std::shared_ptr<RunClock> clock_;
    std::unique_ptr<BatchStore> store_;
    std::string last_;
    int32_t track_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <db path>\n", argv[0]);
        return 2;
    }
    const std::string db_path = argv[1];
    try {
        {
            Camera cc1(db_path, "CC1");
            cc1.batch(2, 10, 0, 7, 10, 12, 30);
            cc1.batch(2, 10, 20, 1, 10, 21, 40);  // one chicken: discarded
            cc1.batch(2, 10, 30, 4, 10, 45, 15);
            StreamHealth health;
            health.frames_skipped = 150;
            health.stream_drops = 2;
            health.seconds_without_video = 12.5;
            cc1.batch(4, 10, 0, 12, 11, 0, 0, health);
            cc1.shutdown();
        }
        {
            Camera line2(db_path, "Line 2");
            line2.batch(2, 9, 0, 6, 9, 20, 0);
            line2.shutdown();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fixture: %s\n", e.what());
        return 1;
    }
    return 0;
}
