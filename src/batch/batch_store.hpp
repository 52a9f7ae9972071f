#pragma once
// Owns the open batch, its JSON state file and the SQLite batch tables.
// Every counted crossing travels with its batch: in the state file while the
// batch is open or waits to be stored, then as rows of `crossings` written in
// the batch's own transaction, so a stored batch has as many rows as its count
// (one resumed from a state file of an earlier version lacks those counted
// before).
//
// Lifecycle: construct (takes an exclusive lock on the state file, opens and
// checks the database, resumes or finishes what an earlier run left) -> per
// frame: crossings, pings, figures, on_frame() -> shutdown() -> destroy.
// Construction throws with a readable reason when the files cannot be used:
// the state file is locked by another process, the database is locked for
// longer than the start-up wait, is not a database or cannot be written, or
// the disk is full. A state file that cannot be read is moved aside, never
// overwritten.
//
// Threads: public calls come from the owner's thread; on a live clock the
// store's own threads (inactivity timer, cutoff watcher) close batches under
// the same mutex. Log lines and close announcements are queued under the
// mutex and delivered, in order, after it is released, so the log function
// and the batch-closed callback may call the store.
//
// Time comes from the run's clock, and time alone decides every timer: each
// call (a crossing, a ping, on_frame()) first does what was due by its own
// time (an inactivity timeout, a batch of a past counting day), and a board
// is ignored only when its time is before the end of the window the last
// accepted board opened. So a crossing a moment after a deadline never joins
// the batch the deadline ended, however late a thread runs. On a live clock
// two threads act on the deadlines nobody else reaches (no frames, no
// crossings); on a video clock no thread exists: video time only moves with
// the frames.
// Stored times are local wall-clock texts; durations are measured on elapsed
// time, so a daylight-saving change or a step of the wall clock does not
// lengthen or shorten a batch. The counting day never goes back to the day
// before one that has begun (CountingDay), so a clock set back over the
// cutoff neither reopens a day nor passes the cutoff twice; such a step is
// logged. The database records the time zone its times are written in.
//
// Failures while running never lose a count that is in memory: a state file
// that cannot be written is retried from on_frame(); a closed batch that
// cannot be stored stays pending (in memory and in the state file) and is
// stored as soon as the database takes it, while counting goes on in a new
// batch.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch/batch_outbox.hpp"
#include "batch/batch_time.hpp"
#include "clock/run_clock.hpp"

struct sqlite3;

// Time sources of the store. A live run keeps the defaults; a file run passes
// its video clock; tests move either and shorten the waits.
struct BatchStoreTiming {
    std::shared_ptr<const RunClock> clock = RunClock::live();
    std::chrono::milliseconds cutoff_check_period{std::chrono::seconds(60)};
    // How long start-up waits for another process's lock on the database.
    std::chrono::milliseconds start_lock_wait{std::chrono::seconds(30)};
    // Least real time between two retries of failed writes.
    std::chrono::milliseconds retry_period{std::chrono::seconds(1)};
    // Time that really passed, for batch durations and for telling a step of
    // the wall clock from its running. Empty: the clock's monotonic time,
    // which neither a daylight-saving change nor a clock step moves. A test
    // that moves a fake wall clock gives one that moves with it.
    std::function<RunClock::MonoTime()> elapsed;
};

// How a live stream behaved while a batch was open, stored with the batch so
// the operator can tell how far to trust its count.
struct StreamHealth {
    int64_t frames_skipped = 0;        // read but never counted: the loop was slower
    int32_t stream_drops = 0;          // connection lost and reopened
    double seconds_without_video = 0;  // from the last frame before a drop to the next
    // Processing slower than the belt allows: birds moved too far between
    // processed frames to be followed, so the count may be low.
    double seconds_behind = 0;
    // Frames the camera sent that were never read (a stream reopened to catch
    // up with its camera), and how far behind its camera the stream fell at
    // worst: the larger of two is kept, not their sum.
    int64_t frames_never_read = 0;
    double max_camera_lag = 0;
    bool empty() const {
        return frames_skipped == 0 && stream_drops == 0 && seconds_without_video == 0 &&
               seconds_behind == 0 && frames_never_read == 0 && max_camera_lag == 0;
    }
};

