// Construction and the batch lifecycle: opening, counting, closing, and the
// in-order delivery of what the store says.
#include "batch/batch_store.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "batch/batch_time.hpp"

using nlohmann::json;

namespace {

// A bare file name such as "batches.db" has an empty parent, and create_directories() reports an
// error for an empty path, so that case is left out.
void create_parent_directory(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
}

std::time_t to_time_t(std::chrono::system_clock::time_point t) {
    return std::chrono::system_clock::to_time_t(t);
}

// Set while this thread delivers notices: a callback that calls the store
// must not start a second delivery (the running one picks its notices up).
thread_local bool delivering = false;

}  // namespace

// The steps depend on each other: directories exist before the lock file is taken, the lock is
// held before the state file is checked or read, and the database is open and initialised before
// the threads start. An empty log function is replaced by one that does nothing, so the rest of
// the class can call log without testing it.
BatchStore::BatchStore(std::string db_path_, std::string state_file_, std::string camera_name_,
                       std::string object_label_, std::string daily_cutoff_time_,
                       float batch_timeout_seconds_, float ignore_label_timeout_seconds_,
                       int32_t min_object_per_batch_, int32_t min_duration_per_batch_, LogFn log_,
                       BatchStoreTiming timing_)
    : db_path(std::move(db_path_)),
      state_file(std::move(state_file_)),
      camera_name(std::move(camera_name_)),
      object_label(std::move(object_label_)),
      daily_cutoff_time(std::move(daily_cutoff_time_)),
      batch_timeout_seconds(batch_timeout_seconds_),
      ignore_label_timeout_seconds(ignore_label_timeout_seconds_),
      min_object_per_batch(min_object_per_batch_),
      min_duration_per_batch(min_duration_per_batch_),
      log(log_ ? std::move(log_) : LogFn([](const std::string&) {})),
      timing(std::move(timing_)) {
    // Has to come before anything that asks for the time: the counting date, the stamps and
    // elapsed_now() all go through timing.clock.
    if (!timing.clock) timing.clock = RunClock::live();
    if (!parse_cutoff_time(daily_cutoff_time, cutoff_hour, cutoff_minute)) {
        cutoff_hour = 20;
        cutoff_minute = 0;
        log("Invalid daily cutoff time \"" + daily_cutoff_time +
            "\" (expected HH:MM); using 20:00");
    }
    counting_day = std::make_unique<CountingDay>(cutoff_hour, cutoff_minute);
    create_parent_directory(db_path);
    create_parent_directory(state_file);
    try {
        lock_state_file();
        require_regular_or_missing(state_file);
        check_free_space(state_file);
        // Two files in one directory need only one free-space check. The paths are compared as
        // text, so two spellings of the same directory are simply checked twice.
        if (std::filesystem::path(db_path).parent_path() !=
            std::filesystem::path(state_file).parent_path())
            check_free_space(db_path);
        open_db();
        init_db();
        start_background_threads();
        {
            // The background threads already run here, so the first load of the state needs the
            // mutex like any later access. last_state starts as a copy of what was loaded, which
            // lets the next batch carry over its counted ids.
            std::lock_guard<std::mutex> lock(mutex);
            state = load_state();
            last_state = state;
            refresh_day_cache(get_counting_date());
            update_persistence_flag();
        }
        // Running, a locked database must not stall counting: statements give
        // up quickly and what failed is retried.
        set_busy_wait(std::chrono::milliseconds(50));
    } catch (...) {
        // A constructor that throws gets no destructor call, so everything is undone here by hand.
        // The threads stop first because they may use the database handle, and deliver() still
        // hands out the lines that were queued before the failure.
        stop_background_threads();
        if (db) sqlite3_close(db);
        db = nullptr;
        if (lock_fd >= 0) ::close(lock_fd);
        lock_fd = -1;
        deliver();
        throw;
    }
    deliver();
}

// Threads first, then the last notices, then the handles: callbacks run by deliver() may still
// call the store, so the database stays open until they are done. An open batch is not ended here;
// shutdown() does that.
BatchStore::~BatchStore() {
    stop_background_threads();
    deliver();
    if (db) sqlite3_close(db);
    if (lock_fd >= 0) ::close(lock_fd);
}

// The post_ methods only queue, so they can be called with the store's mutex held. The log
// function and the callbacks run later, from deliver(), in the order the notices were queued.
void BatchStore::post_log(std::string line) {
    std::lock_guard<std::mutex> lock(outbox_mutex);
    outbox.push_back(Notice{false, std::move(line), 0, nullptr});
}

// The date travels in the notice's text field and the number in its number field; deliver() hands
// both to the closed callback.
void BatchStore::post_close(int32_t number, std::string date) {
    std::lock_guard<std::mutex> lock(outbox_mutex);
    outbox.push_back(Notice{true, std::move(date), number, nullptr});
}

