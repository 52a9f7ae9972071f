#pragma once
// Sends the batch database's outbox to the broker: every waiting event is
// handed to the publisher as a tracked message, oldest first, and removed
// from the outbox once the broker acknowledged it. What is not acknowledged
// when the process ends (an outage, a kill) stays in the outbox and goes
// again at the next start, so receivers see each event at least once.
//
// Owns an outbox reader (its own database connection) and one thread, which
// is the only one to touch that connection. At most `window` events are
// handed over and not yet acknowledged, which bounds the publisher's memory
// whatever the length of an outage.
//
// Order: the store's thread may hand an event it has just written itself
// (claim()), so it reaches the broker in order with the counts that thread
// publishes; while older events wait (a backlog after an outage or a start)
// or the window is full, claims are refused and the thread sends everything
// in the order written.
//
// Lifecycle: construct (opens the database, starts the thread) -> wake(),
// acknowledged() and hand_over_waiting() from any thread -> stop() or
// destroy. A database that cannot be opened throws from the constructor; a
// read or removal that fails later is logged and retried on the next round,
// never lost.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class OutboxReader;

struct OutboxForwarderSettings {
    std::string db_path;
    size_t window = 50;
    // A look at the outbox at least this often, for events written while the
    // thread was not told (another process's, or a wake that came early).
    std::chrono::milliseconds poll{1000};
    std::function<void(const std::string&)> log_error;
};

class OutboxForwarder {
  public:
    // Hands an event over; false when the publisher took nothing (shut down).
    using SendFn =
        std::function<bool(const std::string& topic, const std::string& payload, uint64_t token)>;

    OutboxForwarder(OutboxForwarderSettings settings, SendFn send);
    ~OutboxForwarder();
    OutboxForwarder(const OutboxForwarder&) = delete;
    OutboxForwarder& operator=(const OutboxForwarder&) = delete;

    // New events were written.
    void wake();
    // The broker acknowledged the event with this outbox id.
    void acknowledged(uint64_t id);
    // The caller has the event with this id (written just now, in the order
    // of the outbox) and would hand it over itself: true, and it is counted
    // as handed; false when the forwarder's thread will send it (it is told).
    bool claim(uint64_t id);
    // Waits until the thread has read the outbox after this call and handed
    // over what it found (as much as the window allows), at most `timeout`;
    // false on the timeout (a read that fails meanwhile is no hand-over) or
    // after stop(). At the end of a run this puts
    // the last close's events with the publisher before its final drain,
    // which refuses whatever comes after it begins.
    bool hand_over_waiting(std::chrono::milliseconds timeout);
    // Events in the outbox at the last look (for the metrics).
    int64_t waiting() const { return waiting_.load(); }
    // Ends the thread; what is unacknowledged stays in the outbox.
    void stop();

  private:
    void run();

    const OutboxForwarderSettings settings_;
    const SendFn send_;
    std::unique_ptr<OutboxReader> reader_;
    std::atomic<int64_t> waiting_{0};

    std::mutex mutex_;  // guards the members below
    std::condition_variable wake_cv_;
    bool woken_ = false;
    bool stop_ = false;
    bool ended_ = false;  // the thread is gone
    // Rounds of the thread begun, and the last that read the outbox and
    // handed what it found, for hand_over_waiting().
    uint64_t rounds_begun_ = 0;
    uint64_t rounds_handed_ = 0;
    std::condition_variable round_cv_;
    std::deque<uint64_t> acks_;
    // Handed over and not yet acknowledged; the highest id handed.
    std::set<uint64_t> handed_;
    uint64_t last_handed_ = 0;
    // Events may wait in the outbox that nobody handed yet: claims are
    // refused until a round of the thread finds none left.
    bool backlog_ = true;
    bool claim_refused_ = false;  // since the current round read the outbox
    std::thread thread_;
};