// What the model-fit watch saw while a batch was open (see ModelFitMonitor),
// kept beside the stream figures: how far to trust what the detector found.
struct FitHealth {
    int32_t odd_boxes = 0;       // counted boxes unlike the chickens'
    int32_t chicken_tracks = 0;  // chicken tracks begun
    double score_sum = 0;        // of the counted chickens' scores
    int32_t scored = 0;          // counted chickens whose score is in score_sum
    std::string warnings;        // signals raised while it was open, comma-separated
    double score_mean() const { return scored > 0 ? score_sum / scored : 0.0; }
    bool empty() const {
        return odd_boxes == 0 && chicken_tracks == 0 && scored == 0 && warnings.empty();
    }
};

// A stored batch as the model-fit watch learns from it.
struct StoredBatchFit {
    int32_t count = 0;
    int32_t chicken_tracks = 0;  // zero when not known (stored before they were kept)
    std::string fit_warnings;
};

// "a,b" and "b,c" give "a,b,c": each name once, in the order first seen.
std::string merge_fit_warnings(const std::string& a, const std::string& b);

// A batch opened or ended, for observers outside the process (events to a
// broker). `outcome` of an end: "stored"; "pending" (closed, but the database
// did not take it yet: it is kept and stored later); "discarded" (below the
// minimums); "kept" (a stop of a live run with a short batch: the next start
// goes on counting it). `reason`: "talenan", "timeout", "cutoff", "reset" or
// "shutdown".
struct BatchEvent {
    bool opened = false;  // false: ended
    std::string counting_date;
    int32_t number = 0;
    int32_t count = 0;
    std::string start_time;
    std::string end_time;  // empty for an opening
    std::string outcome;
    std::string reason;
    StreamHealth health;
    FitHealth fit;
    // Written to the database's outbox (with the batch, for a stored one):
    // an outbox forwarder sends it; false when no outbox is set or the
    // database did not take it.
    bool in_outbox = false;
    // When in the outbox: its entry's id and the message written there.
    int64_t outbox_id = 0;
    OutboxMessage outbox_message;
    // An end whose batch was discarded: the proof crops its crossings named
    // (relative to the output folder), which go with it.
    std::vector<std::string> discarded_crops;
};

// What the store keeps of one counted crossing besides its track id.
struct CrossingProof {
    float score = 0.0f;      // the detector's score of the counted box
    bool keep_crop = false;  // a crop of the bird will be written at proof_crop_file()
};

// A counted crossing as the store took it.
struct CountedCrossing {
    int32_t count = 0;     // the open batch's count after it
    bool opened = false;   // this crossing opened the batch
    bool counted = false;  // false: the batch had already counted this track
    int32_t batch_number = 0;
    std::string counting_date;
    std::string crop_file;  // relative to the output folder; empty: no crop kept
};

// Where a counted bird's crop goes, relative to the output folder: the day
// folder of its batch's recordings, so their retention removes both together.
// "<date>/crops/batch_<N>/track_<id>.jpg"
std::string proof_crop_file(const std::string& counting_date, int32_t batch_number,
                            int32_t track_id);

// Whether another process holds the lock of this state file (a store on it).
bool state_file_in_use(const std::string& state_file);

// For a run that starts without an open batch: removes the state file, but
// keeps the closed batches in it that still wait to be stored, so the next
// store stores them. Returns how many were kept.
size_t clear_open_batch(const std::string& state_file);

// Throws when something other than a regular file is at `path`; a missing
// file is fine. Nothing is opened.
void require_regular_or_missing(const std::string& path);

// What a file run does with a state file an earlier run left. The open batch
// of a file run is dropped (the recording it came from can be counted again);
// one of a camera, or of unknown origin, holds counts nobody can count again:
// the whole file is moved aside to `<state file>.kept-<time>` and `kept_as`
// names it. Closed batches still to be stored stay in the state file either
// way. Returns the number of those.
size_t clear_file_run_state(const std::string& state_file, const std::string& stamp,
                            std::string& kept_as);

