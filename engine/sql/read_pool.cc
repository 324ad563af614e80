#include "engine/sql/read_pool.h"

#include <utility>

namespace qv {

Result<std::unique_ptr<PooledConnection>> ReadPool::lease(const Opener& open) {
    {
        std::lock_guard lock(mutex_);
        if (holds_ != 0) return fail(Error::WriteInFlight);
        if (!idle_.empty()) {
            std::unique_ptr<PooledConnection> connection = std::move(idle_.back());
            idle_.pop_back();
            leased_++;
            return connection;
        }
    }
    Result<std::unique_ptr<PooledConnection>> opened = open();
    if (!opened) return fail(opened.error());
    std::lock_guard lock(mutex_);
    leased_++;
    return opened;
}

void ReadPool::give_back(std::unique_ptr<PooledConnection> connection, bool reusable) {
    {
        std::lock_guard lock(mutex_);
        if (reusable && idle_.size() < kKeptConnections) idle_.push_back(std::move(connection));
        leased_--;
        if (leased_ == 0) idle_cond_.notify_all();
    }
    // One not kept closes outside the lock.
    connection.reset();
}

void ReadPool::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_cond_.wait(lock, [&] { return leased_ == 0; });
}

void ReadPool::close_all() {
    std::vector<std::unique_ptr<PooledConnection>> closing;
    {
        std::unique_lock lock(mutex_);
        idle_cond_.wait(lock, [&] { return leased_ == 0; });
        closing.swap(idle_);
    }
}

bool ReadPool::idle_or_hold(ReadHold why) {
    std::lock_guard lock(mutex_);
    if (leased_ == 0) return true;
    holds_ |= uint8_t(why);
    return false;
}

void ReadPool::hold(ReadHold why) {
    std::lock_guard lock(mutex_);
    holds_ |= uint8_t(why);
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
    holds_ &= uint8_t(~uint8_t(why));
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
