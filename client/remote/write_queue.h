// ClientWriteQueue: the write turn of a remote pool. Writes run one at a
// time, in the order in which they asked for the turn.
#pragma once

#include "util/result.h"

namespace qv {

struct RemotePool;

// A waiting writer, on the waiter's own stack.
struct WriteWaiter {
    WriteWaiter* next = nullptr;
    bool granted = false;
};

// Guarded by the pool mutex.
struct ClientWriteQueue {
    bool writer_active = false;
    WriteWaiter* head = nullptr;
    WriteWaiter* tail = nullptr;
};

// Takes the turn. Closed when the pool is closing before or while the caller
// waits; WriteQueueTimeout once the pool's write_queue_timeout_ms (when above
// 0) has passed.
Status write_queue_admit(RemotePool& pool);
// Hands the turn to the oldest waiter, or frees it.
void write_queue_release(RemotePool& pool);

// Holds the turn for a scope.
class WriteTurn {
public:
    explicit WriteTurn(RemotePool& pool) : pool_(pool) {}
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;
    ~WriteTurn() { write_queue_release(pool_); }

private:
    RemotePool& pool_;
};

}  // namespace qv
