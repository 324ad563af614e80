// Enforces a deadline on blocking socket calls: when it passes, the socket is
// shut down in both directions, so a stuck read or write fails at once.
// The shutdown happens under the watchdog's mutex and the thread is joined in
// stop(), so once stop() returns the socket may be closed: the watchdog can
// never reach a descriptor number that was closed and reused.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/socket.h"
#include "platform/thread.h"
#include "util/result.h"

namespace qv {

class ConnectWatchdog {
public:
    ConnectWatchdog() = default;
    ConnectWatchdog(const ConnectWatchdog&) = delete;
    ConnectWatchdog& operator=(const ConnectWatchdog&) = delete;
    ~ConnectWatchdog() { stop(); }

    // Without a deadline nothing is started. Timeout when the deadline has
    // already passed.
    Status start(platform::Socket socket, std::optional<uint64_t> deadline_ns);
    // Whether the deadline passed (the socket was shut down). A deadline that
    // has passed by now counts even if the thread had not yet woken.
    bool stop();

private:
    void run();

    std::optional<uint64_t> deadline_ns_;
    platform::Socket socket_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool fired_ = false;
    platform::Thread thread_;
};

}  // namespace qv
