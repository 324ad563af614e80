// Node roles and the capabilities each role has. The engine, the node and the
// client protocol consult the capabilities, never the role itself, so a role's
// powers are decided in exactly one table.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

enum class NodeRole : uint8_t {
    DataVoter = 0,
    Witness = 1,
    Standby = 2,
    ReadReplica = 3,
    Gateway = 4,
};
inline constexpr uint8_t kNodeRoleCount = 5;

struct RoleCapabilities {
    bool votes = false;
    bool campaigns = false;
    bool stores_log = false;
    bool has_local_store = false;
    bool serves_reads = false;
    bool serves_writes = false;
    bool promotion_eligible = false;

    friend bool operator==(const RoleCapabilities&, const RoleCapabilities&) = default;
};

// A value outside the five roles has no capability at all.
RoleCapabilities role_capabilities(NodeRole role);

// "data-voter", "witness", "standby", "read-replica", "gateway"; empty for a
// value outside the five roles.
std::string_view node_role_name(NodeRole role);
std::optional<NodeRole> parse_node_role_name(std::string_view name);
std::optional<NodeRole> node_role_from_byte(uint8_t value);

}  // namespace qv
