// A new member restarted beside a witness, data voters 1 and 2 and witness
// 3, after node 4 replaced the data voter that did not lead. With the
// leader gone for good, node 4 and the witness make the only quorum, and
// the witness never campaigns: node 4 must. Caught up once, it is an
// ordinary voter after its restart; restarted with its join unfinished
// (JOIN still in place), it campaigns once it has heard no leader for long.
// With the leader still there, the unfinished joiner follows it, completes
// its join and unseats nobody.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "engine/store/registry_format.h"
#include "node/membership/voter_replacement.h"
#include "node/pump/node_pump.h"
#include "tests/node/membership/replacement_test_support.h"
#include "tests/node/support/cluster_harness.h"
#include "tests/platform/temp_dir.h"

namespace qv::test {
namespace {

struct JoinerState {
    bool leads = false;
    bool joining = true;
    bool holds_join = true;
    uint64_t applied = 0;
    std::optional<uint32_t> leader;
    Ballot own_ballot;  // zero until it campaigns
};

JoinerState joiner_state(ObservedNode& joiner) {
    JoinerState s;
    joiner.with([&](NodeRuntime& node) {
        const Engine& e = *node.engine;
        s.leads = paxos_is_leader(*e.core);
        s.joining = e.joining;
        s.holds_join = e.join.has_value();
        s.applied = e.applied.applied_slot;
        if (e.core->leader_known) s.leader = e.core->leader;
        s.own_ballot = e.core->ballot;
    });
    return s;
}

TEST(JoinRestart, ANewMemberBesideAWitnessLeadsOnceItsLeaderIsGone) {
    struct Case {
        const char* name;
        bool join_unfinished;
        bool leader_stays;
    };
    const Case cases[] = {
        {"caught up, then restarted; its leader gone", false, false},
        {"restarted with its join unfinished; its leader gone", true, false},
        {"restarted with its join unfinished; its leader still there", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClusterOptions options;
        options.voter_roles = {NodeRole::DataVoter, NodeRole::DataVoter, NodeRole::Witness};
        Cluster cluster(options);
        ASSERT_TRUE(cluster.start_all());
        const std::optional<uint32_t> leader = cluster.wait_settled();
        ASSERT_TRUE(leader == 1u || leader == 2u);
        ASSERT_TRUE(cluster.write("create table t(x)", 30'000));
        const uint32_t old_node = 3 - *leader;

        // Node 4 replaces the data voter that does not lead.
        const uint16_t port = unused_loopback_port();
        ReplacementArgs args{1, 0, old_node, 4, "127.0.0.1:" + std::to_string(port)};
        uint64_t first = 0;
        Status submitted = fail(Error::NotLeader);
        ASSERT_TRUE(wait_until([&] {
            cluster.with_node(*leader, [&](NodeRuntime& node) {
                first = node.engine->configuration_id;
                args.expected_configuration_id = node.engine->registry->configuration_id;
                submitted = submit_replacement(*node.engine, args);
                node_pump(node);
            });
            return !transient_refusal(submitted);
        }, 30'000));
        ASSERT_TRUE(submitted) << error_name(submitted.error());
        Digest digest{};
        DatabaseId database{};
        ASSERT_TRUE(wait_until([&] {
            bool moved = false;
            cluster.with_node(*leader, [&](NodeRuntime& node) {
                moved = node.engine->configuration_id == first + 1 && !node.engine->sealed();
                digest = compute_registry_digest(*node.engine->registry);
                database = node.engine->database_id;
            });
            return moved;
        }, 30'000));
        ASSERT_TRUE(cluster.stop(old_node));

        const TempDir dir;
        const std::filesystem::path join_file = std::filesystem::path(dir.path()) / "JOIN";
        write_join(dir.path(), database, first + 1, digest);
        const NodeSettings settings = joiner_settings(cluster.settings(*leader), 4, port, dir.path());
        auto joiner = std::make_unique<ObservedNode>(settings);
        ASSERT_TRUE(joiner->start()) << joiner->diagnostics();
        Result<AcknowledgedWrite> row = cluster.write("insert into t values (1)", 30'000);
        ASSERT_TRUE(row) << error_name(row.error());
        ASSERT_TRUE(wait_until([&] {
            const JoinerState s = joiner_state(*joiner);
            return !s.joining && !s.holds_join && s.applied >= row->slot && !std::filesystem::exists(join_file);
        }, 30'000))
            << "node 4 never completed its join\n" << joiner->diagnostics();
        joiner.reset();
        // What a restart before the join's end finds: JOIN in place beside
        // the state the member holds.
        if (c.join_unfinished) write_join(dir.path(), database, first + 1, digest);

        if (!c.leader_stays) {
            ASSERT_TRUE(cluster.stop(*leader));
        }
        joiner = std::make_unique<ObservedNode>(settings);
        ASSERT_TRUE(joiner->start()) << joiner->diagnostics();

        if (c.leader_stays) {
            // It follows the leader it finds, catches up and drops JOIN,
            // without ever campaigning: the leader still leads.
            EXPECT_TRUE(wait_until([&] {
                const JoinerState s = joiner_state(*joiner);
                return !s.joining && s.leader == leader && !std::filesystem::exists(join_file);
            }, 60'000))
                << "node 4 never completed its join beside its leader\n" << joiner->diagnostics();
            EXPECT_TRUE(joiner_state(*joiner).own_ballot.is_zero()) << "node 4 campaigned";
            EXPECT_TRUE(wait_until([&] { return cluster.view(*leader).leader; }))
                << "node 4 unseated node " << *leader << "\n" << joiner->diagnostics();
            continue;
        }

        // A generous deadline: only that it comes is checked, not how soon.
        EXPECT_TRUE(wait_until([&] {
            return joiner_state(*joiner).leads && cluster.view(3).known_leader == 4u;
        }, 60'000))
            << "no leader beside the witness\n" << joiner->diagnostics();
        if (::testing::Test::HasFailure()) continue;
        NodeRuntime* runtime = joiner->runtime();
        ASSERT_NE(runtime, nullptr);
        Result<uint64_t> written = write_through_runtime(*runtime, "insert into t values (2)", 30'000);
        EXPECT_TRUE(written) << error_name(written.error());
        // Leading, it has ended its join: a later restart finds no JOIN.
        EXPECT_TRUE(wait_until([&] {
            return !joiner_state(*joiner).joining && !std::filesystem::exists(join_file);
        }, 30'000));
    }
}

}  // namespace
}  // namespace qv::test
