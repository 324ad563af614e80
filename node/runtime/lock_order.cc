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

std::string LongestHold::where() const {
    if (step == nullptr) return "unnamed";
    if (site == step) return step;
    return std::string(site) + " > " + step;
}

namespace {

// This thread's node-mutex hold as its steps saw it. A thread holds at most
// one node mutex, so one record per thread serves every node in a process.
struct HoldTrace {
    uint64_t hold = 0;   // the current hold's number, 0 when none is held
    uint64_t holds = 0;  // holds counted so far
    HoldStep* open = nullptr;
    uint64_t stepped_ns = 0;  // within the outermost steps ended so far
    uint64_t longest_own_ns = 0;
    const char* site = nullptr;
    const char* step = nullptr;
};

thread_local HoldTrace trace;

}  // namespace

HoldStep::HoldStep(const char* name) : name_(name) {
    if (trace.hold == 0) return;
    hold_ = trace.hold;
    parent_ = trace.open;
    trace.open = this;
    started_ns_ = platform::monotonic_ns();
}

HoldStep::~HoldStep() {
    // A step the hold did not cover (built outside it, or lasting past a
    // release) records nothing.
    if (hold_ == 0 || hold_ != trace.hold) return;
    const uint64_t total = platform::monotonic_ns() - started_ns_;
    const uint64_t own = total > nested_ns_ ? total - nested_ns_ : 0;
    if (parent_ != nullptr) {
        parent_->nested_ns_ += total;
    } else {
        trace.stepped_ns += total;
    }
    if (own > trace.longest_own_ns) {
        const HoldStep* outermost = this;
        while (outermost->parent_ != nullptr) outermost = outermost->parent_;
        trace.longest_own_ns = own;
        trace.site = outermost->name_;
        trace.step = name_;
    }
    trace.open = parent_;
}

namespace {

// Holds are timed around the bare mutex, in every build.
void lock_timed(std::mutex& mutex, uint64_t& locked_at_ns) {
    mutex.lock();
    locked_at_ns = platform::monotonic_ns();
    const uint64_t holds = trace.holds + 1;
    trace = HoldTrace{};
    trace.hold = trace.holds = holds;
}

}  // namespace

void NodeMutex::unlock() {
    const uint64_t ns = platform::monotonic_ns() - locked_at_ns_;
    if (ns > longest_hold_ns_.load(std::memory_order_relaxed)) {
        std::lock_guard record(record_mutex_);
        if (ns > longest_hold_ns_.load(std::memory_order_relaxed)) {
            const uint64_t outside_steps = ns > trace.stepped_ns ? ns - trace.stepped_ns : 0;
            const bool named = trace.longest_own_ns >= outside_steps;
            record_ = {ns, named ? trace.site : nullptr, named ? trace.step : nullptr};
            longest_hold_ns_.store(ns, std::memory_order_relaxed);
        }
    }
    trace.hold = 0;
    trace.open = nullptr;
    mutex_.unlock();
}

LongestHold NodeMutex::take_longest_hold() {
    std::lock_guard record(record_mutex_);
    LongestHold taken = record_;
    record_ = {};
    longest_hold_ns_.store(0, std::memory_order_relaxed);
    return taken;
}

bool node_mutex_held_here() {
#ifdef QV_CHECK_LOCK_ORDER
    return trace.hold != 0;
#else
    return false;
#endif
}

#ifdef QV_CHECK_LOCK_ORDER
namespace {

thread_local int links_held = 0;

[[noreturn]] void lock_order_violation(std::string_view what) {
    platform::write_stderr_line({"lock order violated: ", what});
    std::abort();
}

}  // namespace

void NodeMutex::lock() {
    if (trace.hold != 0) lock_order_violation("node mutex taken twice");
    if (links_held > 0) lock_order_violation("node mutex taken while a link mutex is held");
    lock_timed(mutex_, locked_at_ns_);
}

void LinkMutex::lock() {
    mutex_.lock();
    links_held++;
}

void LinkMutex::unlock() {
    links_held--;
    mutex_.unlock();
}
#else
void NodeMutex::lock() { lock_timed(mutex_, locked_at_ns_); }
void LinkMutex::lock() { mutex_.lock(); }
void LinkMutex::unlock() { mutex_.unlock(); }
#endif

}  // namespace qv
