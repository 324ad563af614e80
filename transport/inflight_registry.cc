#include "transport/inflight_registry.h"

namespace qv {

Status InflightRegistry::inflight_register(platform::Socket socket) {
    std::lock_guard lock(mutex_);
    if (closing_) {
        platform::shutdown_socket(socket);
        return fail(Error::Canceled);
    }
    entry_ = socket;
    return ok();
}

void InflightRegistry::inflight_unregister() {
    std::lock_guard lock(mutex_);
    entry_.reset();
}

bool InflightRegistry::unregister_and_check_closing() {
    std::lock_guard lock(mutex_);
    entry_.reset();
    return closing_;
}

void InflightRegistry::begin_close() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    // The dial closes its socket only after unregistering under this mutex,
    // so the descriptor shut down here is still the dial's own.
    if (entry_) platform::shutdown_socket(*entry_);
}

bool InflightRegistry::closing() {
    std::lock_guard lock(mutex_);
    return closing_;
}

}  // namespace qv
