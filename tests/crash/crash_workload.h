// The child side of the crash test: opens a data directory through the native
// interface and writes at random until it is killed, announcing each write on
// `ack_fd` before sending it and acknowledging it after it returned success.
#pragma once

#include <cstdint>
#include <string>

namespace qv::test {

struct WorkloadPlan {
    std::string path;
    uint64_t seed = 0;
    int64_t first_key = 0;  // keys of this run count up from here
    int ack_fd = -1;
};

// Never returns: exits 0 only if the parent vanished, 3 after an "E" line.
[[noreturn]] void run_crash_workload(const WorkloadPlan& plan);

}  // namespace qv::test
