/*
 * Hands the newest image and status from their writers to any number of readers through one mutex.
 * sequence_ grows by one with each put_jpeg(), and next_jpeg() sleeps on newer_ until it passes
 * the reader's number or close() is called.
 */
#include "web/live_board.hpp"

#include <utility>

void LiveBoard::put_jpeg(Jpeg jpeg) {
    {
        // After the swap the parameter holds the old image, which is let go outside the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        // The previous image is released here or by its last sender.
        jpeg_.swap(jpeg);
        ++sequence_;
    }
    newer_.notify_all();
}

std::pair<LiveBoard::Jpeg, uint64_t> LiveBoard::jpeg() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {jpeg_, sequence_};
}

std::pair<LiveBoard::Jpeg, uint64_t> LiveBoard::next_jpeg(uint64_t seen,
                                                          std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping, so an unseen image returns at once, and a slow
    // reader skips to the newest. Closing wins over a waiting image.
    if (!newer_.wait_for(lock, wait, [&] { return closed_ || sequence_ > seen; }) || closed_)
        return {nullptr, seen};
    return {jpeg_, sequence_};
}

void LiveBoard::set_status(const LiveStatus& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
}

LiveStatus LiveBoard::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void LiveBoard::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    newer_.notify_all();
}

bool LiveBoard::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}
