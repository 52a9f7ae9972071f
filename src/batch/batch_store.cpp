// Construction and the batch lifecycle: opening, counting, closing.
#include "batch/batch_store.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "batch/batch_time.hpp"

using nlohmann::json;

namespace {

void create_parent_directory(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
}

std::time_t to_time_t(std::chrono::system_clock::time_point t) {
    return std::chrono::system_clock::to_time_t(t);
}

}  // namespace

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
    if (!timing.clock) timing.clock = RunClock::live();
    if (!parse_cutoff_time(daily_cutoff_time, cutoff_hour, cutoff_minute)) {
        cutoff_hour = 20;
        cutoff_minute = 0;
        log("Invalid daily cutoff time \"" + daily_cutoff_time +
            "\" (expected HH:MM); using 20:00");
    }
    create_parent_directory(db_path);
    create_parent_directory(state_file);
    open_db();
    try {
        init_db();
        start_background_threads();
        state = load_state();
        last_state = state;
    } catch (...) {
        stop_background_threads();
        sqlite3_close(db);
        db = nullptr;
        throw;
    }
}

BatchStore::~BatchStore() {
    stop_background_threads();
    if (db) sqlite3_close(db);
}

std::string BatchStore::store_now_iso() const {
    return format_local_time(to_time_t(timing.clock->wall_now()), "%Y-%m-%dT%H:%M:%S");
}

std::string BatchStore::get_counting_date() const {
    return counting_date_at(to_time_t(timing.clock->wall_now()), cutoff_hour, cutoff_minute);
}

long long BatchStore::seconds_since(const std::string& timestamp) const {
    return static_cast<long long>(to_time_t(timing.clock->wall_now())) -
           static_cast<long long>(parse_local_timestamp(timestamp));
}

void BatchStore::start_new_batch(const std::string& counting_date) {
    const int32_t n = get_next_batch_number(counting_date);
    const std::string t = store_now_iso();
    json ids = json::array();
    if (last_state.is_object()) {
        auto carried = last_state.find("counted_event_ids");
        if (carried != last_state.end() && carried->is_array()) {
            const size_t limit = static_cast<size_t>(carried_ids_limit);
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
    save_state();
    log("Started batch #" + std::to_string(n) + " for " + counting_date);
}

std::pair<int32_t, bool> BatchStore::record_ayam_crossing(int32_t track_id) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string d = get_counting_date();
    bool new_batch = false;
    if (state.is_null()) {
        start_new_batch(d);
        new_batch = true;
    } else if (state["counting_date"] != d) {
        end_batch_locked("cutoff");
        // When the old day's batch could not be stored it stays open and this
        // crossing is counted into it: replacing it would drop its count.
        if (state.is_null()) {
            start_new_batch(d);
            new_batch = true;
            cutoff_reset_pending = true;
        }
    }

    const std::string s = std::to_string(track_id);
    json& ids = state["counted_event_ids"];
    bool seen = false;
    for (const json& id : ids) {
        if (id.is_string() && id.get_ref<const std::string&>() == s) {
            seen = true;
            break;
        }
    }
    if (!seen) {
        state["count"] = state["count"].get<int32_t>() + 1;
        ids.push_back(s);
    }
    state["last_detection_time"] = store_now_iso();
    save_state();
    reset_batch_timer();
    return {state["count"].get<int32_t>(), new_batch};
}

bool BatchStore::record_talenan_crossing(int32_t /*track_id*/, float conf) {
    if (ignore_talenan) return false;
    std::lock_guard<std::mutex> lock(mutex);
    int32_t count = 0;
    int32_t number = 0;
    std::string start;
    if (!state.is_null()) {
        count = state.value("count", 0);
        number = state.value("batch_number", 0);
        start = state.value("start_time", std::string());
    }
    const std::string end = store_now_iso();
    const long long duration = start.empty() ? 0 : seconds_since(start);
    const double cps = duration < 1 ? 0.0 : static_cast<double>(count) / duration;
    char figures[64];
    std::snprintf(figures, sizeof figures, "%.2f", cps);
    char conf_text[32];
    std::snprintf(conf_text, sizeof conf_text, "%.3f", static_cast<double>(conf));
    log("Batch #" + std::to_string(number) + " ended | count=" + std::to_string(count) +
        " | duration=" + std::to_string(duration) + "s | cps=" + figures + " | start=" + start +
        " | end=" + end + " | conf=" + conf_text);
    ignore_batch_label_fn();
    end_batch_locked("talenan");
    timer_active = false;
    return true;
}

void BatchStore::end_batch(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex);
    end_batch_locked(reason);
}

bool BatchStore::end_batch_locked(const std::string& reason) {
    if (state.is_null()) return false;
    last_state = state;
    const json c = state;
    const std::string start = c.value("start_time", std::string());
    const std::string end = store_now_iso();
    const long long duration = seconds_since(start);
    const int32_t count = c.value("count", 0);
    const int32_t number = c.value("batch_number", 0);
    const std::string date = c.value("counting_date", std::string());

    const bool keep = !(count < min_object_per_batch ||
                        duration < static_cast<long long>(min_duration_per_batch));
    if (keep) {
        try {
            insert_batch(c.at("counting_date").get<std::string>(), number, count, start, end);
        } catch (const std::exception& e) {
            log(std::string("Failed to persist batch: ") + e.what());
            return false;
        }
    }

    state = nullptr;
    if (preserve_state_file && reason == "shutdown") {
        write_state_document(c);
    } else {
        save_state();
    }
    timer_active = false;
    if (batch_closed_callback) {
        try {
            batch_closed_callback(number, date);
        } catch (const std::exception& e) {
            // The batch is closed either way; a failing handler must not take
            // a timer thread (and with it the process) down.
            log(std::string("Batch-closed handler failed: ") + e.what());
        }
    }
    return keep;
}

void BatchStore::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!state.is_null()) end_batch_locked("reset");
    state = nullptr;
    timer_active = false;
    ::unlink(state_file.c_str());
}

void BatchStore::shutdown() {
    {
        std::lock_guard<std::mutex> wake(wake_mutex);
        stop_watcher = true;
    }
    watcher_cv.notify_all();
    timer_active = false;
    end_batch("shutdown");
}

void BatchStore::ping_activity() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!state.is_null()) reset_batch_timer();
}

void BatchStore::set_batch_closed_callback(BatchClosedFn callback) {
    std::lock_guard<std::mutex> lock(mutex);
    batch_closed_callback = std::move(callback);
}

int32_t BatchStore::current_batch_number() {
    std::lock_guard<std::mutex> lock(mutex);
    return state.is_null() ? 0 : state.value("batch_number", 0);
}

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

int32_t BatchStore::display_total() {
    std::lock_guard<std::mutex> lock(mutex);
    const int32_t open = state.is_null() ? 0 : state.value("count", 0);
    return get_closed_total_for_day(get_counting_date()) + open;
}
