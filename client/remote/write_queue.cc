/*
 * Grants the write turn of a pool, one writer at a time, in first-come order. The queue is an
 * intrusive list of waiters that live on the waiting callers' stacks, and all of it is guarded by
 * the pool mutex. Release either hands the turn straight to the head waiter, leaving writer_active
 * set, or clears the flag. A waiter that gives up removes itself, so no dangling stack node stays
 * linked.
 */
#include "client/remote/write_queue.h"

#include <chrono>

#include "client/remote/remote_pool.h"

namespace qv {
namespace {

// Linear search; a waiter that was already removed is simply not found.
void unlink(ClientWriteQueue& queue, WriteWaiter& waiter) {
    WriteWaiter* previous = nullptr;
    for (WriteWaiter* w = queue.head; w != nullptr; previous = w, w = w->next) {
        if (w != &waiter) continue;
        (previous == nullptr ? queue.head : previous->next) = w->next;
        if (queue.tail == w) queue.tail = previous;
        return;
    }
}

}  // namespace

Status write_queue_admit(RemotePool& pool) {
    std::unique_lock lock(pool.mutex);
    ClientWriteQueue& queue = pool.write_queue;
    if (pool.closing) return fail(Error::Closed);
    // Free turn and nobody queued: taken at once, without linking a waiter.
    if (!queue.writer_active && queue.head == nullptr) {
        queue.writer_active = true;
        return ok();
    }
    // Must be unlinked before returning, unless granted, since release already removed it from the
    // list.
    WriteWaiter waiter;
    (queue.tail == nullptr ? queue.head : queue.tail->next) = &waiter;
    queue.tail = &waiter;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(pool.write_queue_timeout_ms);
    for (;;) {
        // Checked first, so a grant that races with closing or the deadline still wins.
        if (waiter.granted) return ok();
        Error refusal = Error::None;
        if (pool.closing) {
            refusal = Error::Closed;
        } else if (pool.write_queue_timeout_ms > 0 && std::chrono::steady_clock::now() >= deadline) {
            refusal = Error::WriteQueueTimeout;
        }
        if (refusal != Error::None) {
            unlink(queue, waiter);
            // Close may be waiting for the queue to empty.
            pool.slot_free.notify_all();
            return fail(refusal);
        }
        if (pool.write_queue_timeout_ms > 0) {
            pool.write_turn.wait_until(lock, deadline);
        } else {
            pool.write_turn.wait(lock);
        }
    }
}

void write_queue_release(RemotePool& pool) {
    {
        std::lock_guard lock(pool.mutex);
        ClientWriteQueue& queue = pool.write_queue;
        // While closing, nobody is granted; each waiter wakes, sees closing and unlinks itself.
        if (pool.closing || queue.head == nullptr) {
            queue.writer_active = false;
        } else {
            // The active flag stays set: the turn passes straight on.
            WriteWaiter* next = queue.head;
            queue.head = next->next;
            if (queue.head == nullptr) queue.tail = nullptr;
            next->granted = true;
        }
        // Under the mutex: once it is released, close may free the pool.
        pool.write_turn.notify_all();
        pool.slot_free.notify_all();
    }
}

}  // namespace qv
