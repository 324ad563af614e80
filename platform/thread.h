// Threads of the system, each with a 16 MiB stack (SQLite and OpenSSL calls
// nest deeply, and the default stack of some libcs is far smaller).
#pragma once

#include <pthread.h>

#include <functional>

#include "util/result.h"

namespace qv::platform {

inline constexpr size_t kThreadStackBytes = 16u << 20;

class Thread {
public:
    Thread() = default;
    Thread(Thread&& other) noexcept : id_(other.id_), started_(other.started_) {
        other.started_ = false;
    }
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // A thread still joinable here is joined: a thread is never left running
    // with references into a destroyed owner.
    ~Thread() { join(); }

    // Starts fn on a new thread. ThreadSpawnFailed when the system refuses.
    static Result<Thread> spawn(std::function<void()> fn);
    void join();
    // Lets the thread run on its own; its owner must learn by other means
    // when it has finished touching shared state.
    void detach();
    bool joinable() const { return started_; }

private:
    pthread_t id_{};
    bool started_ = false;
};

}  // namespace qv::platform