void BatchStore::post_event(BatchEvent event) {
    std::lock_guard<std::mutex> lock(outbox_mutex);
    outbox.push_back(Notice{false, {}, 0, std::make_shared<BatchEvent>(std::move(event))});
}

// Empties the queue one notice at a time until nothing is left, including what the callbacks add
// meanwhile. It must be called without the store's mutex held, because it takes that mutex itself
// to copy the callbacks. delivery_mutex keeps two threads from mixing the order of notices.
void BatchStore::deliver() {
    // This test has to come before the lock: a callback that gets back here on the same thread
    // would otherwise wait for a delivery_mutex its own thread holds.
    if (delivering) return;
    std::lock_guard<std::mutex> one_at_a_time(delivery_mutex);
    delivering = true;
    for (;;) {
        Notice n;
        {
            // Held only to take one notice out. During the callback the lock is free, so other
            // threads, and the callback itself, can go on posting.
            std::lock_guard<std::mutex> lock(outbox_mutex);
            if (outbox.empty()) break;
            n = std::move(outbox.front());
            outbox.pop_front();
        }
        try {
            if (n.event) {
                BatchEventFn callback;
                std::vector<BatchEventFn> listeners;
                {
                    // The callbacks are copied under the lock and called after it is released. A
                    // callback may therefore ask the store for figures without a deadlock, and one
                    // registered during this call is first used for the next event.
                    std::lock_guard<std::mutex> lock(mutex);
                    callback = batch_event_callback;
                    listeners = batch_event_listeners;
                }
                if (callback) callback(*n.event);
                for (const BatchEventFn& listener : listeners) listener(*n.event);
                continue;
            }
            if (!n.is_close) {
                log(n.line);
                continue;
            }
            BatchClosedFn callback;
            {
                std::lock_guard<std::mutex> lock(mutex);
                callback = batch_closed_callback;
            }
            if (callback) callback(n.number, n.line);
        } catch (const std::exception& e) {
            // The batch is closed either way; a failing handler must not take
            // a timer thread (and with it the process) down.
            try {
                // The log function comes from the caller and can throw as well; such an exception
                // is swallowed so that the loop goes on and the delivering flag is cleared at the
                // end.
                log(std::string("Batch-closed handler failed: ") + e.what());
            } catch (...) {
            }
        }
    }
    delivering = false;
}

std::string BatchStore::store_now_iso() const {
    return format_local_time(to_time_t(timing.clock->wall_now()), "%Y-%m-%dT%H:%M:%S");
}

// The counting day comes from the counting_day object, not straight from the calendar date: it
// knows the cutoff time and can hold a day that has already begun when the clock is set back.
std::string BatchStore::get_counting_date() const {
    return counting_day->at(to_time_t(timing.clock->wall_now()));
}

// The time base for durations. A timing.elapsed function given by the caller takes precedence over
// the run clock's monotonic time; batch starts and clock checks must both use this method so that
// their differences stay meaningful.
RunClock::MonoTime BatchStore::elapsed_now() const {
    return timing.elapsed ? timing.elapsed() : timing.clock->mono_now();
}

long long BatchStore::open_batch_seconds() const {
    using std::chrono::seconds;
    // The end the wall clock would show had it only run: whole seconds of
    // the start and end stamps, so an undisturbed batch lasts exactly what
    // its two stored texts say.
    const auto end = batch_wall_start + std::chrono::duration_cast<RunClock::WallTime::duration>(
                                            elapsed_now() - batch_elapsed_start);
    // Each stamp is floored before the subtraction, not the difference after it. A start at
    // 10:00:00.900 with 1.2 s elapsed ends at 10:00:02.100 and gives 2 s, as the texts 10:00:00
    // and 10:00:02 say, where flooring the difference would give 1.
    return std::chrono::floor<seconds>(end.time_since_epoch()).count() -
           std::chrono::floor<seconds>(batch_wall_start.time_since_epoch()).count();
}

// Gives a batch loaded from its text stamp the two starting points open_batch_seconds() needs.
// With a start 90 s ago both are set 90 s back, so the time the program was not running counts
// towards the duration.
void BatchStore::resume_batch_start(const std::string& start_text) {
    const auto now = timing.clock->wall_now();
    const auto started = std::chrono::system_clock::from_time_t(parse_local_timestamp(start_text));
    // A start that lies in the future, as after the clock was set back, becomes zero seconds ago;
    // without the limit the batch would have a negative duration.
    const auto ago = std::max(RunClock::WallTime::duration::zero(), now - started);
    batch_wall_start = now - ago;
    batch_elapsed_start = elapsed_now() - std::chrono::duration_cast<std::chrono::nanoseconds>(ago);
}

