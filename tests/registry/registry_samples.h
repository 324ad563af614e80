// Registries used by several tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/store/registry.h"

namespace qv::test {

// Bytes run 0xA0, 0xA1 and upward, so the id is never all zero, which validation refuses as a
// database id.
inline DatabaseId sample_database_id() {
    DatabaseId id{};
    for (size_t i = 0; i < id.size(); i++) id[i] = static_cast<uint8_t>(0xA0 + i);
    return id;
}

// A parse failure fails the calling test through EXPECT_TRUE but still returns a default member,
// so the caller keeps running and later checks show the damage.
inline RegistryMember member(uint32_t id, NodeRole role, const std::string& endpoint) {
    auto m = parse_member_endpoint(id, role, endpoint);
    EXPECT_TRUE(m.has_value()) << endpoint;
    return m.value_or(RegistryMember{});
}

// Three voters, a standby and a gateway, configuration 7 after two
// replacements.
inline Registry sample_registry() {
    const RegistryMember members[] = {
        member(1, NodeRole::DataVoter, "10.0.0.1:7000"),
        member(2, NodeRole::DataVoter, "10.0.0.2:7000"),
        member(4, NodeRole::Witness, "10.0.0.4:7000"),
        member(6, NodeRole::Standby, "10.0.0.6:7000"),
        member(9, NodeRole::Gateway, "gw.example:443"),
    };
    // Built as configuration 5, then overwritten below with ids 7 and 6 and a fence of 12, which
    // is at least the highest node id named in the members or the history (11).
    auto r = registry_build(sample_database_id(), 5, members);
    EXPECT_TRUE(r.has_value());
    Registry reg = r.value_or(Registry{});
    reg.configuration_id = 7;
    reg.base_configuration_id = 6;
    reg.highest_allocated_node_id = 12;
    // Entry i replaces node 3+i with 10+i and moves configuration 5+i to 6+i. Entry 0 therefore
    // goes from 5 to 6 and entry 1 from 6 to 7, ending at the registry's own configuration, with
    // operation ids 100 and 101 rising.
    for (uint32_t i = 0; i < 2; i++) {
        MembershipHistoryEntry& e = reg.history[i];
        e.operation_id = 100 + i;
        e.expected_configuration_id = 5 + i;
        e.resulting_configuration_id = 6 + i;
        e.old_node_id = 3 + i;
        e.new_node_id = 10 + i;
        e.digest.fill(static_cast<uint8_t>(0x11 * (i + 1)));
    }
    reg.history_count = 2;
    return reg;
}

// The largest registry: 36 members with 64-byte endpoints (9 voters) and a
// full, wrapped history ring.
inline Registry largest_registry() {
    Registry reg;
    reg.database_id = sample_database_id();
    reg.configuration_id = 1000;
    reg.base_configuration_id = 999;
    reg.highest_allocated_node_id = 5000;
    for (uint32_t i = 0; i < kMaxRegistryMembers; i++) {
        // Eight data voters plus one witness make the nine voters; every other member is a read
        // replica.
        NodeRole role = i < 8 ? NodeRole::DataVoter : i == 8 ? NodeRole::Witness : NodeRole::ReadReplica;
        std::string ep = "n" + std::to_string(100 + i) + ":";
        // Each endpoint is padded with '7' to exactly kMaxEndpointLength bytes, e.g. "n100:"
        // followed by its padding.
        ep += std::string(kMaxEndpointLength - ep.size(), '7');
        reg.members[i] = member(100 + i, role, ep);
    }
    reg.member_count = kMaxRegistryMembers;
    reg.history_head = 5;
    reg.history_count = kMembershipHistoryCapacity;
    for (uint32_t i = 0; i < kMembershipHistoryCapacity; i++) {
        // Entry i lands at (5 + i) modulo the capacity, so the oldest entry sits at index 5 and
        // the newest wraps round to index 4, with operation ids rising from the head.
        MembershipHistoryEntry& e = reg.history[(reg.history_head + i) % kMembershipHistoryCapacity];
        e.operation_id = 1000 + i;
        e.expected_configuration_id = 900 + i;
        e.resulting_configuration_id = 901 + i;
        e.old_node_id = 50 + i;
        e.new_node_id = 4000 + i;
        e.digest.fill(static_cast<uint8_t>(i));
    }
    return reg;
}

}  // namespace qv::test
