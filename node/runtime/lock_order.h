// The node's two kinds of lock and the order between them. A thread may take
// a link mutex while it holds the node mutex, never the reverse, and never
// takes the node mutex twice: a producer queues frames under the node mutex,
// while a link's writer takes the node mutex only when it holds no link
// mutex. Debug and sanitizer builds check both rules on every lock and end
// the process on a violation; other builds keep only the mutexes.
#pragma once

#include <mutex>

namespace qv {

class NodeMutex {
public:
    void lock();
    void unlock();

private:
    std::mutex mutex_;
};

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
