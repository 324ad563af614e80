#include "transport/exchange_watchdog.h"

#include <algorithm>
#include <chrono>

#include "platform/clock.h"

namespace qv {

namespace {

// Waits are capped so that a far deadline cannot overflow the clock
// arithmetic of the wait; the loop simply waits again.
constexpr uint64_t kMaxWaitNs = 3600ull * 1000000000ull;

}  // namespace

Status ExchangeWatchdog::arm(uint64_t deadline_ns) {
    if (platform::monotonic_ns() >= deadline_ns) return fail(Error::Timeout);
    std::lock_guard lock(mutex_);
    armed_ = true;
    fired_ = false;
    deadline_ns_ = deadline_ns;
    if (!thread_.joinable()) {
        auto thread = platform::Thread::spawn([this] { run(); });
        if (!thread) {
            armed_ = false;
            return fail(thread.error());
        }
        thread_ = std::move(*thread);
    } else if (deadline_ns < sleeping_until_) {
        wake_.notify_one();
    }
    return ok();
}

bool ExchangeWatchdog::disarm() {
    std::lock_guard lock(mutex_);
    if (armed_ && !fired_ && platform::monotonic_ns() >= deadline_ns_) {
        fired_ = true;
        platform::shutdown_socket(socket_);
    }
    armed_ = false;
    return fired_;
}

void ExchangeWatchdog::stop() {
    {
        std::lock_guard lock(mutex_);
        armed_ = false;
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ExchangeWatchdog::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        // Disarmed, the thread still sleeps out its last deadline before it
        // waits for an arm: the next exchange then needs no wake-up.
        const uint64_t now = platform::monotonic_ns();
        const uint64_t until = armed_ && !fired_ ? deadline_ns_ : sleeping_until_;
        if (armed_ && !fired_ && now >= deadline_ns_) {
            fired_ = true;
            platform::shutdown_socket(socket_);
            continue;
        }
        if (until == UINT64_MAX || until <= now) {
            sleeping_until_ = UINT64_MAX;
            wake_.wait(lock);
            continue;
        }
        sleeping_until_ = until;
        wake_.wait_for(lock, std::chrono::nanoseconds(int64_t(std::min(until - now, kMaxWaitNs))));
    }
}

}  // namespace qv
