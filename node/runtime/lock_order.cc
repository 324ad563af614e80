#include "node/runtime/lock_order.h"

#include <string_view>

#include "platform/stderr_lock.h"

namespace qv {

#ifdef QV_CHECK_LOCK_ORDER
namespace {

thread_local bool node_held = false;
thread_local int links_held = 0;

[[noreturn]] void lock_order_violation(std::string_view what) {
    platform::write_stderr_line({"lock order violated: ", what});
    std::abort();
}

}  // namespace

void NodeMutex::lock() {
    if (node_held) lock_order_violation("node mutex taken twice");
    if (links_held > 0) lock_order_violation("node mutex taken while a link mutex is held");
    mutex_.lock();
    node_held = true;
}

void NodeMutex::unlock() {
    node_held = false;
    mutex_.unlock();
}

void LinkMutex::lock() {
    mutex_.lock();
    links_held++;
}

void LinkMutex::unlock() {
    links_held--;
    mutex_.unlock();
}

bool node_mutex_held_here() { return node_held; }
#else
void NodeMutex::lock() { mutex_.lock(); }
void NodeMutex::unlock() { mutex_.unlock(); }
void LinkMutex::lock() { mutex_.lock(); }
void LinkMutex::unlock() { mutex_.unlock(); }
bool node_mutex_held_here() { return false; }
#endif

}  // namespace qv
