// The settings of a gateway member: where it listens, the storage members it
// relays to, and how many clients it relays at once. Written by the host
// before the node thread starts; the gateway loop reads them while it runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

// A storage member the gateway dials: an IP literal and a port.
struct GatewayBackend {
    std::string host;
    uint16_t port = 0;
};

struct GatewaySettings {
    std::string listen_host;
    uint16_t listen_port = 0;
    std::vector<GatewayBackend> backends;
    uint64_t connection_limit = 0;
};

}  // namespace qv
