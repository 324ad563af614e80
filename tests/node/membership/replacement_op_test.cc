// The op "replace-voter" on one node: who may ask, the answers the registry
// and the pending record give, the stop sign it proposes, and the pending
// record a start finds stale. The node is a group of one, so it leads and
// decides at once; the registry it checks against names three data-voters
// and a witness.
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "client/server/dispatch.h"
#include "engine/store/data_dir.h"
#include "engine/store/pending_operation.h"
#include "node/membership/pending_operation_resume.h"
#include "node/membership/voter_replacement_registry.h"
#include "node/pump/node_pump.h"
#include "tests/node/support/runtime_test_support.h"

namespace qv {
namespace {

class ReplaceVoterOp : public ::testing::Test {
protected:
    void SetUp() override {
        // The identity built below, "qavel-admin-ops", matches this entry. "qavel-admin-intruder"
        // in the first test has the same prefix but is missing from this list.
        config.settings.admin_allow_list = {"ops"};
        node = test::make_test_runtime(config);
        // A mutual-TLS server context must be present or every membership operation is refused.
        // The first test resets it to get privileged_unavailable.
        node->server_tls.emplace(SSL_CTX_new(TLS_server_method()), TlsContextRole::server_mutual);
        Engine& engine = *node->engine;
        std::vector<RegistryMember> members;
        for (uint32_t id = 1; id <= 4; id++)
            members.push_back(*parse_member_endpoint(id, id == 4 ? NodeRole::Witness : NodeRole::DataVoter,
                                                     "127.0.0.1:700" + std::to_string(id)));
        // The registry keeps the engine's own database and configuration ids, so request() can
        // copy expected_config from configuration_id and pass the staleness check.
        engine.registry = *registry_build(engine.database_id, engine.configuration_id, members);
        admin = client_identity_from_common_name("qavel-admin-ops");
    }
    void TearDown() override { test::release_test_runtime(std::move(node)); }

    // The new node is always 9. Only the operation id, the replaced node and the endpoint vary,
    // and expected_config tracks the node's current configuration.
    std::string request(uint64_t operation, uint32_t old_node, const std::string& endpoint) const {
        return R"({"op":"replace-voter","operation":)" + std::to_string(operation) + R"(,"expected_config":)" +
               std::to_string(node->engine->configuration_id) + R"(,"old_node":)" + std::to_string(old_node) +
               R"(,"new_node":9,"endpoint":")" + endpoint + "\"}";
    }
    // Dispatch must accept the text, even when it answers with an error. The JSON written into the
    // AnswerWriter is returned for exact or substring comparison.
    std::string ask(const std::string& text, const ClientIdentity& identity) {
        AnswerWriter writer;
        EXPECT_TRUE(dispatch_client_request(*node, text, identity, writer));
        return std::string(writer.text());
    }
    std::string ask(const std::string& text) { return ask(text, admin); }
    // The read itself must succeed. An empty optional means no pending record is on disk.
    std::optional<PendingOperation> pending() {
        return *read_pending_operation(node->engine->data_dir.fs(), node->engine->data_dir.root());
    }
    // A proposed stop sign moves the group to the configuration one above the current one.
    uint64_t next_config() const { return node->engine->configuration_id + 1; }

