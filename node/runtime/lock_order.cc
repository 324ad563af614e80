#include "node/runtime/lock_order.h"

#include <string_view>

#include "platform/clock.h"
#include "platform/stderr_lock.h"

namespace qv {

void note_longest(std::atomic<uint64_t>& longest, uint64_t ns) {
    uint64_t seen = longest.load(std::memory_order_relaxed);
    while (ns > seen && !longest.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
}

namespace {

// Holds are timed around the bare mutex, in every build.
void lock_timed(std::mutex& mutex, uint64_t& locked_at_ns) {
    mutex.lock();
    locked_at_ns = platform::monotonic_ns();
}

void unlock_timed(std::mutex& mutex, uint64_t locked_at_ns, std::atomic<uint64_t>& longest) {
    note_longest(longest, platform::monotonic_ns() - locked_at_ns);
    mutex.unlock();
}

}  // namespace

#ifdef QV_CHECK_LOCK_ORDER
namespace {

thread_local bool node_held = false;
thread_local int links_held = 0;

[[noreturn]] void lock_order_violation(std::string_view what) {
    platform::write_stderr_line({"lock order violated: ", what});
    std::abort();
}

}  // namespace

void NodeMutex::lock() {
    if (node_held) lock_order_violation("node mutex taken twice");
    if (links_held > 0) lock_order_violation("node mutex taken while a link mutex is held");
    lock_timed(mutex_, locked_at_ns_);
    node_held = true;
}

void NodeMutex::unlock() {
    node_held = false;
    unlock_timed(mutex_, locked_at_ns_, longest_hold_ns_);
}

void LinkMutex::lock() {
    mutex_.lock();
    links_held++;
}

void LinkMutex::unlock() {
    links_held--;
    mutex_.unlock();
}

bool node_mutex_held_here() { return node_held; }
#else
void NodeMutex::lock() { lock_timed(mutex_, locked_at_ns_); }
void NodeMutex::unlock() { unlock_timed(mutex_, locked_at_ns_, longest_hold_ns_); }
void LinkMutex::lock() { mutex_.lock(); }
void LinkMutex::unlock() { mutex_.unlock(); }
bool node_mutex_held_here() { return false; }
#endif

}  // namespace qv
