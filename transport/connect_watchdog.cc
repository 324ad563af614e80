/*
 * Runs one thread per guarded call; the thread sleeps until the deadline and then shuts the socket
 * down. stop() marks the watchdog done under the mutex, wakes the thread and joins it, so fired_
 * is final when it is returned.
 */
#include "transport/connect_watchdog.h"

#include <algorithm>
#include <chrono>

#include "platform/clock.h"

namespace qv {

static constexpr uint64_t kMaxWaitNs = 3600ull * 1000000000ull;

Status ConnectWatchdog::start(platform::Socket socket, std::optional<uint64_t> deadline_ns) {
    if (!deadline_ns) return ok();
    if (platform::monotonic_ns() >= *deadline_ns) return fail(Error::Timeout);
    socket_ = socket;
    deadline_ns_ = deadline_ns;
    QV_ASSIGN_OR_RETURN(thread_, platform::Thread::spawn([this] { run(); }));
    return ok();
}

void ConnectWatchdog::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // This is rechecked after every wake, including spurious wakes and capped waits, so a
        // three-hour deadline takes three one-hour waits.
        if (done_) return;
        uint64_t now = platform::monotonic_ns();
        if (now >= *deadline_ns_) {
            fired_ = true;
            platform::shutdown_socket(socket_);
            return;
        }
        // Waits are capped so that a far deadline cannot overflow the
        // clock arithmetic of the wait; the loop simply waits again.
        uint64_t wait = std::min<uint64_t>(*deadline_ns_ - now, kMaxWaitNs);
        wake_.wait_for(lock, std::chrono::nanoseconds(int64_t(wait)));
    }
}

bool ConnectWatchdog::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!done_) {
            // This covers a deadline that has passed before the thread has run; checking fired_
            // first avoids a second shutdown.
            if (deadline_ns_ && !fired_ && platform::monotonic_ns() >= *deadline_ns_) {
                fired_ = true;
                platform::shutdown_socket(socket_);
            }
            done_ = true;
        }
    }
    wake_.notify_all();
    thread_.join();
    return fired_;
}

}  // namespace qv
