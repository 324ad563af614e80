#include "engine/sql/read_pool.h"

#include <utility>

namespace qv {

Result<std::unique_ptr<PooledConnection>> ReadPool::lease(const Opener& open) {
    {
        std::lock_guard lock(mutex_);
        if (holding_) return fail(Error::WriteInFlight);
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

bool ReadPool::idle_or_hold() {
    std::lock_guard lock(mutex_);
    if (leased_ == 0) return true;
    holding_ = true;
    return false;
}

void ReadPool::hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

bool ReadPool::holding() const {
    std::lock_guard lock(mutex_);
    return holding_;
}

void ReadPool::end_hold() {
    std::lock_guard lock(mutex_);
    holding_ = false;
}

size_t ReadPool::kept() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

}  // namespace qv
