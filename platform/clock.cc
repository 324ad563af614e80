/*
 * Reads the monotonic and real-time clocks as nanoseconds, divides those readings down to
 * milliseconds, and sleeps through signals.
 */
#include "platform/clock.h"

#include <errno.h>
#include <time.h>

namespace qv::platform {

static uint64_t read_clock(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint64_t monotonic_ns() { return read_clock(CLOCK_MONOTONIC); }
uint64_t monotonic_ms() { return monotonic_ns() / 1000000u; }
uint64_t wall_ms() { return read_clock(CLOCK_REALTIME) / 1000000u; }

void sleep_ms(uint64_t ms) {
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    // A signal leaves the unslept remainder in ts, so the sleep resumes rather than restarting.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace qv::platform