class BatchStore {
  public:
    using LogFn = std::function<void(const std::string&)>;
    using BatchClosedFn =
        std::function<void(int32_t batch_number, const std::string& counting_date)>;
    using BatchEventFn = std::function<void(const BatchEvent&)>;
    // The message of a batch event, for the outbox.
    using OutboxFn = std::function<OutboxMessage(const BatchEvent&)>;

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
    // Told of every batch opened and ended, in order, after the store's
    // mutex is released (on the caller's thread or a timer thread). It must
    // not block: it runs where counting runs.
    void set_batch_event_callback(BatchEventFn callback);
    // From now on every batch opened and ended is also written to the
    // database's outbox: a stored batch's end in the batch's own
    // transaction, the others in one of their own. Empty: none. Batches
    // the start stored from an earlier run's state file are told of here,
    // as stored, in the outbox and to the observers.
    void set_outbox(OutboxFn fn);
    // One more observer of the same events, told after the callback; for as
    // long as the store lives.
    void add_batch_event_listener(BatchEventFn listener);

    void ping_activity();
    bool record_talenan_crossing(int32_t track_id, float conf);
    // (count of the open batch after the crossing, whether this call opened it)
    std::pair<int32_t, bool> record_ayam_crossing(int32_t track_id);
    // The same, keeping the crossing (track id, local time with milliseconds,
    // score, crop file) with the open batch: in the state file while it is
    // open or waits to be stored, then as rows of `crossings` stored in the
    // batch's own transaction. A discarded batch keeps none.
    CountedCrossing record_ayam_crossing(int32_t track_id, const CrossingProof& proof);
    // A crop that could not be written: the crossing that names it (open,
    // waiting or stored) names none from now on, so no record points at a
    // file that is not there. Any thread.
    void forget_crop(const std::string& crop_file);

    // Adds to the open batch's stream figures (kept in memory and written with
    // the next state write); nothing when no batch is open.
    void add_stream_health(const StreamHealth& delta);
    // The same for the model-fit figures.
    void add_fit_health(const FitHealth& delta);
    // The line's latest stored batches of this camera, oldest first, at most
    // `limit`. Reads the database: for the start, not the frame loop. Empty
    // when it fails.
    std::vector<StoredBatchFit> recent_batches(int limit);
    // The numbers of this camera's batches stored for a counting day. Reads
    // the database: for the start and the daily cutoff, not the frame loop's
    // every frame. No answer when it cannot be read (said on the log).
    std::optional<std::vector<int32_t>> stored_batch_numbers(const std::string& counting_date);

    int32_t current_batch_number();
    int32_t current_batch_count();
    // The day's stored total plus the open batch; never waits on the database.
    int32_t display_total();
    // Batches of the current counting day in the database, as this store
    // knows them; never waits on the database.
    int32_t batches_stored_today();
    // What this store did since it was built, for the summary at the stop:
    // the batches it stored (number and count, in order), the open batch it
    // kept for the next start (number 0: none), and closed batches still
    // waiting for the database.
    struct RunTally {
        std::vector<std::pair<int32_t, int32_t>> stored;
        int32_t kept_number = 0;
        int32_t kept_count = 0;
        size_t waiting = 0;
    };
    RunTally run_tally();
    // True once after each batch closed because the counting day changed.
    bool check_cutoff_reset() { return cutoff_reset_pending.exchange(false); }
    // Once per processed frame: fires the inactivity timeout and closes a
    // batch of a past counting day when the clock has reached them, and
    // retries, at most once per retry period, state writes and batch stores
    // that failed.
    void on_frame();
    // True while something counted is only in memory: the state file could
    // not be written, or a closed batch is waiting to be stored.
    bool persistence_failing() const { return persistence_failing_.load(); }
    // Which of the two: the state file cannot be written (counts since are
    // only in memory), and closed batches the database has not taken yet
    // (kept in the state file while it can be written).
    bool state_file_failing() const { return state_file_failing_.load(); }
    size_t batches_waiting() const { return batches_waiting_.load(); }
    std::string get_counting_date() const;
    // Largest numeric track id among the open batch's counted ids and those it
    // carries on; 0 when there are none. A new process starts its track ids
    // above it, so a resumed batch does not take fresh tracks for counted ones.
    int32_t highest_counted_id();

