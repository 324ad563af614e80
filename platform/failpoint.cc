#include "platform/failpoint.h"

#include <stdlib.h>
#include <unistd.h>

#include <mutex>

#include "platform/stderr_lock.h"

namespace qv::platform {
namespace {

// The armed name. The mutex is held around the copy in and around every
// comparison, so a check never sees half of a new name.
struct Armed {
    std::mutex mu;
    char name[kMaxFailpointName] = {};
    size_t len = 0;
};

Armed& armed() {
    static Armed a;
    return a;
}

bool armed_equals(std::string_view name) {
    Armed& a = armed();
    std::lock_guard<std::mutex> hold(a.mu);
    return a.len != 0 && std::string_view(a.name, a.len) == name;
}

}  // namespace

void check_failpoint(std::string_view name) {
    if (armed_equals(name)) failpoint_hit(name);
    // Read now, every time: a test may set the variable between checks.
    const char* env = ::getenv(kFailpointEnv);
    if (env != nullptr && std::string_view(env) == name) failpoint_hit(name);
}

void arm_failpoint(std::string_view name) {
    Armed& a = armed();
    size_t n = name.size() < kMaxFailpointName ? name.size() : kMaxFailpointName;
    std::lock_guard<std::mutex> hold(a.mu);
    name.copy(a.name, n);
    a.len = n;
}

void failpoint_hit(std::string_view name) {
    // The lock is never released: the process ends while holding it, so no
    // other thread's line can follow the failpoint line half-written.
    stderr_mutex().lock();
    write_stderr_locked({"qavel: failpoint '", name, "' hit\n"});
    ::_exit(kFailpointExitCode);
}

}  // namespace qv::platform
