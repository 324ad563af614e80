// The registry side of a voter replacement: every check a new replacement
// must pass, the next registry every member derives, and the history ring.
#include <gtest/gtest.h>

#include "node/membership/voter_replacement_registry.h"

namespace qv {
namespace {

// Every registry built in these tests shares this database id.
constexpr DatabaseId kDatabase = {7, 1, 2, 3};

// This is the same shape as the node-level tests: data-voters 1 to 3 and witness 4 at 7001 to
// 7004, at configuration 5 unless given.
Registry four_members(uint64_t configuration_id = 5) {
    std::vector<RegistryMember> members;
    for (uint32_t id = 1; id <= 4; id++)
        members.push_back(*parse_member_endpoint(id, id == 4 ? NodeRole::Witness : NodeRole::DataVoter,
                                                 "127.0.0.1:700" + std::to_string(id)));
    return *registry_build(kDatabase, configuration_id, members);
}

// The expected configuration 5 matches four_members' default, and node 9 is above every allocated
// id.
ReplacementArgs args(uint64_t operation, uint32_t old_node = 2, std::string endpoint = "127.0.0.1:7010") {
    return ReplacementArgs{operation, 5, old_node, 9, std::move(endpoint)};
}

TEST(ReplacementRegistry, ChecksOfANewReplacement) {
    const Registry base = four_members();
    // One completed replacement (operation 10) in the history.
    const Registry done = *apply_replacement_to_registry(base, args(10));
    // The helper copies the arguments, lets the lambda edit the copy and returns it, so each case
    // changes one field.
    auto with = [](ReplacementArgs a, auto f) { f(a); return a; };
    struct Case {
        const char* name;
        Registry registry;
        ReplacementArgs request;
        Error expected;
    };
    // Operation 9 against a history whose newest is 10 is expired. Expected configuration 4 is
    // below base 5, so it is stale. Node 4 is the witness and node 8 is no member. New id 4 is
    // already allocated. The endpoints fail on host, port range, missing port or a space, or they
    // collide with node 3.
    const Case cases[] = {
        {"same id, other endpoint", done, with(args(10), [](auto& a) { a.endpoint = "127.0.0.1:7011"; }),
         Error::OperationConflict},
        {"id not above the newest", done, with(args(9), [](auto& a) { a.expected_configuration_id = 6; }),
         Error::OperationHistoryExpired},
        {"expected configuration gone", base, with(args(1), [](auto& a) { a.expected_configuration_id = 4; }),
         Error::StaleConfiguration},
        {"witness", base, args(1, 4), Error::UnknownVoter},
        {"not a member", base, args(1, 8), Error::UnknownVoter},
        {"new id allocated", base, with(args(1), [](auto& a) { a.new_node_id = 4; }), Error::NodeIdNotFresh},
        {"host name", base, args(1, 2, "localhost:7010"), Error::InvalidEndpoint},
        {"port 0", base, args(1, 2, "127.0.0.1:0"), Error::InvalidEndpoint},
        {"port above 16 bits", base, args(1, 2, "127.0.0.1:65536"), Error::InvalidEndpoint},
        {"no port", base, args(1, 2, "127.0.0.1"), Error::InvalidEndpoint},
        {"space", base, args(1, 2, "127.0.0.1: 7010"), Error::InvalidEndpoint},
        {"another member's endpoint", base, args(1, 2, "127.0.0.1:7003"), Error::EndpointInUse},
    };
    for (const Case& c : cases) {
        // Every case must be refused with exactly its error, and the case name is printed on
        // failure.
        auto r = find_replacement_in_history(c.registry, c.request);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name;
    }
    // Repeating operation 10 unchanged is found in the history, with configuration 6 (5 plus 1) as
    // its result.
    auto again = find_replacement_in_history(done, args(10));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->found);
    EXPECT_EQ(again->resulting_configuration_id, 6u);