    void shutdown();

  private:
    class Guard;

    // Database (batch_store_db.cpp)
    void open_db();
    void init_db();
    // Writes the time zone into `meta` when it is missing; warns when the
    // database was written in another zone.
    void record_time_zone();
    // Stores a closed batch with its share of the daily summary; returns the
    // number it was stored under (another when its own was already taken).
    // `crossings` is the batch document's list (anything else: none); its
    // rows go in with the batch, numbered 1, 2, ... in order. With an outbox
    // set, `ended` (the batch's end, outcome "stored") goes in as well,
    // under the number stored, and is marked as in the outbox.
    int32_t insert_batch(const std::string& counting_date, int32_t batch_number, int32_t count,
                         const std::string& start_time, const std::string& end_time,
                         const StreamHealth& health, const FitHealth& fit,
                         const nlohmann::json& crossings, BatchEvent* ended = nullptr);
    // With an outbox set: writes `event` to it in a transaction of its own
    // and marks it so; a failure is logged and leaves it unmarked.
    void write_event_alone(BatchEvent& event);
    // After a failure that says "no such table": creates again, in one
    // transaction, every table of the store that is missing (the day totals
    // from the batches), says so on the log and returns true; false when
    // nothing was missing or it could not be done.
    bool repair_schema(const std::string& why);
    // Clears `crop_file` from the stored crossing rows naming it.
    void forget_stored_crop(const std::string& crop_file);
    int32_t get_next_batch_number(const std::string& counting_date);
    // (stored total, stored batches) of the day
    std::pair<int64_t, int32_t> get_closed_figures_for_day(const std::string& counting_date);
    bool batch_is_stored(const std::string& counting_date, int32_t batch_number);
    void set_busy_wait(std::chrono::milliseconds wait);

    // State file (batch_store_state.cpp)
    // The stream figures of a batch document; 0 for those it does not have.
    static StreamHealth health_of(const nlohmann::json& batch);
    static FitHealth fit_of(const nlohmann::json& batch);
    // The crossings of a batch document; an empty list for one of an earlier
    // version or a damaged list (the count is what matters then).
    static const nlohmann::json& crossings_of(const nlohmann::json& batch);
    nlohmann::json load_state();
    // A batch of an earlier run's state file stored at the start, told of
    // once the outbox is set (after the start), so whoever heard it was
    // pending learns it is stored.
    void hold_earlier_run_event(const nlohmann::json& closed, int32_t stored_as,
                                const std::string& reason);
    void announce_earlier_run_locked();
    // Keeps the counting day an earlier run had begun (see CountingDay::adopt).
    void adopt_counting_day_of(const nlohmann::json& doc);
    // The file's document: `open` (the open batch, or null) with the pending
    // closes under "pending_closes".
    nlohmann::json state_document(const nlohmann::json& open) const;
    void save_state();
    bool write_state_document(const nlohmann::json& doc);
    void remove_state_file();
    void set_aside_state_file(const std::string& why);
    void check_free_space(const std::string& path);
    void lock_state_file();

    // Lifecycle (batch_store.cpp), mutex held
    std::string store_now_iso() const;
    RunClock::MonoTime elapsed_now() const;
    // Whole seconds the open batch has lasted: the wall-clock seconds from
    // its start text to now as they would read without a clock step or a
    // daylight-saving change in between.
    long long open_batch_seconds() const;
    // A batch resumed from the state file started as long ago as its start
    // text says on the wall clock (never in the future): the time between
    // two runs has no elapsed clock.
    void resume_batch_start(const std::string& start_text);
    // Logs a step of the wall clock against elapsed time since the last look.
    void watch_clock_locked();
    void start_new_batch(const std::string& counting_date);
    void end_batch(const std::string& reason);
    // Closes the open batch and says so in one line: "ended" (stored, or
    // kept to be stored), "discarded" or "kept for the next start". `tail`
    // ends an "ended" line (a board's score); without it the line names the
    // reason.
    bool end_batch_locked(const std::string& reason, const std::string& tail = "");
    bool store_closed_batch(const nlohmann::json& closed, bool retry,
                            BatchEvent* ended = nullptr);
    void retry_persistence_locked();
    void update_persistence_flag();
    void refresh_day_cache(const std::string& counting_date);