void BatchStore::watch_clock_locked() {
    if (timing.clock->is_video()) return;  // video time has no steps
    const auto wall = timing.clock->wall_now();
    const auto elapsed = elapsed_now();
    if (clock_looked) {
        // Compares how far the wall clock and the elapsed time moved since the last look. If the
        // wall moved 3605 s while 5 s passed, the step is 3600 s forward. The cast cuts towards
        // zero, so a difference of 1.9 s counts as 1 and is not reported.
        const auto step = std::chrono::duration_cast<std::chrono::seconds>(
            (wall - looked_wall) - (elapsed - looked_elapsed));
        // NTP slews small errors; a step of seconds is a set clock.
        if (step >= std::chrono::seconds(2) || step <= std::chrono::seconds(-2)) {
            const long long s = step.count();
            std::string line = "WARNING: the wall clock was set " +
                               std::string(s > 0 ? "forward" : "back") + " by " +
                               std::to_string(s > 0 ? s : -s) + " s, to " + store_now_iso() +
                               "; batch durations count the time that really passed";
            bool held = false;
            const std::string day = counting_day->at(to_time_t(wall), &held);
            if (held) {
                line += "; counting stays on counting day " + day +
                        ", which had already begun, until the clock reaches it again";
            }
            post_log(line);
        }
    }
    // The reference moves on at each look, reported or not. A step is thus announced once, and
    // small drifts do not add up over hours into a false warning.
    clock_looked = true;
    looked_wall = wall;
    looked_elapsed = elapsed;
}

// Loads the totals and the next number for one day. The defaults are set first, and
// cache_numbers_known turns true only after both reads succeed, so after a failure
// start_new_batch() tries the read again.
void BatchStore::refresh_day_cache(const std::string& counting_date) {
    cache_day = counting_date;
    cache_total = 0;
    cache_batches = 0;
    cache_next = 1;
    cache_numbers_known = false;
    const auto read = [&] {
        std::tie(cache_total, cache_batches) = get_closed_figures_for_day(counting_date);
        cache_next = get_next_batch_number(counting_date);
        cache_numbers_known = true;
    };
    try {
        try {
            read();
        } catch (const std::exception& e) {
            // A failure that repair_schema() could mend gets one more read; otherwise, or if the
            // second read fails too, the outer handler logs it and the store carries on.
            if (!repair_schema(e.what())) throw;
            read();
        }
    } catch (const std::exception& e) {
        // Numbering goes on from what this run knows; a number another run
        // took meanwhile is resolved when the batch is stored.
        post_log(std::string("Failed to read the day's batches: ") + e.what());
    }
}

// Adds a delta to the open batch; with no batch open it is dropped. The figures are sums except
// the camera lag, which keeps the larger value. Nothing is written here, so they reach the disk
// with the next save_state().
void BatchStore::add_stream_health(const StreamHealth& delta) {
    Guard guard(*this);
    if (!state.is_object() || delta.empty()) return;
    const StreamHealth now = health_of(state);
    state["frames_skipped"] = now.frames_skipped + delta.frames_skipped;
    state["stream_drops"] = now.stream_drops + delta.stream_drops;
    state["seconds_without_video"] = now.seconds_without_video + delta.seconds_without_video;
    state["seconds_behind"] = now.seconds_behind + delta.seconds_behind;
    state["frames_never_read"] = now.frames_never_read + delta.frames_never_read;
    state["max_camera_lag"] = std::max(now.max_camera_lag, delta.max_camera_lag);
}

// Works like add_stream_health() for the fit figures: score sum and number of scored items are
// kept apart, since they can be added across deltas where an average could not. Warnings are
// merged as a set of names.
void BatchStore::add_fit_health(const FitHealth& delta) {
    Guard guard(*this);
    if (!state.is_object() || delta.empty()) return;
    const FitHealth now = fit_of(state);
    state["fit_odd_boxes"] = now.odd_boxes + delta.odd_boxes;
    state["fit_chicken_tracks"] = now.chicken_tracks + delta.chicken_tracks;
    state["fit_score_sum"] = now.score_sum + delta.score_sum;
    state["fit_scored"] = now.scored + delta.scored;
    state["fit_warnings"] = merge_fit_warnings(now.warnings, delta.warnings);
}

// Joins two comma-separated lists, keeping the order of first appearance and dropping empty names
// and repeats: "x,y" and "y,z" give "x,y,z".
std::string merge_fit_warnings(const std::string& a, const std::string& b) {
    std::string out;
    for (const std::string* list : {&a, &b}) {
        size_t at = 0;
        while (at <= list->size()) {
            const size_t comma = std::min(list->find(',', at), list->size());
            const std::string name = list->substr(at, comma - at);
            at = comma + 1;
            if (name.empty()) continue;
            // The commas on both sides make the search match whole names only; without them a name
            // that is part of a longer one would be taken for a repeat.
            if (("," + out + ",").find("," + name + ",") != std::string::npos) continue;
            out += (out.empty() ? "" : ",") + name;
        }
    }
    return out;
}

