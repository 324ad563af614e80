/*
 * Checks validate_registry, registry_build and parse_member_endpoint by mutating copies of the
 * shared sample registry or feeding small member lists, then comparing the Error each returns.
 * Each validation row breaks one rule on a fresh copy, and the expected code shows which check
 * reports it. registry_build must sort members by node id, derive the base configuration and the
 * fence, and refuse the same bad inputs. Voters are the data voters plus witnesses, capped at
 * nine, and a set made only of witnesses is refused.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/store/registry.h"
#include "registry_samples.h"

namespace qv {
namespace {

using test::member;
using test::sample_database_id;
using test::sample_registry;

// Only the role changes, so the rest of the member, including its endpoint, stays valid.
void set_role(Registry& r, size_t i, NodeRole role) { r.members[i].role = role; }

TEST(ValidateRegistry, FirstBrokenRuleDecides) {
    struct Row {
        const char* what;
        std::function<void(Registry&)> change;
        Error expected;
    };
    // Indices refer to the sample's sorted members, ids 1, 2, 4, 6, 9, where indices 0 to 2 are
    // the voters. Swapping the first two members reports DuplicateNodeId, so ordering and
    // uniqueness share one strictly rising check. A fence of 8 sits below member 9, and entry 1's
    // result of 8 exceeds configuration 7.
    const std::vector<Row> rows = {
        {"zero database id", [](Registry& r) { r.database_id = {}; }, Error::CorruptRegistry},
        {"configuration 0", [](Registry& r) { r.configuration_id = 0; r.base_configuration_id = 0; },
         Error::CorruptRegistry},
        {"base equals configuration", [](Registry& r) { r.base_configuration_id = 7; },
         Error::CorruptRegistry},
        {"no members", [](Registry& r) { r.member_count = 0; }, Error::CorruptRegistry},
        {"37 members", [](Registry& r) { r.member_count = 37; }, Error::CorruptRegistry},
        {"history count 33", [](Registry& r) { r.history_count = 33; }, Error::InvalidOperationRing},
        {"history head 32", [](Registry& r) { r.history_head = 32; }, Error::InvalidOperationRing},
        {"node id 0", [](Registry& r) { r.members[0].node_id = 0; }, Error::InvalidNodeId},
        {"unsorted", [](Registry& r) { std::swap(r.members[0], r.members[1]); }, Error::DuplicateNodeId},
        {"repeated id", [](Registry& r) { r.members[1].node_id = 1; }, Error::DuplicateNodeId},
        {"member above the fence", [](Registry& r) { r.highest_allocated_node_id = 8; },
         Error::FenceRegression},
        {"endpoint without colon",
         [](Registry& r) { r.members[2].endpoint = Endpoint{}; r.members[2].endpoint.bytes[0] = 'x';
                           // A one-byte endpoint "x" has no colon, so it fails even though its
                           // length is in range.
                           r.members[2].endpoint.length = 1; },
         Error::InvalidEndpoint},
        {"empty endpoint", [](Registry& r) { r.members[2].endpoint = Endpoint{}; }, Error::InvalidEndpoint},
        {"endpoint length 65", [](Registry& r) { r.members[2].endpoint.length = 65; },
         Error::InvalidEndpoint},
        {"endpoint with a tab", [](Registry& r) { r.members[2].endpoint.bytes[0] = '\t'; },
         Error::InvalidEndpoint},
        {"same endpoint twice",
         [](Registry& r) { r.members[3].endpoint = r.members[1].endpoint; }, Error::DuplicateEndpoint},
        {"no voter",
         [](Registry& r) { for (size_t i = 0; i < 3; i++) set_role(r, i, NodeRole::Standby); },
         Error::InvalidVoterSet},
        {"witnesses only",
         [](Registry& r) { for (size_t i = 0; i < 3; i++) set_role(r, i, NodeRole::Witness); },
         Error::InvalidVoterSet},
        {"history result 0", [](Registry& r) { r.history[0].resulting_configuration_id = 0; },
         Error::InvalidOperationRing},
        {"history result above the registry",
         [](Registry& r) { r.history[1].resulting_configuration_id = 8; }, Error::InvalidOperationRing},
        {"history operations not increasing",
         [](Registry& r) { r.history[1].operation_id = r.history[0].operation_id; },
         Error::InvalidOperationRing},
        // Read from the head: index 31 is the oldest, so 100 then 50 is a fall.
        {"wrapped ring read from its head",
         [](Registry& r) {
             // Entry 0 moves to slot 31 and entry 1 to slot 0. With head 31 and count 2 the ring
             // is read as index 31 then index 0, and operation id 50 makes it fall from 100.
             r.history[31] = r.history[0];
             r.history[0] = r.history[1];
             r.history[0].operation_id = 50;
             r.history_head = 31;
         },
         Error::InvalidOperationRing},
    };
    // The untouched sample must pass; otherwise every row below could fail for the wrong reason.
    ASSERT_TRUE(validate_registry(sample_registry()).has_value());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from a fresh sample, so changes never accumulate.
        Registry r = sample_registry();
        row.change(r);
        auto st = validate_registry(r);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error(), row.expected) << error_name(st.error());
    }
}

TEST(ValidateRegistry, WrappedRingInOrderIsAccepted) {
    Registry r = sample_registry();
    // This is the same rearrangement as the ring row above, but the operation ids stay 100 then
    // 101, so wrapping past the end is accepted when the order holds.
    r.history[31] = r.history[0];
    r.history[0] = r.history[1];
    r.history_head = 31;
    EXPECT_TRUE(validate_registry(r).has_value());
}

TEST(ValidateRegistry, VoterCountLimit) {
    std::vector<RegistryMember> members;
    for (uint32_t i = 1; i <= 10; i++) {
        members.push_back(member(i, NodeRole::DataVoter, "h" + std::to_string(i) + ":1"));
    }
    // Ten data voters are refused; turning the tenth into a standby leaves nine, which is
    // accepted.
    EXPECT_EQ(registry_build(sample_database_id(), 1, members).error(), Error::InvalidVoterSet);
    members.back().role = NodeRole::Standby;
    auto nine = registry_build(sample_database_id(), 1, members);
    ASSERT_TRUE(nine.has_value());
    EXPECT_EQ(registry_voter_ids(*nine).size(), 9u);
}

TEST(RegistryBuild, SortsMembersAndSetsTheFence) {
    const RegistryMember given[] = {
        member(9, NodeRole::Gateway, "c:1"),
        member(4, NodeRole::Witness, "b:1"),
        member(2, NodeRole::DataVoter, "a:1"),
    };
    // Members given as 9, 4, 2 come back sorted; configuration 3 gets base 2, and the fence is the
    // largest id, 9.
    auto r = registry_build(sample_database_id(), 3, given);
    ASSERT_TRUE(r.has_value()) << error_name(r.error());
    EXPECT_EQ(r->configuration_id, 3u);
    EXPECT_EQ(r->base_configuration_id, 2u);
    EXPECT_EQ(r->history_count, 0u);
    EXPECT_EQ(r->highest_allocated_node_id, 9u);
    ASSERT_EQ(r->member_count, 3);
    EXPECT_EQ(r->members[0].node_id, 2u);
    EXPECT_EQ(r->members[1].node_id, 4u);
    EXPECT_EQ(r->members[2].node_id, 9u);
    // The gateway does not vote; the witness does.
    EXPECT_EQ(registry_voter_ids(*r), (std::vector<uint32_t>{2, 4}));
}

TEST(RegistryBuild, RefusedInputs) {
    const RegistryMember one[] = {member(1, NodeRole::DataVoter, "a:1")};
    const RegistryMember twins[] = {member(1, NodeRole::DataVoter, "a:1"),
                                    member(1, NodeRole::Standby, "b:1")};
    const RegistryMember same_endpoint[] = {member(1, NodeRole::DataVoter, "a:1"),
                                            member(2, NodeRole::Standby, "a:1")};
    // 37 copies of one member yield CorruptRegistry rather than DuplicateNodeId, so the member
    // count is checked before duplicates.
    std::vector<RegistryMember> many(37, member(1, NodeRole::DataVoter, "a:1"));
    // An all-zero database id, configuration 0, an empty list and too many members all share
    // CorruptRegistry here; duplicate ids and endpoints get their own codes.
    EXPECT_EQ(registry_build({}, 1, one).error(), Error::CorruptRegistry);
    EXPECT_EQ(registry_build(sample_database_id(), 0, one).error(), Error::CorruptRegistry);
    EXPECT_EQ(registry_build(sample_database_id(), 1, {}).error(), Error::CorruptRegistry);
    EXPECT_EQ(registry_build(sample_database_id(), 1, many).error(), Error::CorruptRegistry);
    EXPECT_EQ(registry_build(sample_database_id(), 1, twins).error(), Error::DuplicateNodeId);
    EXPECT_EQ(registry_build(sample_database_id(), 1, same_endpoint).error(),
              Error::DuplicateEndpoint);
}

TEST(ParseMemberEndpoint, FreshInputKeepsItsErrorNames) {
    // Node id 0, a missing colon and a 65-byte endpoint each keep a distinct error code.
    EXPECT_EQ(parse_member_endpoint(0, NodeRole::DataVoter, "a:1").error(), Error::InvalidNodeId);
    EXPECT_EQ(parse_member_endpoint(1, NodeRole::DataVoter, "a1").error(), Error::InvalidEndpoint);
    EXPECT_EQ(parse_member_endpoint(1, NodeRole::DataVoter, std::string(65, ':')).error(),
              Error::InvalidEndpoint);
    auto m = parse_member_endpoint(7, NodeRole::Witness, "w:9");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->node_id, 7u);
    EXPECT_EQ(m->role, NodeRole::Witness);
    EXPECT_EQ(m->endpoint.view(), "w:9");
}

}  // namespace
}  // namespace qv