    NodeConfig config;
    std::unique_ptr<NodeRuntime> node;
    ClientIdentity admin;
};

// A certificate that is not an administrator's, an administrator not on the allow-list, a missing
// endpoint or operation, and a server without mutual TLS are each refused with their own message.
TEST_F(ReplaceVoterOp, OnlyAnAdministratorOnTheAllowListOverMutualTls) {
    const std::string valid = request(1, 2, "127.0.0.1:7010");
    EXPECT_EQ(ask(valid, client_identity_from_common_name("qavel-node-2")),
              R"({"ok":false,"error":"unauthorized","message":"membership operations require a qavel-admin certificate"})");
    EXPECT_EQ(ask(valid, client_identity_from_common_name("qavel-admin-intruder")),
              R"({"ok":false,"error":"unauthorized","message":"administrator is not in this server's allow-list"})");
    EXPECT_EQ(ask(R"({"op":"replace-voter","operation":1,"expected_config":1,"old_node":2,"new_node":9})"),
              R"({"ok":false,"error":"bad_request","message":"endpoint is required"})");
    EXPECT_EQ(ask(R"({"op":"replace-voter","expected_config":1,"old_node":2,"new_node":9})"),
              R"({"ok":false,"error":"bad_request","message":"operation is required"})");
    // Dropping the TLS context last lets the earlier checks run with mutual TLS in place.
    node->server_tls.reset();
    EXPECT_EQ(ask(valid),
              R"({"ok":false,"error":"privileged_unavailable","message":"membership operations require mutual TLS"})");
    // None of these refusals wrote a pending record.
    EXPECT_FALSE(pending());
}

// Each registry check and each argument check refuses without writing a pending record.
TEST_F(ReplaceVoterOp, RefusalsLeaveNothingBehind) {
    struct Case {
        std::string text;
        std::string code;
    };
    // Node 4 is the witness, so it is no voter. Port 7003 is node 3's. A host name and port 0 are
    // not dialable endpoints. Configuration 99 is not the current one. Node id 3 is already
    // allocated.
    const Case cases[] = {
        {request(1, 4, "127.0.0.1:7010"), "unknown_voter"},
        {request(1, 2, "127.0.0.1:7003"), "endpoint_in_use"},
        {request(1, 2, "node-b.example:7010"), "invalid_endpoint"},
        {request(1, 2, "127.0.0.1:0"), "invalid_endpoint"},
        {R"({"op":"replace-voter","operation":1,"expected_config":99,"old_node":2,"new_node":9,"endpoint":"127.0.0.1:7010"})",
         "stale_configuration"},
        {R"({"op":"replace-voter","operation":1,"expected_config":1,"old_node":2,"new_node":3,"endpoint":"127.0.0.1:7010"})",
         "node_id_not_fresh"},
    };
    for (const Case& c : cases) {
        const std::string answer = ask(c.text);
        // Only the error code is pinned. The request and the answer are printed on a mismatch.
        EXPECT_NE(answer.find("\"error\":\"" + c.code + "\""), std::string::npos) << c.text << " -> " << answer;
    }
    // Two voters are too few.
    Registry two = *node->engine->registry;
    // Registry members are sorted by id, so indexes 2 and 3 are nodes 3 and 4. Making both
    // standbys leaves voters 1 and 2 only.
    two.members[2].role = NodeRole::Standby;
    two.members[3].role = NodeRole::Standby;
    node->engine->registry = two;
    EXPECT_EQ(ask(request(1, 2, "127.0.0.1:7010")),
              R"({"ok":false,"error":"too_few_voters","message":"Replacing a voter would leave an unsupported voter set."})");
    node->engine->registry.reset();
    EXPECT_EQ(ask(request(1, 2, "127.0.0.1:7010")),
              R"({"ok":false,"error":"no_registry","message":"This node does not have decided registry membership."})");
    EXPECT_FALSE(pending());
}

// With the role forced to follower, the answer names no leader and nothing is recorded.
TEST_F(ReplaceVoterOp, FollowerNamesNoLeader) {
    node->engine->core->role = PaxosRole::follower;
    EXPECT_EQ(ask(request(1, 2, "127.0.0.1:7010")), R"({"ok":false,"error":"not_leader","leader":null})");
    EXPECT_FALSE(pending());
}

// In a group of one the proposal decides at once, so the stop sign and the Proposed record are
// both visible right after the first answer.
TEST_F(ReplaceVoterOp, ProposedThenRepeatedThenCompleteFromTheHistory) {
    const std::string text = request(5, 2, "127.0.0.1:7010");
    const std::string proposed =
        R"({"ok":true,"operation":5,"phase":"proposed","next_configuration_id":)" + std::to_string(next_config()) + "}";
    EXPECT_EQ(ask(text), proposed);
    const PaxosCore& core = *node->engine->core;
    ASSERT_TRUE(core.decided_stop_present);
    EXPECT_EQ(core.decided_stop.next_configuration_id, next_config());
    EXPECT_EQ(core.decided_stop.member_count, 4);  // 1, 3, 4 (witness) and 9
    ASSERT_TRUE(pending());
    EXPECT_EQ(pending()->phase, PendingPhase::Proposed);

    // Already proposed: answered from the pending record, nothing proposed again.
    const uint64_t next_slot = core.next_slot;
    EXPECT_EQ(ask(text), proposed);
    EXPECT_EQ(core.next_slot, next_slot);
    // The same operation id with another endpoint conflicts. A different id is refused while
    // operation 5 is pending.
    EXPECT_NE(ask(request(5, 2, "127.0.0.1:7011")).find("\"error\":\"operation_conflict\""), std::string::npos);
    EXPECT_NE(ask(request(6, 2, "127.0.0.1:7011")).find("\"error\":\"operation_pending\""), std::string::npos);

    // Once the registry holds it, the same request is complete and an older
    // or conflicting one is refused.
    ReplacementArgs args{5, node->engine->configuration_id, 2, 9, "127.0.0.1:7010"};
    // Installing the registry that this replacement yields puts operation 5 in the history, with
    // the configuration one above the current one.
    const Registry next = *apply_replacement_to_registry(*node->engine->registry, args);
    node->engine->registry = next;
    EXPECT_EQ(ask(text), R"({"ok":true,"operation":5,"phase":"complete","configuration_id":)" +
                             std::to_string(next.configuration_id) + "}");
    EXPECT_NE(ask(request(5, 2, "127.0.0.1:7011")).find("\"error\":\"operation_conflict\""), std::string::npos);
    // Operation 4 is below the newest id in the history, 5, so it is reported as expired rather
    // than checked.
    EXPECT_NE(ask(request(4, 3, "127.0.0.1:7012")).find("\"error\":\"operation_history_expired\""), std::string::npos);
}

// A Proposed record alone does not answer the request. With no decided stop sign present, the node
// proposes it again, and the answer is the same as on the first proposal.
TEST_F(ReplaceVoterOp, ProposedRecordWhoseStopSignWasLostIsProposedAgain) {
    ReplacementArgs args{5, node->engine->configuration_id, 2, 9, "127.0.0.1:7010"};
    ASSERT_TRUE(write_pending_operation(node->engine->data_dir.fs(), node->engine->data_dir.root(), args,
                                        PendingPhase::Proposed));
    ASSERT_FALSE(node->engine->core->decided_stop_present);
    EXPECT_EQ(ask(request(5, 2, "127.0.0.1:7010")),
              R"({"ok":true,"operation":5,"phase":"proposed","next_configuration_id":)" +
                  std::to_string(next_config()) + "}");
    EXPECT_TRUE(node->engine->core->decided_stop_present);
}

TEST_F(ReplaceVoterOp, StalePendingRecordIsDroppedAtStart) {
    Engine& engine = *node->engine;
    ReplacementArgs args{5, engine.configuration_id, 2, 9, "127.0.0.1:7010"};
    // The record is written for the current configuration, so the first pass must keep it.
    ASSERT_TRUE(write_pending_operation(engine.data_dir.fs(), engine.data_dir.root(), args, PendingPhase::Prepared));
    ASSERT_TRUE(drop_stale_pending_operation(engine));
    EXPECT_TRUE(pending()) << "a record for the current configuration stays";
    // Raising both ids puts the registry past the configuration the record was written for, so the
    // second pass deletes it.
    engine.registry->configuration_id++;
    engine.registry->base_configuration_id++;
    ASSERT_TRUE(drop_stale_pending_operation(engine));
    EXPECT_FALSE(pending());
    // A newer operation is no longer refused as pending.
    EXPECT_EQ(ask(request(6, 2, "127.0.0.1:7010")).find("operation_pending"), std::string::npos);
}

// A change that completes without its snapshot (here a transfer copies the
// image) leaves the newest barrier before its stop sign. A rebuild then
// replays the stop sign, and must not seal the member again in the
// configuration it already serves: nothing would ever unseal it.
TEST_F(ReplaceVoterOp, ARebuildAfterTheChangeReplaysItsStopSignWithoutSealing) {
    Engine& engine = *node->engine;
    // Table data gives the image something a rebuild must restore.
    EXPECT_NE(ask(R"j({"op":"exec","sql":"create table t(x)"})j").find("\"ok\":true"), std::string::npos);
    // With the transfer pin set, the change completes without taking its snapshot, so the newest
    // barrier stays before the stop sign.
    engine.transfer_pin_active = true;
    const uint64_t next = next_config();
    EXPECT_NE(ask(request(5, 2, "127.0.0.1:7010")).find("\"phase\":\"proposed\""), std::string::npos);
    ASSERT_TRUE(engine.core->decided_stop_present);
    const uint64_t stop_slot = engine.core->decided_stop_slot;
    {
        // The pump runs under the node mutex. Here it applies the decided stop sign and enters the
        // next configuration.
        std::lock_guard lock(node->mutex);
        node_pump(*node);
    }
    ASSERT_EQ(engine.configuration_id, next);
    ASSERT_FALSE(engine.sealed());
    // This assertion proves that a rebuild from the durable state will replay the stop sign's
    // slot.
    ASSERT_LT(engine.applied.durable_state_slot, stop_slot);
    engine.transfer_pin_active = false;

    std::lock_guard lock(node->mutex);
    // The rebuild replays from the durable state across the stop slot. The member must come out
    // unsealed in the configuration it already serves.
    engine.needs_rebuild = true;
    ASSERT_TRUE(rebuild_image(engine));
    EXPECT_FALSE(engine.sealed());
}

}  // namespace
}  // namespace qv