// Opens a batch for the given day, replacing whatever state holds, so callers end an open batch
// first. The state is saved before the opening event is written and announced.
void BatchStore::start_new_batch(const std::string& counting_date) {
    if (counting_date != cache_day || !cache_numbers_known) refresh_day_cache(counting_date);
    int32_t n = cache_next;
    for (const json& p : pending_closes) {
        // Batches waiting for the database are not in its numbering yet. With cache_next at 4 and
        // a pending batch 5 of the same day, the new one becomes 6 and cannot clash with it later.
        if (p.value("counting_date", std::string()) == counting_date)
            n = std::max(n, p.value("batch_number", 0) + 1);
    }
    batch_wall_start = timing.clock->wall_now();
    batch_elapsed_start = elapsed_now();
    const std::string t = format_local_time(to_time_t(batch_wall_start), "%Y-%m-%dT%H:%M:%S");
    json ids = json::array();
    if (last_state.is_object()) {
        auto carried = last_state.find("counted_event_ids");
        if (carried != last_state.end() && carried->is_array()) {
            const size_t limit = static_cast<size_t>(carried_ids_limit);
            // Only the newest ids are carried over, since new ones are added at the end: with 10
            // ids and a limit of 4, indexes 6 to 9 are copied. A track counted just before the
            // change of batch is then recognised and not counted again.
            const size_t k = carried->size() > limit ? carried->size() - limit : 0;
            for (size_t i = k; i < carried->size(); ++i) ids.push_back((*carried)[i]);
        }
    }
    state = json::object();
    state["counting_date"] = counting_date;
    state["batch_number"] = n;
    state["count"] = 0;
    state["start_time"] = t;
    state["last_detection_time"] = t;
    state["counted_event_ids"] = std::move(ids);
    // What kind of run holds it: a later file run may set a file run's open
    // batch aside without a word, never a camera's.
    state["source"] = timing.clock->is_video() ? "file" : "live";
    save_state();
    post_log("Started batch #" + std::to_string(n) + " for " + counting_date);
    BatchEvent opened;
    opened.opened = true;
    opened.counting_date = counting_date;
    opened.number = n;
    opened.start_time = t;
    write_event_alone(opened);
    post_event(std::move(opened));
}

// The same text is stored with the crossing and compared whole by forget_crop(), so a change of
// its form would leave entries already stored unmatched. Day 2024-01-05, batch 3, track 17 gives
// "2024-01-05/crops/batch_3/track_17.jpg".
std::string proof_crop_file(const std::string& counting_date, int32_t batch_number,
                            int32_t track_id) {
    return counting_date + "/crops/batch_" + std::to_string(batch_number) + "/track_" +
           std::to_string(track_id) + ".jpg";
}

namespace {

// "YYYY-MM-DD HH:MM:SS.mmm" of `t` in local time: crossings of one second
// stay in order, and a recount can place each within its recording.
std::string crossing_time_text(std::chrono::system_clock::time_point t) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(t);
    // The milliseconds are what remains after the floored second, so they lie between 0 and 999
    // and the padding keeps three digits: 42 ms becomes ".042". Texts of equal length then sort in
    // time order.
    const long long ms = std::chrono::floor<std::chrono::milliseconds>(t - whole).count();
    char tail[24];
    std::snprintf(tail, sizeof tail, ".%03lld", ms);
    return format_local_time(std::chrono::system_clock::to_time_t(whole), "%Y-%m-%d %H:%M:%S") +
           tail;
}

// The crop files a batch document's crossings name.
std::vector<std::string> crops_named_by(const json& crossings) {
    std::vector<std::string> files;
    for (const json& c : crossings) {
        if (!c.is_object()) continue;
        auto f = c.find("crop_file");
        if (f != c.end() && f->is_string()) files.push_back(f->get<std::string>());
    }
    return files;
}

}  // namespace

std::pair<int32_t, bool> BatchStore::record_ayam_crossing(int32_t track_id) {
    const CountedCrossing c = record_ayam_crossing(track_id, CrossingProof{});
    return {c.count, c.opened};
}

