// The lock in a capsule's holder: shared by the calls that may run side by
// side, exclusive for a close (and for every call on a local connection).
// It prefers writers: once a close waits, no new call takes it shared, so a
// steady stream of calls cannot hold a close off for ever.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qv::py {

class CapsuleLock {
public:
    void lock() {
        std::unique_lock guard(mutex_);
        ++writers_waiting_;
        changed_.wait(guard, [&] { return !writer_ && readers_ == 0; });
        --writers_waiting_;
        writer_ = true;
    }
    void unlock() {
        std::lock_guard guard(mutex_);
        writer_ = false;
        changed_.notify_all();
    }
    void lock_shared() {
        std::unique_lock guard(mutex_);
        changed_.wait(guard, [&] { return !writer_ && writers_waiting_ == 0; });
        ++readers_;
    }
    void unlock_shared() {
        std::lock_guard guard(mutex_);
        if (--readers_ == 0) changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t readers_ = 0;
    uint64_t writers_waiting_ = 0;
    bool writer_ = false;
};

}  // namespace qv::py