    // Notices (batch_store.cpp): queued with the mutex held, delivered after.
    void post_log(std::string line);
    void post_close(int32_t number, std::string date);
    void post_event(BatchEvent event);
    void deliver();

    // Timers (batch_store_timers.cpp)
    void start_background_threads();
    void stop_background_threads();
    void reset_batch_timer();
    void timer_loop();
    void on_batch_timeout(uint64_t generation);
    // Mutex held: whether a board now falls in the window of the last
    // accepted one; when not, opens a window from now.
    bool board_ignored_locked();
    // Mutex held: does what is due by now, in the order it fell due: the
    // inactivity timeout, then the close of a batch of a past counting day.
    void settle_deadlines_locked();
    void cutoff_watcher_loop();
    void check_cutoff_now();
    void check_cutoff_locked();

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
    BatchEventFn batch_event_callback;
    OutboxFn outbox_fn;  // guarded by the store's mutex
    std::vector<BatchEventFn> batch_event_listeners;
    BatchStoreTiming timing;
    int cutoff_hour = 20;
    int cutoff_minute = 0;
    std::unique_ptr<CountingDay> counting_day;

    sqlite3* db = nullptr;
    int lock_fd = -1;
    std::mutex mutex;

    std::atomic<bool> timer_active{false};
    std::atomic<uint64_t> timer_generation{0};
    std::atomic<bool> stop_watcher{false};
    std::atomic<bool> cutoff_reset_pending{false};
    std::atomic<bool> preserve_state_file{false};
    std::atomic<bool> persistence_failing_{false};
    std::atomic<bool> state_file_failing_{false};
    std::atomic<size_t> batches_waiting_{0};

    nlohmann::json state;
    nlohmann::json last_state;
    // Closed batches not yet stored, oldest first, each with its "end_time".
    std::deque<nlohmann::json> pending_closes;
    RunTally tally_;
    std::vector<BatchEvent> earlier_run_stored_;
    bool state_write_failing = false;  // the file lags behind `state`
    // The open batch's start on both clocks, for its duration.
    RunClock::WallTime batch_wall_start{};
    RunClock::MonoTime batch_elapsed_start{};
    // The last look at the clocks, to notice a wall-clock step.
    bool clock_looked = false;
    RunClock::WallTime looked_wall{};
    RunClock::MonoTime looked_elapsed{};
    std::chrono::steady_clock::time_point next_retry{};

    // The current day's figures, kept in memory so the frame loop never
    // waits on the database: the stored total and the next batch number.
    std::string cache_day;
    int64_t cache_total = 0;
    int32_t cache_batches = 0;
    int32_t cache_next = 1;
    bool cache_numbers_known = false;

    struct Notice {
        bool is_close = false;
        std::string line;
        int32_t number = 0;
        std::shared_ptr<BatchEvent> event;  // set: an event, not a line or a close
    };
    std::mutex outbox_mutex;
    std::deque<Notice> outbox;
    std::mutex delivery_mutex;
    bool said_damaged_ = false;  // the damaged database was reported

    // The window of the last accepted board (store's mutex): boards before
    // its end are ignored; one without an end (a window too long to reach)
    // lasts for the run.
    bool ignore_window_open = false;
    bool ignore_deadline_set = false;
    RunClock::MonoTime ignore_deadline{};

    // Background threads sleep on these and are woken at once for a new
    // deadline or for the end of the store.
    std::mutex wake_mutex;
    std::condition_variable timer_cv;
    std::condition_variable watcher_cv;
    bool stopping = false;
    bool timer_deadline_set = false;
    RunClock::MonoTime timer_deadline{};
    uint64_t timer_deadline_generation = 0;
    std::thread timer_thread;
    std::thread watcher_thread;
};

// The store's mutex for one public operation; what was said under it is
// delivered once it is released.
class BatchStore::Guard {
  public:
    explicit Guard(BatchStore& store) : store_(store), lock_(store.mutex) {}
    ~Guard() {
        lock_.unlock();
        store_.deliver();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

  private:
    BatchStore& store_;
    std::unique_lock<std::mutex> lock_;
};
