// The checks a node's settings pass before it opens its data directory.
//
// They run in a fixed order and stop at the first violation. Nothing is
// created, opened for writing or locked on the way (the key files are only
// read), so a refused start leaves the data directory exactly as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/store/node_role.h"
#include "engine/store/registry.h"
#include "node/config/config_diagnostics.h"
#include "node/config/loopback_host.h"
#include "node/config/node_config.h"
#include "transport/buffered_io.h"

namespace qv {

// What the engine open needs from checked settings.
struct CheckedNodeConfig {
    NodeRole role = NodeRole::DataVoter;
    std::vector<uint32_t> voter_ids;  // ascending
    // The first registry's members, in member order; with no members
    // configured, this node alone at its listen endpoint.
    std::vector<RegistryMember> registry_members;
};


std::expected<CheckedNodeConfig, StartRefusal> check_node_config(const NodeSettings& settings);

// check_node_config; a refusal is reported to the writer and becomes the
// status the node thread ends with.
std::expected<CheckedNodeConfig, NodeStartStatus> validate_node_config(const NodeSettings& settings,
                                                                       BufferedWriter& writer);

// A gateway member's own checks, instead of the node checks.
std::optional<StartRefusal> check_gateway_config(size_t backend_count, uint64_t connection_limit,
                                                 std::string_view listen_host, uint16_t listen_port);

}  // namespace qv
