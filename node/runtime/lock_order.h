// The node's two kinds of lock and the order between them. A thread may take
// a link mutex while it holds the node mutex, never the reverse, and never
// takes the node mutex twice: a producer queues frames under the node mutex,
// while a link's writer takes the node mutex only when it holds no link
// mutex. Debug and sanitizer builds check both rules on every lock and end
// the process on a violation; other builds keep only the mutexes.
//
// The node mutex also keeps the longest time any thread held it: every
// thread that answers a peer or ticks the consensus timers needs it, so a
// hold near an election timeout costs the leader its quorum.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qv {

class NodeMutex {
public:
    void lock();
    void unlock();
    // The longest hold since the last take, in nanoseconds; the next take
    // counts from now.
    uint64_t take_longest_hold_ns() { return longest_hold_ns_.exchange(0, std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    // Written by the holder only.
    uint64_t locked_at_ns_ = 0;
    std::atomic<uint64_t> longest_hold_ns_{0};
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
