// Timers of the batch store: the inactivity timeout, the ignore window after a
// cutting board and the daily cutoff. Each is a deadline on the run's clock,
// and whoever comes first with a time past it acts on it: a crossing, a ping
// or a frame (settle_deadlines_locked()), or on a live clock a thread of its
// own, for the deadline nobody else reaches. So the outcome follows from the
// times alone, never from which thread the scheduler runs first. The ignore
// window needs no thread: nothing happens when it ends, and the next board
// compares its own time with it.
#include <cmath>
#include <optional>

#include "batch/batch_store.hpp"

namespace {

// A timer of `setting` seconds expires at the first whole number of elapsed
// seconds that reaches the setting: 2.5 expires after 3 s, 0 or less at once.
// A setting that never compares as reached (NaN, absurdly large) never expires.
std::optional<std::chrono::seconds> expiry_after(float setting) {
    if (std::isnan(setting)) return std::nullopt;
    if (setting <= 0.0f) return std::chrono::seconds(0);
    const double whole = std::ceil(static_cast<double>(setting));
    if (whole > 1e9) return std::nullopt;
    return std::chrono::seconds(static_cast<long long>(whole));
}

}  // namespace

void BatchStore::start_background_threads() {
    if (timing.clock->is_video()) return;
    timer_thread = std::thread(&BatchStore::timer_loop, this);
}

void BatchStore::stop_background_threads() {
    {
        std::lock_guard<std::mutex> wake(wake_mutex);
        stopping = true;
        stop_watcher = true;
    }
    timer_cv.notify_all();
    watcher_cv.notify_all();
    for (std::thread* t : {&timer_thread, &watcher_thread}) {
        if (t->joinable()) t->join();
    }
}

void BatchStore::reset_batch_timer() {
    timer_active = true;
    const uint64_t g = ++timer_generation;
    const auto after = expiry_after(batch_timeout_seconds);
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(wake_mutex);
        if (after) {
            const auto deadline = timing.clock->mono_now() + *after;
            // A later deadline is picked up when the thread wakes for the old
            // one; waking it on every frame's ping would be wasted work.
            wake = !timer_deadline_set || deadline < timer_deadline;
            timer_deadline = deadline;
            timer_deadline_set = true;
        } else {
            timer_deadline_set = false;
        }
        timer_deadline_generation = g;
    }
    if (wake) timer_cv.notify_one();
}

void BatchStore::timer_loop() {
    std::unique_lock<std::mutex> lock(wake_mutex);
    while (!stopping) {
        if (!timer_deadline_set) {
            timer_cv.wait(lock);
            continue;
        }
        const auto left = timer_deadline - timing.clock->mono_now();
        if (left > RunClock::MonoTime::duration::zero()) {
            timer_cv.wait_for(lock, left);
            continue;
        }
        timer_deadline_set = false;
        const uint64_t g = timer_deadline_generation;
        lock.unlock();
        on_batch_timeout(g);
        lock.lock();
    }
}

void BatchStore::on_batch_timeout(uint64_t generation) {
    Guard guard(*this);
    // Checked under the mutex: a crossing that re-armed the timer, or a close
    // followed by a new batch, makes this expiry stale. Acting on it anyway
    // could discard a batch that was opened a moment ago.
    if (!timer_active || timer_generation != generation) return;
    timer_active = false;
    try {
        post_log("Batch inactivity timeout reached");
        end_batch_locked("timeout");
    } catch (const std::exception& e) {
        post_log(std::string("Inactivity close failed: ") + e.what());
    }
}

bool BatchStore::board_ignored_locked() {
    const auto now = timing.clock->mono_now();
    if (ignore_window_open && (!ignore_deadline_set || now < ignore_deadline)) return true;
    const auto after = expiry_after(ignore_label_timeout_seconds);
    ignore_window_open = true;
    ignore_deadline_set = after.has_value();
    if (after) ignore_deadline = now + *after;
    return false;
}

void BatchStore::settle_deadlines_locked() {
    bool timed_out = false;
    if (timer_active) {
        std::lock_guard<std::mutex> lock(wake_mutex);
        if (timer_deadline_set && timer_deadline_generation == timer_generation &&
            timing.clock->mono_now() >= timer_deadline) {
            timer_deadline_set = false;
            timed_out = true;
        }
    }
    if (timed_out) {
        timer_active = false;
        try {
            post_log("Batch inactivity timeout reached");
            end_batch_locked("timeout");
        } catch (const std::exception& e) {
            post_log(std::string("Inactivity close failed: ") + e.what());
        }
    }
    check_cutoff_locked();
}

void BatchStore::start_cutoff_watcher() {
    std::lock_guard<std::mutex> lock(wake_mutex);
    if (timing.clock->is_video() || stopping || watcher_thread.joinable()) return;
    watcher_thread = std::thread(&BatchStore::cutoff_watcher_loop, this);
}

void BatchStore::cutoff_watcher_loop() {
    std::unique_lock<std::mutex> lock(wake_mutex);
    while (!stopping && !stop_watcher) {
        if (watcher_cv.wait_for(lock, timing.cutoff_check_period,
                                [this] { return stopping || stop_watcher.load(); })) {
            break;
        }
        lock.unlock();
        check_cutoff_now();
        lock.lock();
    }
}

void BatchStore::check_cutoff_now() {
    Guard guard(*this);
    check_cutoff_locked();
}

void BatchStore::check_cutoff_locked() {
    try {
        watch_clock_locked();
        if (state.is_null() || state.value("counting_date", std::string()) == get_counting_date()) {
            return;
        }
        post_log("Daily cutoff reached - finalizing batch");
        end_batch_locked("cutoff");
        cutoff_reset_pending = true;
    } catch (const std::exception& e) {
        post_log(std::string("Cutoff close failed: ") + e.what());
    }
}
