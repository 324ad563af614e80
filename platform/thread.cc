/*
 * Wraps pthreads: spawn moves the callable onto the heap and hands it to thread_main, which owns
 * and frees it after running, while started_ records whether the handle still has to be joined or
 * detached.
 */
#include "platform/thread.h"

#include <memory>

namespace qv::platform {

static void* thread_main(void* arg) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // The thread this object already owns is joined first, so assigning over a running Thread
        // blocks until that thread ends.
        join();
        id_ = other.id_;
        started_ = other.started_;
        other.started_ = false;
    }
    return *this;
}

Result<Thread> Thread::spawn(std::function<void()> fn) {
    auto* arg = new (std::nothrow) std::function<void()>(std::move(fn));
    if (!arg) return fail(Error::OutOfMemory);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete arg;
        return fail(Error::ThreadSpawnFailed);
    }
    Thread t;
    int rc = pthread_attr_setstacksize(&attr, kThreadStackBytes);
    // The heap callable passes to the new thread only when pthread_create succeeds; otherwise it
    // is still owned here and deleted below.
    if (rc == 0) rc = pthread_create(&t.id_, &attr, thread_main, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        return fail(Error::ThreadSpawnFailed);
    }
    t.started_ = true;
    return t;
}

void Thread::join() {
    if (!started_) return;
    pthread_join(id_, nullptr);
    started_ = false;
}

void Thread::detach() {
    if (!started_) return;
    pthread_detach(id_);
    started_ = false;
}

}  // namespace qv::platform
