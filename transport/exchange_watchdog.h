// Enforces the deadline of each request exchange on one connection with one
// long-lived thread: starting a thread for every request cost more than the
// request itself. Arming and disarming only take the mutex; the thread is
// woken only when a deadline comes earlier than the one it sleeps towards,
// so back-to-back exchanges wake it at most once per deadline interval.
// When an armed deadline passes, the socket is shut down under the mutex, so
// a stuck read or write of the exchange fails at once. The owner stops the
// watchdog (joining its thread) before it closes the socket.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/socket.h"
#include "platform/thread.h"
#include "util/result.h"

namespace qv {

class ExchangeWatchdog {
public:
    explicit ExchangeWatchdog(platform::Socket socket) : socket_(socket) {}
    ExchangeWatchdog(const ExchangeWatchdog&) = delete;
    ExchangeWatchdog& operator=(const ExchangeWatchdog&) = delete;
    ~ExchangeWatchdog() { stop(); }

    // Guards the socket until disarm(). Timeout when the deadline has already
    // passed; the thread starts on the first arm.
    Status arm(uint64_t deadline_ns);
    // Whether the armed deadline passed (the socket was shut down). A
    // deadline that has passed by now counts even if the thread had not yet
    // woken.
    bool disarm();
    void stop();

private:
    void run();

    platform::Socket socket_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool armed_ = false;
    bool fired_ = false;
    bool stopping_ = false;
    uint64_t deadline_ns_ = 0;
    // The instant the thread sleeps towards; UINT64_MAX while it waits for
    // an arm.
    uint64_t sleeping_until_ = UINT64_MAX;
    platform::Thread thread_;
};

}  // namespace qv
