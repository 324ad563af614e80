// The registry: the decided membership of one configuration (members with
// role and endpoint) plus the history of voter replacements that led to it.
// Fixed capacities keep every registry within its 4,614-byte encoding.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/store/database_id.h"
#include "engine/store/endpoint.h"
#include "engine/store/node_role.h"
#include "util/hash.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kMaxRegistryMembers = 36;
inline constexpr size_t kMaxRegistryVoters = 9;
inline constexpr size_t kMembershipHistoryCapacity = 32;

struct RegistryMember {
    uint32_t node_id = 0;
    NodeRole role = NodeRole::DataVoter;
    Endpoint endpoint;

    friend bool operator==(const RegistryMember&, const RegistryMember&) = default;
};

// One completed voter replacement.
struct MembershipHistoryEntry {
    uint64_t operation_id = 0;
    uint64_t expected_configuration_id = 0;
    uint64_t resulting_configuration_id = 0;
    uint32_t old_node_id = 0;
    uint32_t new_node_id = 0;
    Digest digest{};

    friend bool operator==(const MembershipHistoryEntry&, const MembershipHistoryEntry&) = default;
};

struct Registry {
    DatabaseId database_id{};
    uint64_t configuration_id = 0;
    uint64_t base_configuration_id = 0;
    // A ring: the oldest entry sits at `history_head`.
    std::array<MembershipHistoryEntry, kMembershipHistoryCapacity> history{};
    uint32_t history_head = 0;
    uint32_t history_count = 0;
    uint32_t highest_allocated_node_id = 0;
    // Sorted by node id; only the first `member_count` are members.
    std::array<RegistryMember, kMaxRegistryMembers> members{};
    uint16_t member_count = 0;

    // The members in use (clamped to capacity, so never past the array).
    std::span<const RegistryMember> member_list() const;
    // The i-th oldest history entry, i below history_count.
    const MembershipHistoryEntry& history_entry(uint32_t i) const;
};

// InvalidNodeId for node id 0, InvalidEndpoint for a malformed endpoint.
Result<RegistryMember> parse_member_endpoint(uint32_t node_id, NodeRole role,
                                             std::string_view endpoint);

// The first registry of a configuration: empty history, base id = id - 1,
// members sorted by node id (stably), fence at the largest member id.
Result<Registry> registry_build(const DatabaseId& database_id, uint64_t configuration_id,
                                std::span<const RegistryMember> members);

// Success, or the first rule the registry breaks.
Status validate_registry(const Registry& registry);

// Node ids of the members whose role votes, in member order, at most 9.
std::vector<uint32_t> registry_voter_ids(const Registry& registry);

}  // namespace qv
