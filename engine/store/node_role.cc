/*
 * Maps each role to its name and capabilities through one constant table indexed by the role's
 * byte value.
 */
#include "engine/store/node_role.h"

#include <array>

namespace qv {

namespace {

struct RoleRow {
    std::string_view name;
    RoleCapabilities caps;
};

// Indexed by the role's byte value.
constexpr std::array<RoleRow, kNodeRoleCount> kRoles = {{
    {"data-voter", {true, true, true, true, true, true, true}},
    {"witness", {true, false, true, false, false, false, false}},
    {"standby", {false, false, true, true, true, false, true}},
    {"read-replica", {false, false, true, true, true, false, false}},
    {"gateway", {false, false, false, false, false, false, false}},
}};

}  // namespace

RoleCapabilities role_capabilities(NodeRole role) {
    auto i = static_cast<uint8_t>(role);
    // A byte cast outside the five roles gets the all-false defaults.
    return i < kNodeRoleCount ? kRoles[i].caps : RoleCapabilities{};
}

std::string_view node_role_name(NodeRole role) {
    auto i = static_cast<uint8_t>(role);
    return i < kNodeRoleCount ? kRoles[i].name : std::string_view{};
}

std::optional<NodeRole> parse_node_role_name(std::string_view name) {
    // The match is exact and case-sensitive. The matching row's index becomes the role.
    for (uint8_t i = 0; i < kNodeRoleCount; i++) {
        if (kRoles[i].name == name) return static_cast<NodeRole>(i);
    }
    return std::nullopt;
}

std::optional<NodeRole> node_role_from_byte(uint8_t value) {
    if (value >= kNodeRoleCount) return std::nullopt;
    return static_cast<NodeRole>(value);
}

}  // namespace qv