// Overdue deadlines are settled first, so a crossing that comes after the timeout falls into a new
// batch rather than the expired one. A track id already in the list leaves the count alone, but
// still renews the last detection time and the batch timer.
CountedCrossing BatchStore::record_ayam_crossing(int32_t track_id, const CrossingProof& proof) {
    Guard guard(*this);
    settle_deadlines_locked();
    const std::string d = get_counting_date();
    bool new_batch = false;
    if (state.is_null()) {
        start_new_batch(d);
        new_batch = true;
    } else if (state["counting_date"] != d) {
        // The old day's batch is closed (stored, or pending until the
        // database takes it) before the new day's opens.
        end_batch_locked("cutoff");
        start_new_batch(d);
        new_batch = true;
        cutoff_reset_pending = true;
    }

    const std::string s = std::to_string(track_id);
    // The ids are kept as text, so the number is turned into a string for the comparison. The list
    // may already hold ids carried over from the batch before, and those count as seen too.
    json& ids = state["counted_event_ids"];
    bool seen = false;
    for (const json& id : ids) {
        if (id.is_string() && id.get_ref<const std::string&>() == s) {
            seen = true;
            break;
        }
    }
    CountedCrossing result;
    result.batch_number = state.value("batch_number", 0);
    result.counting_date = state.value("counting_date", std::string());
    if (!seen) {
        state["count"] = state["count"].get<int32_t>() + 1;
        ids.push_back(s);
        // Beside the count, in the same write: a crossing is never on disk
        // without its count, nor the other way round.
        json crossing = json::object();
        crossing["track_id"] = track_id;
        crossing["crossed_at"] = crossing_time_text(timing.clock->wall_now());
        crossing["score"] = static_cast<double>(proof.score);
        crossing["crop_file"] = nullptr;
        // The crop file is named here, where batch number and day are settled; the caller gets the
        // path in the result. Without keep_crop the entry stays null.
        if (proof.keep_crop) {
            result.crop_file = proof_crop_file(result.counting_date, result.batch_number, track_id);
            crossing["crop_file"] = result.crop_file;
        }
        json& list = state["crossings"];
        if (!list.is_array()) list = json::array();
        list.push_back(std::move(crossing));
        result.counted = true;
    }
    state["last_detection_time"] = store_now_iso();
    save_state();
    reset_batch_timer();
    result.count = state["count"].get<int32_t>();
    result.opened = new_batch;
    return result;
}

// Looks for the crop in the open batch, then in the pending closes, and only then in the database,
// following the places a crossing passes through. The first match is cleared to null and the
// crossing itself stays, so the count is not touched.
void BatchStore::forget_crop(const std::string& crop_file) {
    if (crop_file.empty()) return;
    Guard guard(*this);
    const auto clear_in = [&](json& batch) {
        if (!batch.is_object()) return false;
        auto list = batch.find("crossings");
        if (list == batch.end() || !list->is_array()) return false;
        for (json& c : *list) {
            auto f = c.is_object() ? c.find("crop_file") : c.end();
            if (f != c.end() && f->is_string() && f->get_ref<const std::string&>() == crop_file) {
                *f = nullptr;
                return true;
            }
        }
        return false;
    };
    bool found = clear_in(state);
    for (json& p : pending_closes) found = found || clear_in(p);
    if (found) {
        save_state();
        return;
    }
    try {
        forget_stored_crop(crop_file);
    } catch (const std::exception& e) {
        post_log("Failed to clear the crop " + crop_file + " from its stored crossing: " +
                 e.what());
    }
}

// Returns false only when the board is to be ignored. True means the board was accepted, even if
// no batch was open or the one it ended was too small to be stored.
bool BatchStore::record_talenan_crossing(int32_t /*track_id*/, float conf) {
    Guard guard(*this);
    settle_deadlines_locked();
    if (board_ignored_locked()) return false;
    timer_active = false;
    char conf_text[32];
    std::snprintf(conf_text, sizeof conf_text, "%.3f", static_cast<double>(conf));
    if (!state.is_null()) {
        // The close is on disk before it is announced: a crash right after
        // its line finds the batch stored, never resumes and merges it.
        end_batch_locked("talenan", std::string(" | conf=") + conf_text);
        timer_active = false;
        return true;
    }
    // A board with no batch open closes nothing; its line keeps the form log
    // readers know.
    post_log("Batch #0 ended | count=0 | duration=0s | cps=0.00 | start= | end=" +
             store_now_iso() + " | conf=" + conf_text);
    return true;
}

void BatchStore::end_batch(const std::string& reason) {
    Guard guard(*this);
    end_batch_locked(reason);
}

