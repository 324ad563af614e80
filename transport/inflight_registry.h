// Lets a concurrent close cancel a dial in progress: the dial registers its
// socket, and begin_close() shuts a registered socket down and makes every
// later registration fail with Canceled.
#pragma once

#include <mutex>
#include <optional>

#include "platform/socket.h"
#include "util/result.h"

namespace qv {

class InflightRegistry {
public:
    // Canceled (with the socket shut down) once closing has begun.
    Status inflight_register(platform::Socket socket);
    void inflight_unregister();
    // Clears the entry and reports whether closing has begun meanwhile.
    bool unregister_and_check_closing();
    void begin_close();
    bool closing();

private:
    std::mutex mutex_;
    std::optional<platform::Socket> entry_;
    bool closing_ = false;
};

}  // namespace qv
