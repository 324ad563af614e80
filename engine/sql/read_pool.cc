/*
 * Lease, return and hold bookkeeping, all under one mutex. idle_ is a stack of kept connections,
 * leased_ counts those out, and holds_ carries ReadHold bits that refuse every lease. generation_
 * advances whenever a spare may have seen a changing file. Connections are opened and closed
 * outside the lock, and close_all waits on idle_cond_ for leased_ to reach zero.
 */
#include "engine/sql/read_pool.h"

#include <utility>

namespace qv {

// The first lease after close_all starts a new generation. Any spare opened meanwhile holds the
// older number and stops counting.
void ReadPool::settle_locked() {
    if (!unsettled_) return;
    unsettled_ = false;
    generation_++;
}

void ReadPool::set_holds_locked(uint8_t holds) {
    // A spare opened across a hold's start or end may have seen the file
    // in the middle of what the hold was for.
    if (holds != holds_) generation_++;
    holds_ = holds;
}

Result<std::unique_ptr<PooledConnection>> ReadPool::lease(const Opener& open) {
    {
        std::lock_guard lock(mutex_);
        // Checked before settling, so while reads are held unsettled_ stays set, and the
        // generation step waits for the first lease after the holds end.
        if (holds_ != 0) return fail(Error::WriteInFlight);
        settle_locked();
        if (!idle_.empty()) {
            // Taken from the back, so the most recently returned connection is reused first.
            std::unique_ptr<PooledConnection> connection = std::move(idle_.back());
            idle_.pop_back();
            leased_++;
            return connection;
        }
    }
    // Opened without the lock, so the new connection counts as leased only once it exists.
    Result<std::unique_ptr<PooledConnection>> opened = open();
    if (!opened) return fail(opened.error());
    std::lock_guard lock(mutex_);
    leased_++;
    return opened;
}

Result<std::unique_ptr<PooledConnection>> ReadPool::lease_ready(SpareConnection& spare) {
    std::unique_ptr<PooledConnection> stale;
    std::unique_ptr<PooledConnection> leased;
    {
        std::lock_guard lock(mutex_);
        if (holds_ != 0) return fail(Error::WriteInFlight);
        settle_locked();
        // Example: a spare opened at generation 3, then a hold started and made it 4. The spare is
        // dropped as stale, and with nothing idle the lease returns null so the caller opens
        // another.
        if (spare.connection && spare.generation != generation_) stale = std::move(spare.connection);
        if (!idle_.empty()) {
            leased = std::move(idle_.back());
            idle_.pop_back();
            // When an idle one is leased, a still-valid spare becomes a kept connection if there
            // is room. Otherwise it stays with the caller.
            if (spare.connection && idle_.size() < kKeptConnections) idle_.push_back(std::move(spare.connection));
        } else {
            leased = std::move(spare.connection);
        }
        if (leased) leased_++;
    }
    // A stale spare closes outside the lock; it never began a transaction.
    stale.reset();
    return leased;
}

uint64_t ReadPool::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

uint64_t ReadPool::closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
}

void ReadPool::give_back(std::unique_ptr<PooledConnection> connection, bool reusable) {
    {
        std::lock_guard lock(mutex_);
        if (reusable && idle_.size() < kKeptConnections) idle_.push_back(std::move(connection));
        leased_--;
        // Wakes close_all, which waits for the last lease to come back.
        if (leased_ == 0) idle_cond_.notify_all();
    }
    // One not kept closes outside the lock.
    connection.reset();
}

void ReadPool::close_all() {
    std::vector<std::unique_ptr<PooledConnection>> closing;
    {
        std::unique_lock lock(mutex_);
        idle_cond_.wait(lock, [&] { return leased_ == 0; });
        // Swapped out, so the idle connections close when `closing` is destroyed, after the lock
        // is released.
        closing.swap(idle_);
        generation_++;
        closes_++;
        unsettled_ = true;
    }
}

bool ReadPool::idle_or_hold(ReadHold why) {
    std::lock_guard lock(mutex_);
    if (leased_ == 0) return true;
    // The hold is set in the same locked step as the check, so no lease can slip in between.
    set_holds_locked(holds_ | uint8_t(why));
    return false;
}

void ReadPool::hold(ReadHold why) {
    std::lock_guard lock(mutex_);
    set_holds_locked(holds_ | uint8_t(why));
}

bool ReadPool::holding() const {
    std::lock_guard lock(mutex_);
    return holds_ != 0;
}

bool ReadPool::holding(ReadHold why) const {
    std::lock_guard lock(mutex_);
    return (holds_ & uint8_t(why)) != 0;
}

void ReadPool::end_hold(ReadHold why) {
    std::lock_guard lock(mutex_);
    // Clears only this reason's bit; the pool stays held while any other bit remains.
    set_holds_locked(holds_ & uint8_t(~uint8_t(why)));
}

size_t ReadPool::kept() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

size_t ReadPool::leased() const {
    std::lock_guard lock(mutex_);
    return leased_;
}

}  // namespace qv
