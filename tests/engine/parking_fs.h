// A file layer that holds one call back: once armed, the first call a
// subclass marks with `park_here` waits until the test releases it, so a
// test can stop a thread in the middle of its file work and watch what the
// rest of the system does meanwhile. The wait is bounded: a call parked
// under a lock the test needs must fail the test, not hang it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "tests/engine/forwarding_fs.h"

namespace qv::test {

class ParkingFs : public ForwardingFs {
public:
    explicit ParkingFs(std::chrono::seconds limit = std::chrono::seconds(30)) : limit_(limit) {}

    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    bool armed() {
        std::lock_guard lock(mutex_);
        return armed_;
    }
    bool wait_parked(uint64_t timeout_ms) {
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return parked_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        armed_ = false;
        released_ = true;
        cond_.notify_all();
    }
    // The park ended at its limit, not by a release.
    bool gave_up() {
        std::lock_guard lock(mutex_);
        return gave_up_;
    }

protected:
    // Parks the calling thread when armed, and disarms: only the first call
    // waits.
    void park_here() {
        std::unique_lock lock(mutex_);
        if (!armed_) return;
        armed_ = false;
        parked_ = true;
        cond_.notify_all();
        gave_up_ = !cond_.wait_for(lock, limit_, [&] { return released_; });
    }

private:
    const std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable cond_;
    bool armed_ = false;
    bool parked_ = false;
    bool released_ = false;
    bool gave_up_ = false;
};

}  // namespace qv::test
