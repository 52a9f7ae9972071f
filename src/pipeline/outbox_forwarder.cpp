#include "pipeline/outbox_forwarder.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "batch/batch_outbox.hpp"

OutboxForwarder::OutboxForwarder(OutboxForwarderSettings settings, SendFn send)
    : settings_(std::move(settings)),
      send_(std::move(send)),
      reader_(std::make_unique<OutboxReader>(settings_.db_path)) {
    waiting_.store(reader_->waiting());
    // An empty outbox has no backlog: the first event may be claimed at once.
    backlog_ = waiting_.load() > 0;
    woken_ = true;
    thread_ = std::thread([this] { run(); });
}

OutboxForwarder::~OutboxForwarder() {
    stop();
}

void OutboxForwarder::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    wake_cv_.notify_all();
}

void OutboxForwarder::acknowledged(uint64_t id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        acks_.push_back(id);
    }
    wake_cv_.notify_all();
}

bool OutboxForwarder::claim(uint64_t id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stop_ && !backlog_ && id > last_handed_ && handed_.size() < settings_.window) {
            handed_.insert(id);
            last_handed_ = id;
            return true;
        }
        backlog_ = true;
        claim_refused_ = true;
        woken_ = true;
    }
    wake_cv_.notify_all();
    return false;
}

bool OutboxForwarder::hand_over_waiting(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A round already under way may have read the outbox before the caller's
    // last write: only one that begins after this call counts.
    const uint64_t wanted = rounds_begun_ + 1;
    woken_ = true;
    wake_cv_.notify_all();
    return round_cv_.wait_for(lock, timeout,
                              [&] { return ended_ || rounds_handed_ >= wanted; }) &&
           !ended_;
}

void OutboxForwarder::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void OutboxForwarder::run() {
    // Acknowledged, not yet removed (a removal that failed is tried again:
    // an entry left behind would only be sent once more after a restart).
    std::deque<uint64_t> to_remove;
    std::string last_problem;
    while (true) {
        uint64_t round = 0;
        uint64_t after = 0;
        size_t room = 0;
        bool stopping = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_cv_.wait_for(lock, settings_.poll,
                              [this] { return stop_ || woken_ || !acks_.empty(); });
            // The acknowledgements of the publisher's last drain come before
            // the stop: they are removed before the thread ends.
            stopping = stop_;
            woken_ = false;
            round = ++rounds_begun_;
            for (uint64_t id : acks_) {
                handed_.erase(id);
                to_remove.push_back(id);
            }
            acks_.clear();
            after = last_handed_;
            room = settings_.window - std::min(settings_.window, handed_.size());
            claim_refused_ = false;
        }
        try {
            while (!to_remove.empty()) {
                reader_->remove(static_cast<int64_t>(to_remove.front()));
                to_remove.pop_front();
            }
            if (stopping) break;
            std::vector<OutboxEntry> entries;
            if (room > 0) entries = reader_->after(static_cast<int64_t>(after), room);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                bool all_handed = true;
                for (const OutboxEntry& e : entries) {
                    const auto id = static_cast<uint64_t>(e.id);
                    if (id <= last_handed_) continue;  // claimed meanwhile
                    if (!send_(e.topic, e.payload, id)) {
                        all_handed = false;
                        break;
                    }
                    handed_.insert(id);
                    last_handed_ = id;
                }
                // Everything there was is handed, and nothing was refused
                // since it was read: the next event may be claimed.
                if (room > 0 && all_handed && entries.size() < room && !claim_refused_)
                    backlog_ = false;
            }
            waiting_.store(reader_->waiting());
            last_problem.clear();
            // Only a round that read the outbox hands over what waits there:
            // one that failed has promised nothing.
            std::lock_guard<std::mutex> lock(mutex_);
            rounds_handed_ = round;
        } catch (const std::exception& e) {
            // Said once per kind of trouble; the next round tries again.
            if (e.what() != last_problem && settings_.log_error)
                settings_.log_error(std::string(e.what()) + "; retrying");
            last_problem = e.what();
            if (stopping) break;
        }
        round_cv_.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    round_cv_.notify_all();
}