// Ends the open batch in one of four ways: stored, pending, discarded, or kept for the next start.
// Returns true only when it was stored. The caller holds the lock; last_state is set first so that
// the next batch can still carry over the ids.
bool BatchStore::end_batch_locked(const std::string& reason, const std::string& tail) {
    if (state.is_null()) return false;
    last_state = state;
    json c = state;
    const std::string start = c.value("start_time", std::string());
    const std::string end = store_now_iso();
    const long long duration = open_batch_seconds();
    const int32_t count = c.value("count", 0);
    const int32_t number = c.value("batch_number", 0);
    const std::string date = c.value("counting_date", std::string());

    BatchEvent ended;
    ended.counting_date = date;
    ended.number = number;
    ended.count = count;
    ended.start_time = start;
    ended.end_time = end;
    ended.reason = reason;
    ended.health = health_of(c);
    ended.fit = fit_of(c);
    const std::vector<std::string> crops = crops_named_by(crossings_of(c));

    const bool few = count < min_object_per_batch;
    const bool short_ = duration < static_cast<long long>(min_duration_per_batch);
    // Missing either minimum is enough. A count of 3 with a minimum of 5, lasting 40 s with a
    // minimum of 60, reports "MIN_OBJECT_PER_BATCH=5 and MIN_DURATION_PER_BATCH=60". A value equal
    // to its minimum passes.
    if (few || short_) {
        std::string missed;
        if (few) missed = "MIN_OBJECT_PER_BATCH=" + std::to_string(min_object_per_batch);
        if (short_) {
            missed += (missed.empty() ? "" : " and ") + std::string("MIN_DURATION_PER_BATCH=") +
                      std::to_string(min_duration_per_batch);
        }
        const std::string figures = "count=" + std::to_string(count) +
                                    " | duration=" + std::to_string(duration) + "s | below " +
                                    missed;
        state = nullptr;
        timer_active = false;
        if (reason == "shutdown" && !preserve_state_file) {
            // A stop of a live source is not the end of the batch: a restart
            // (upgrade, service restart) goes on counting it, as after a crash.
            write_state_document(state_document(c));
            post_log("Batch #" + std::to_string(number) + " kept for the next start | " +
                     figures);
            tally_.kept_number = number;
            tally_.kept_count = count;
            ended.outcome = "kept";
            write_event_alone(ended);
            post_event(std::move(ended));
            return false;
        }
        post_log("Batch #" + std::to_string(number) + " discarded | " + figures);
        ended.outcome = "discarded";
        // Names the crop files of the dropped crossings, so that whoever receives the event knows
        // which images no longer belong to a batch.
        ended.discarded_crops = crops;
        write_event_alone(ended);
        post_event(std::move(ended));
        if (preserve_state_file && reason == "shutdown") {
            write_state_document(state_document(c));
        } else {
            save_state();
        }
        post_close(number, date);
        return false;
    }

    c["end_time"] = end;
    // For a batch that waits for the database: its late announcement says why it ended.
    c["end_reason"] = reason;
    state = nullptr;
    timer_active = false;
    // Set before the insert, because the event is handed to it and has to say "stored" already; if
    // the insert fails, the outcome is corrected to "pending" below.
    ended.outcome = "stored";
    const bool stored = store_closed_batch(c, false, &ended);
    if (!stored) {
        ended.outcome = "pending";
        // The insert had a pointer to the event, so the number is put back to the one the batch
        // was counted under.
        ended.number = number;
        write_event_alone(ended);
    }
    {
        char cps[32];
        // A batch shorter than one second shows 0.00, which avoids a division by zero; 30 objects
        // in 120 s show 0.25.
        std::snprintf(cps, sizeof cps, "%.2f",
                      duration < 1 ? 0.0 : static_cast<double>(count) / static_cast<double>(duration));
        post_log("Batch #" + std::to_string(number) + " ended | count=" + std::to_string(count) +
                 " | duration=" + std::to_string(duration) + "s | cps=" + cps +
                 " | start=" + start + " | end=" + end +
                 (tail.empty() ? " | reason=" + reason : tail));
    }
    post_event(std::move(ended));
    if (preserve_state_file && reason == "shutdown") {
        // The end stamps are taken out again so that the preserved file shows the batch as it was
        // while open.
        c.erase("end_time");
        c.erase("end_reason");
        write_state_document(state_document(c));
    } else {
        save_state();
    }
    post_close(number, date);
    return stored;
}

