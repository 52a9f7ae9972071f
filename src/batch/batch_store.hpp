#pragma once
// Owns the open batch, its JSON state file and the SQLite batch tables. Public
// calls come from the owner's thread, the store's timer threads close batches
// under the same mutex; construction throws when files cannot be reached.
//
// Time comes from the run's clock. On a live clock the inactivity timer, the
// ignore window and the cutoff watcher run on threads of their own. On a video
// clock no such thread exists: the owner calls check_deadlines() after each
// move of the clock, and everything that is due then happens on its thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "clock/run_clock.hpp"

struct sqlite3;

// Time sources of the store. A live run keeps the defaults; a file run passes
// its video clock; tests move either and shorten the live watcher's period.
struct BatchStoreTiming {
    std::shared_ptr<const RunClock> clock = RunClock::live();
    std::chrono::milliseconds cutoff_check_period{std::chrono::seconds(60)};
};

class BatchStore {
  public:
    using LogFn = std::function<void(const std::string&)>;
    using BatchClosedFn =
        std::function<void(int32_t batch_number, const std::string& counting_date)>;

    BatchStore(std::string db_path, std::string state_file, std::string camera_name,
               std::string object_label, std::string daily_cutoff_time, float batch_timeout_seconds,
               float ignore_label_timeout_seconds, int32_t min_object_per_batch,
               int32_t min_duration_per_batch, LogFn log, BatchStoreTiming timing = {});
    ~BatchStore();
    BatchStore(const BatchStore&) = delete;
    BatchStore& operator=(const BatchStore&) = delete;

    void set_preserve_state_file(bool flag) { preserve_state_file = flag; }
    void start_cutoff_watcher();
    void reset();
    void set_batch_closed_callback(BatchClosedFn callback);

    void ping_activity();
    bool record_talenan_crossing(int32_t track_id, float conf);
    // (count of the open batch after the crossing, whether this call opened it)
    std::pair<int32_t, bool> record_ayam_crossing(int32_t track_id);

    int32_t current_batch_number();
    int32_t current_batch_count();
    int32_t display_total();
    // True once after each batch closed because the counting day changed.
    bool check_cutoff_reset() { return cutoff_reset_pending.exchange(false); }
    // Video clock: ends an ignore window, fires the inactivity timeout and
    // closes a batch of a past counting day when the clock has reached them.
    // Does nothing on a live clock, whose threads do the same.
    void check_deadlines();
    std::string get_counting_date() const;
    // Largest numeric track id among the open batch's counted ids and those it
    // carries on; 0 when there are none. A new process starts its track ids
    // above it, so a resumed batch does not take fresh tracks for counted ones.
    int32_t highest_counted_id();

    void shutdown();

  private:
    // Database (batch_store_db.cpp)
    void open_db();
    void init_db();
    void insert_batch(const std::string& counting_date, int32_t batch_number, int32_t count,
                      const std::string& start_time, const std::string& end_time);
    int32_t get_next_batch_number(const std::string& counting_date);
    int32_t get_closed_total_for_day(const std::string& counting_date);
    bool batch_is_stored(const std::string& counting_date, int32_t batch_number);

    // State file (batch_store_state.cpp)
    nlohmann::json load_state();
    void save_state();
    void write_state_document(const nlohmann::json& doc);
    void remove_state_file();

    // Lifecycle (batch_store.cpp), mutex held
    std::string store_now_iso() const;
    long long seconds_since(const std::string& timestamp) const;
    void start_new_batch(const std::string& counting_date);
    void end_batch(const std::string& reason);
    bool end_batch_locked(const std::string& reason);

    // Timers (batch_store_timers.cpp)
    void start_background_threads();
    void stop_background_threads();
    void reset_batch_timer();
    void timer_loop();
    void on_batch_timeout(uint64_t generation);
    void ignore_batch_label_fn();
    void ignore_loop();
    void on_ignore_batch_label_timeout();
    void cutoff_watcher_loop();
    void check_cutoff_now();

    std::string db_path;
    std::string state_file;
    std::string camera_name;
    std::string object_label;
    std::string daily_cutoff_time;
    float batch_timeout_seconds;
    float ignore_label_timeout_seconds;
    int32_t min_object_per_batch;
    int32_t min_duration_per_batch;
    const int32_t carried_ids_limit = 50;
    LogFn log;
    BatchClosedFn batch_closed_callback;
    BatchStoreTiming timing;
    int cutoff_hour = 20;
    int cutoff_minute = 0;

    sqlite3* db = nullptr;
    std::mutex mutex;

    std::atomic<bool> timer_active{false};
    std::atomic<uint64_t> timer_generation{0};
    std::atomic<bool> ignore_window_active{false};
    std::atomic<bool> stop_watcher{false};
    std::atomic<bool> ignore_talenan{false};
    std::atomic<bool> cutoff_reset_pending{false};
    std::atomic<bool> preserve_state_file{false};

    nlohmann::json state;
    nlohmann::json last_state;
    bool state_write_failing = false;

    // Background threads sleep on these and are woken at once for a new
    // deadline or for the end of the store.
    std::mutex wake_mutex;
    std::condition_variable timer_cv;
    std::condition_variable ignore_cv;
    std::condition_variable watcher_cv;
    bool stopping = false;
    bool timer_deadline_set = false;
    std::chrono::steady_clock::time_point timer_deadline;
    uint64_t timer_deadline_generation = 0;
    bool ignore_deadline_set = false;
    std::chrono::steady_clock::time_point ignore_deadline;
    std::thread timer_thread;
    std::thread ignore_thread;
    std::thread watcher_thread;
};