    // Its own endpoint may be kept; an IPv6 literal is dialable as written.
    EXPECT_TRUE(find_replacement_in_history(base, args(1, 2, "127.0.0.1:7002")));
    EXPECT_TRUE(find_replacement_in_history(base, args(1, 2, "::1:7010")));
}

TEST(ReplacementRegistry, TwoVotersAreTooFew) {
    std::vector<RegistryMember> members = {*parse_member_endpoint(1, NodeRole::DataVoter, "127.0.0.1:7001"),
                                           *parse_member_endpoint(2, NodeRole::DataVoter, "127.0.0.1:7002"),
                                           *parse_member_endpoint(3, NodeRole::Standby, "127.0.0.1:7003")};
    Registry r = *registry_build(kDatabase, 5, members);
    // The standby does not count, so only two voters remain and any replacement is refused.
    EXPECT_EQ(count_registry_voters(r), 2);
    EXPECT_EQ(find_replacement_in_history(r, args(1)).error(), Error::TooFewVoters);
}

TEST(ReplacementRegistry, NextRegistryTakesTheNewNodeInTheOldOnesPlace) {
    const Registry base = four_members();
    // Replacing node 1 by node 9 at configuration 5 gives configuration 6 with base 5, and 9
    // becomes the highest allocated id.
    Registry next = *apply_replacement_to_registry(base, args(3, 1));
    EXPECT_EQ(next.configuration_id, 6u);
    EXPECT_EQ(next.base_configuration_id, 5u);
    EXPECT_EQ(next.highest_allocated_node_id, 9u);
    ASSERT_EQ(next.member_count, 4);
    // Sorted by id: the replacement (9) goes last, still a data-voter.
    EXPECT_EQ(next.members[0].node_id, 2u);
    EXPECT_EQ(next.members[3].node_id, 9u);
    EXPECT_EQ(next.members[3].role, NodeRole::DataVoter);
    EXPECT_EQ(next.members[3].endpoint.view(), "127.0.0.1:7010");
    ASSERT_EQ(next.history_count, 1u);
    const MembershipHistoryEntry& e = next.history_entry(0);
    EXPECT_EQ(e.operation_id, 3u);
    EXPECT_EQ(e.resulting_configuration_id, 6u);
    // The digest covers the endpoint: the same operation with port 7011 digests differently.
    EXPECT_EQ(e.digest, replacement_digest(args(3, 1)));
    EXPECT_NE(e.digest, replacement_digest(args(3, 1, "127.0.0.1:7011")));
    // Applying the same operation to the registry that already holds it is refused as a conflict,
    // not applied twice.
    EXPECT_EQ(apply_replacement_to_registry(next, args(3, 1)).error(), Error::OperationConflict);
}

TEST(ReplacementRegistry, FullHistoryDropsItsOldestEntry) {
    Registry r = four_members();
    uint32_t old_node = 2;
    // Each round replaces the node the previous round added, at the current configuration, with
    // the next fresh id and port 8000 plus the operation. That makes one round more than the
    // history holds.
    for (uint64_t op = 1; op <= kMembershipHistoryCapacity + 1; op++) {
        ReplacementArgs a{op, r.configuration_id, old_node, r.highest_allocated_node_id + 1,
                          "127.0.0.1:" + std::to_string(8000 + op)};
        auto next = apply_replacement_to_registry(r, a);
        ASSERT_TRUE(next) << op << " " << error_name(next.error());
        r = *next;
        old_node = a.new_node_id;
    }
    EXPECT_EQ(r.history_count, kMembershipHistoryCapacity);
    // The extra round pushed out operation 1, so the ring now runs from operation 2 to capacity
    // plus 1.
    EXPECT_EQ(r.history_entry(0).operation_id, 2u);
    EXPECT_EQ(r.history_entry(kMembershipHistoryCapacity - 1).operation_id, kMembershipHistoryCapacity + 1);
    // These are operation 1's own arguments: configuration 5, node 2, new id 5 and port 8001. Once
    // evicted, even an exact repeat is reported as expired.
    ReplacementArgs oldest{1, 5, 2, 5, "127.0.0.1:8001"};
    EXPECT_EQ(find_replacement_in_history(r, oldest).error(), Error::OperationHistoryExpired);
}

}  // namespace
}  // namespace qv