// Stores one closed batch (with its "end_time"); on a first failure it joins
// the pending closes, which the state file carries and on_frame() retries
// (`retry`: this is such a retry, and success is said).
bool BatchStore::store_closed_batch(const json& closed, bool retry, BatchEvent* ended) {
    const std::string date = closed.value("counting_date", std::string());
    const int32_t number = closed.value("batch_number", 0);
    const int32_t count = closed.value("count", 0);
    // A batch stored after an earlier failure is told of once more, now as
    // stored, so whoever heard "pending" learns it is safe.
    BatchEvent late;
    if (retry && !ended) {
        late.counting_date = date;
        late.number = number;
        late.count = count;
        late.start_time = closed.value("start_time", std::string());
        late.end_time = closed.value("end_time", std::string());
        late.outcome = "stored";
        late.reason = closed.value("end_reason", std::string());
        late.health = health_of(closed);
        late.fit = fit_of(closed);
        ended = &late;
    }
    try {
        const auto insert = [&] {
            return insert_batch(date, number, count, closed.value("start_time", std::string()),
                                closed.value("end_time", std::string()), health_of(closed),
                                fit_of(closed), crossings_of(closed), ended);
        };
        int32_t stored_as = 0;
        try {
            stored_as = insert();
        } catch (const std::exception& e) {
            // When repair_schema() reports success the insert runs once more; any other error goes
            // to the outer handler, which keeps the batch.
            if (!repair_schema(e.what())) throw;
            stored_as = insert();
        }
        // Only the retry's own event is posted here; on a first close end_batch_locked() posts the
        // event itself after its log line.
        if (ended == &late) post_event(late);
        if (stored_as != number) {
            post_log("Batch #" + std::to_string(number) + " of " + date +
                     " was already stored by another run; stored as #" +
                     std::to_string(stored_as));
        }
        if (retry) {
            post_log("Stored batch #" + std::to_string(stored_as) + " of " + date +
                     " | count=" + std::to_string(count) + " (after an earlier failure)");
        }
        tally_.stored.emplace_back(stored_as, count);
        // The cached figures belong to one counting day. A late batch of an earlier day must not
        // add to them, and the maximum keeps a late low number from moving the next number
        // backwards.
        if (date == cache_day) {
            cache_total += count;
            ++cache_batches;
            cache_next = std::max(cache_next, stored_as + 1);
        }
        return true;
    } catch (const std::exception& e) {
        if (!retry) {
            post_log(std::string("Failed to persist batch: ") + e.what() + " | batch #" +
                     std::to_string(number) + " of " + date + " count=" + std::to_string(count) +
                     " is kept and stored once the database takes it");
            // Waiting does not mend a damaged file: said once, with the way out.
            const std::string why = e.what();
            if (!said_damaged_ && (why.find("malformed") != std::string::npos ||
                                   why.find("not a database") != std::string::npos)) {
                said_damaged_ = true;
                post_log("ERROR: the database " + db_path +
                         " is damaged; closed batches wait in the state file " + state_file +
                         " and nothing more is stored. Stop the service, move the database "
                         "aside or restore it from a backup, and start again: the waiting "
                         "batches are stored then.");
            }
            // Only a first failure joins the queue. During a retry the batch is still at its
            // front, and adding it again would store it twice.
            pending_closes.push_back(closed);
            update_persistence_flag();
        }
        return false;
    }
}

// Stores waiting batches oldest first and stops at the first failure, leaving the rest in order.
// The state file is then rewritten, so that batches now in the database are no longer listed in it
// as waiting.
void BatchStore::retry_persistence_locked() {
    const bool had_pending = !pending_closes.empty();
    while (!pending_closes.empty()) {
        if (!store_closed_batch(pending_closes.front(), true)) break;
        pending_closes.pop_front();
    }
    if (state_write_failing || had_pending) save_state();
    update_persistence_flag();
}

// Derives the reported flags from the state-file failure and the length of the queue; it has to
// run after either changes, as on_frame() decides by the result whether to retry.
void BatchStore::update_persistence_flag() {
    persistence_failing_ = state_write_failing || !pending_closes.empty();
    state_file_failing_ = state_write_failing;
    batches_waiting_ = pending_closes.size();
}

void BatchStore::on_frame() {
    Guard guard(*this);
    settle_deadlines_locked();
    if (!persistence_failing_) return;
    // Retries are paced by the steady clock rather than the run's clock, so neither video time nor
    // a set wall clock changes the waiting period.
    const auto now = std::chrono::steady_clock::now();
    if (now < next_retry) return;
    next_retry = now + timing.retry_period;
    retry_persistence_locked();
}

// A batch whose deadline has passed is settled first and keeps its own end reason; only one still
// open ends as "reset". The state file is removed only if no closed batch waits in it, since those
// would be lost with it.
void BatchStore::reset() {
    Guard guard(*this);
    settle_deadlines_locked();
    if (!state.is_null()) end_batch_locked("reset");
    state = nullptr;
    timer_active = false;
    if (pending_closes.empty()) {
        ::unlink(state_file.c_str());
    } else {
        save_state();
    }
}

