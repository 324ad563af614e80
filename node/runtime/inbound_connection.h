// One accepted connection, as the runtime keeps it in its list.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/socket.h"

namespace qv {

struct InboundConnection {
    platform::Socket stream;  // also the record's key
    // Tick-clock values in milliseconds; 0: none. The handshake deadline
    // runs until the connection identifies itself, the idle deadline after.
    uint64_t handshake_deadline = 0;
    uint64_t idle_deadline = 0;
    std::optional<uint32_t> peer;  // the peer node, once identified as one
    bool evicted = false;
    // Past its hello (and shared-secret handshake): a client, an enrolling
    // node or a peer. Until then it holds one of the handshake places.
    bool identified = false;
    uint64_t admitted = 0;  // admission order, for evicting the oldest handshake
};

}  // namespace qv
