// The members a node's transport serves: from the decided registry when the
// engine holds one, else from the configured members.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/store/node_role.h"
#include "node/config/node_config.h"
#include "util/result.h"

namespace qv {

struct Engine;

struct TransportMember {
    std::string host;
    uint32_t node_id = 0;
    uint16_t port = 0;
    NodeRole role = NodeRole::DataVoter;
};

struct TransportConfig {
    uint64_t configuration_id = 0;
    std::vector<TransportMember> members;
    // Voters the configuration no longer lists that may still wait to
    // learn it ended for them: linked and heard, never counted as members.
    std::vector<TransportMember> departed;
};

// A registry endpoint is split at its last colon: a non-empty host before
// it, a decimal 16-bit port after it; anything else is InvalidEndpoint.
Result<TransportMember> split_member_endpoint(std::string_view endpoint);

Result<TransportConfig> build_transport_config(const Engine& engine, std::span<const NodeMember> configured);

}  // namespace qv
