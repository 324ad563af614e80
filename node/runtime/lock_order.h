// The node's two kinds of lock and the order between them. A thread may take
// a link mutex while it holds the node mutex, never the reverse, and never
// takes the node mutex twice: a producer queues frames under the node mutex,
// while a link's writer takes the node mutex only when it holds no link
// mutex. Debug and sanitizer builds check both rules on every lock and end
// the process on a violation; other builds keep only the mutexes.
//
// The node mutex also keeps the longest time any thread held it, and where:
// every thread that answers a peer or ticks the consensus timers needs it,
// so a hold near an election timeout costs the leader its quorum.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace qv {

// The longest hold and the named step (`HoldStep`) that took the most of it,
// with the outermost step around that one: "ticker > apply" reads as the
// apply step of a hold the ticker took. Both none when time outside every
// step was the larger part.
struct LongestHold {
    uint64_t ns = 0;
    const char* site = nullptr;
    const char* step = nullptr;
    // "site > step", the one name when they are the same, or "unnamed".
    std::string where() const;
};

class NodeMutex {
public:
    void lock();
    void unlock();
    // The longest hold since the last take; the next take counts from now.
    LongestHold take_longest_hold();
    uint64_t take_longest_hold_ns() { return take_longest_hold().ns; }

private:
    std::mutex mutex_;
    // Written by the holder only.
    uint64_t locked_at_ns_ = 0;
    // Raised by holders, reset by takes; `record_` under `record_mutex_`.
    std::atomic<uint64_t> longest_hold_ns_{0};
    std::mutex record_mutex_;
    LongestHold record_;
};

// Names a part of a node-mutex hold for the longest-hold record: the step
// with the most time of its own (nested steps' time not counted) names the
// hold. Built after the lock is taken and ended before it is released;
// outside a hold it costs a thread-local read and records nothing. `name`
// must outlive the process (a string literal).
class HoldStep {
public:
    explicit HoldStep(const char* name);
    ~HoldStep();
    HoldStep(const HoldStep&) = delete;
    HoldStep& operator=(const HoldStep&) = delete;

private:
    const char* name_;
    HoldStep* parent_ = nullptr;
    uint64_t hold_ = 0;  // the hold it was built in; 0 outside one
    uint64_t started_ns_ = 0;
    uint64_t nested_ns_ = 0;
};

// Raises `longest` to `ns` unless it already holds as much.
void note_longest(std::atomic<uint64_t>& longest, uint64_t ns);

class LinkMutex {
public:
    void lock();
    void unlock();

private:
    std::mutex mutex_;
};

// Whether this thread holds the node mutex (always false in release builds).
bool node_mutex_held_here();

}  // namespace qv