void BatchStore::shutdown() {
    {
        // The flag is set under the mutex the watcher waits with, so a watcher about to sleep
        // cannot miss the wake-up that follows.
        std::lock_guard<std::mutex> wake(wake_mutex);
        stop_watcher = true;
    }
    watcher_cv.notify_all();
    Guard guard(*this);
    // A batch whose timeout or day had passed ended then, not at the stop.
    settle_deadlines_locked();
    timer_active = false;
    end_batch_locked("shutdown");
    // A last try for what could not be stored; what still fails stays in the
    // state file for the next start.
    if (persistence_failing_) retry_persistence_locked();
    for (const json& p : pending_closes) {
        post_log("Batch #" + std::to_string(p.value("batch_number", 0)) + " of " +
                 p.value("counting_date", std::string()) +
                 " | count=" + std::to_string(p.value("count", 0)) + " could not be stored; " +
                 (state_write_failing ? "the state file could not be written either: it is LOST"
                                      : "it is kept in " + state_file + " for the next start"));
    }
}

// Renews the timer of an open batch without counting anything. Deadlines are settled first, so a
// ping that comes too late cannot bring an expired batch back.
void BatchStore::ping_activity() {
    Guard guard(*this);
    settle_deadlines_locked();
    if (!state.is_null()) reset_batch_timer();
}

// Events for batches of an earlier run wait until there is an outbox to write them to. Setting an
// empty function leaves them waiting.
void BatchStore::set_outbox(OutboxFn fn) {
    Guard guard(*this);
    outbox_fn = std::move(fn);
    if (outbox_fn) announce_earlier_run_locked();
}

void BatchStore::set_batch_event_callback(BatchEventFn callback) {
    std::lock_guard<std::mutex> lock(mutex);
    batch_event_callback = std::move(callback);
}

void BatchStore::announce_earlier_run_locked() {
    for (BatchEvent& e : earlier_run_stored_) {
        // Written before it is posted, because posting moves the event away. The list is cleared
        // afterwards, so a second set_outbox() does not announce them again.
        write_event_alone(e);
        post_event(std::move(e));
    }
    earlier_run_stored_.clear();
}

void BatchStore::add_batch_event_listener(BatchEventFn listener) {
    std::lock_guard<std::mutex> lock(mutex);
    if (listener) batch_event_listeners.push_back(std::move(listener));
}

void BatchStore::set_batch_closed_callback(BatchClosedFn callback) {
    std::lock_guard<std::mutex> lock(mutex);
    batch_closed_callback = std::move(callback);
}

int32_t BatchStore::current_batch_number() {
    std::lock_guard<std::mutex> lock(mutex);
    return state.is_null() ? 0 : state.value("batch_number", 0);
}

// Searches the open batch and the last one, as either may hold the highest id. Returns 0 when no
// usable id is found.
int32_t BatchStore::highest_counted_id() {
    std::lock_guard<std::mutex> lock(mutex);
    int32_t highest = 0;
    for (const json* doc : {&state, &last_state}) {
        if (!doc->is_object()) continue;
        const auto ids = doc->find("counted_event_ids");
        if (ids == doc->end() || !ids->is_array()) continue;
        for (const json& id : *ids) {
            if (!id.is_string()) continue;
            const std::string& text = id.get_ref<const std::string&>();
            char* end = nullptr;
            errno = 0;
            const long value = std::strtol(text.c_str(), &end, 10);
            // Accepts only text that is a number from start to end: an empty text or "12x" is
            // skipped. The INT32_MAX test is needed besides ERANGE because long can be wider than
            // 32 bits.
            if (end == text.c_str() || *end != '\0' || errno == ERANGE || value > INT32_MAX)
                continue;
            highest = std::max(highest, static_cast<int32_t>(value));
        }
    }
    return highest;
}

int32_t BatchStore::current_batch_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return state.is_null() ? 0 : state.value("count", 0);
}

// Closed total of the current day plus the open batch. The sum is made in 64 bits and limited to
// INT32_MAX, so it cannot wrap round to a negative figure.
int32_t BatchStore::display_total() {
    std::lock_guard<std::mutex> lock(mutex);
    const int64_t open = state.is_null() ? 0 : state.value("count", 0);
    // Only this store writes this camera's rows, so a day it has not stored
    // anything for yet has a total of 0.
    const int64_t closed = get_counting_date() == cache_day ? cache_total : 0;
    return static_cast<int32_t>(std::min<int64_t>(closed + open, INT32_MAX));
}

BatchStore::RunTally BatchStore::run_tally() {
    std::lock_guard<std::mutex> lock(mutex);
    RunTally t = tally_;
    // Taken from the queue at the time of the call, so it matches the other figures copied under
    // the same lock.
    t.waiting = pending_closes.size();
    return t;
}

int32_t BatchStore::batches_stored_today() {
    std::lock_guard<std::mutex> lock(mutex);
    // The cache may still describe an earlier day when no batch has been opened since the cutoff;
    // the new day then reads 0 instead of the old figure.
    return get_counting_date() == cache_day ? cache_batches : 0;
}
