/*
 * Builds, checks and queries Registry values. registry_build assembles the first registry of a
 * configuration from a list of members and hands it to validate_registry. registry_decode also
 * runs validate_registry, so a registry that passes either path obeys the same rules. Members sit
 * in a fixed array sorted by node id and counted by member_count. History sits in a fixed ring
 * that history_entry reads oldest first.
 */
#include "engine/store/registry.h"

#include <algorithm>

namespace qv {

std::span<const RegistryMember> Registry::member_list() const {
    // Clamping to the array size keeps a corrupt member_count, such as 40, from reading past the
    // 36 slots; validate_registry still rejects that count.
    return {members.data(), std::min<size_t>(member_count, kMaxRegistryMembers)};
}

const MembershipHistoryEntry& Registry::history_entry(uint32_t i) const {
    // The ring wraps: with history_head 30, i = 3 reads slot (30 + 3) % 32 = 1.
    return history[(history_head + i) % kMembershipHistoryCapacity];
}

Result<RegistryMember> parse_member_endpoint(uint32_t node_id, NodeRole role,
                                             std::string_view endpoint) {
    if (node_id == 0) return fail(Error::InvalidNodeId);
    // Any error from make_endpoint is returned unchanged.
    QV_ASSIGN_OR_RETURN(Endpoint e, make_endpoint(endpoint));
    return RegistryMember{node_id, role, e};
}

Result<Registry> registry_build(const DatabaseId& database_id, uint64_t configuration_id,
                                std::span<const RegistryMember> members) {
    bool zero_id = std::all_of(database_id.begin(), database_id.end(),
                               [](uint8_t b) { return b == 0; });
    if (zero_id || configuration_id == 0 || members.empty() ||
        members.size() > kMaxRegistryMembers) {
        return fail(Error::CorruptRegistry);
    }
    Registry r;
    r.database_id = database_id;
    r.configuration_id = configuration_id;
    // configuration_id is nonzero here, so id - 1 cannot wrap; id 7 gives base 6, which keeps
    // validate_registry's rule that the base is below the id.
    r.base_configuration_id = configuration_id - 1;
    std::copy(members.begin(), members.end(), r.members.begin());
    r.member_count = static_cast<uint16_t>(members.size());
    auto used = r.members.begin() + r.member_count;
    // The stable sort keeps duplicate ids next to each other in input order, so validate_registry
    // reports them as DuplicateNodeId.
    std::stable_sort(r.members.begin(), used, [](const RegistryMember& a, const RegistryMember& b) {
        return a.node_id < b.node_id;
    });
    // members is not empty, so the last used slot exists; after the sort it holds the largest id,
    // which becomes the fence every member must stay at or below.
    r.highest_allocated_node_id = std::prev(used)->node_id;
    QV_TRY(validate_registry(r));
    return r;
}

Status validate_registry(const Registry& r) {
    bool zero_id = std::all_of(r.database_id.begin(), r.database_id.end(),
                               [](uint8_t b) { return b == 0; });
    if (zero_id || r.configuration_id == 0 || r.base_configuration_id >= r.configuration_id ||
        r.member_count == 0 || r.member_count > kMaxRegistryMembers) {
        return fail(Error::CorruptRegistry);
    }
    if (r.history_count > kMembershipHistoryCapacity || r.history_head >= kMembershipHistoryCapacity) {
        return fail(Error::InvalidOperationRing);
    }

    auto members = r.member_list();
    for (size_t i = 0; i < members.size(); i++) {
        const RegistryMember& m = members[i];
        if (m.node_id == 0) return fail(Error::InvalidNodeId);
        // A strict increase proves the order and the uniqueness of ids in one pass.
        if (i > 0 && m.node_id <= members[i - 1].node_id) return fail(Error::DuplicateNodeId);
        if (m.node_id > r.highest_allocated_node_id) return fail(Error::FenceRegression);
        if (m.endpoint.length > kMaxEndpointLength || !endpoint_text_valid(m.endpoint.view())) {
            return fail(Error::InvalidEndpoint);
        }
        // The pairwise comparison is bounded by the 36-member capacity.
        for (size_t j = 0; j < i; j++) {
            if (members[j].endpoint == m.endpoint) return fail(Error::DuplicateEndpoint);
        }
    }

    size_t voters = 0;
    bool has_data_voter = false;
    for (const RegistryMember& m : members) {
        if (role_capabilities(m.role).votes) voters++;
        has_data_voter = has_data_voter || m.role == NodeRole::DataVoter;
    }
    // A valid voter set has 1 to 9 voting members, and at least one of them is a DataVoter.
    if (voters == 0 || voters > kMaxRegistryVoters || !has_data_voter) {
        return fail(Error::InvalidVoterSet);
    }

    for (uint32_t i = 0; i < r.history_count; i++) {
        const MembershipHistoryEntry& e = r.history_entry(i);
        // Each entry must name a configuration no newer than this registry's.
        if (e.resulting_configuration_id == 0 || e.resulting_configuration_id > r.configuration_id) {
            return fail(Error::InvalidOperationRing);
        }
        // Operation ids must rise strictly from the oldest entry to the newest.
        if (i + 1 < r.history_count && e.operation_id >= r.history_entry(i + 1).operation_id) {
            return fail(Error::InvalidOperationRing);
        }
    }
    return ok();
}

std::vector<uint32_t> registry_voter_ids(const Registry& r) {
    std::vector<uint32_t> ids;
    for (const RegistryMember& m : r.member_list()) {
        // Stops at 9 ids; a registry that passed validate_registry never holds more voters than
        // that.
        if (ids.size() == kMaxRegistryVoters) break;
        if (role_capabilities(m.role).votes) ids.push_back(m.node_id);
    }
    return ids;
}

}  // namespace qv
