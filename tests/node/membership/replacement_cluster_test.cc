// Voter replacements on three nodes over loopback: the stop sign decided
// while another voter is down, the new member joining by registry fetch and
// state transfer, the stopped voter catching up across the configuration
// change, and the new member's vote counting afterwards; a change held back
// while a voter that stays trails far behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "engine/store/database_id.h"
#include "engine/store/registry_format.h"
#include "engine/engine_pump.h"
#include "node/pump/node_pump.h"
#include "node/runtime/trim_anchors.h"
#include "node/membership/voter_replacement.h"
#include "platform/clock.h"
#include "tests/node/membership/replacement_test_support.h"
#include "tests/node/support/cluster_harness.h"
#include "tests/platform/temp_dir.h"

namespace qv::test {
namespace {

struct MemberState {
    uint64_t configuration_id = 0;
    bool lists_old = true;
    bool lists_new = false;
    bool retired = false;
    uint64_t applied = 0;
};

MemberState member_state(NodeRuntime& node, uint32_t old_node) {
    MemberState m;
    const Engine& e = *node.engine;
    m.configuration_id = e.configuration_id;
    m.retired = node.retired;
    m.applied = e.applied.applied_slot;
    if (e.registry) {
        m.lists_old = m.lists_new = false;
        for (const RegistryMember& r : e.registry->member_list()) {
            m.lists_old = m.lists_old || r.node_id == old_node;
            m.lists_new = m.lists_new || r.node_id == 4;
        }
    }
    return m;
}

// Starts the cluster, waits for a leader and creates table t on every
// member; the leader, or none after a failure of its own.
std::optional<uint32_t> start_with_table(Cluster& cluster) {
    if (!cluster.start_all()) {
        ADD_FAILURE() << "the cluster did not start";
        return std::nullopt;
    }
    auto leader = cluster.wait_settled();
    if (!leader) {
        ADD_FAILURE() << "no leader";
        return std::nullopt;
    }
    auto created = cluster.write("create table t(x integer primary key)", 30'000);
    if (!created) {
        ADD_FAILURE() << error_name(created.error());
        return std::nullopt;
    }
    if (!cluster.wait_converged()) {
        ADD_FAILURE() << "the members did not converge";
        return std::nullopt;
    }
    return leader;
}

TEST(ReplacementCluster, ReplacedVoterLeavesAndTheNewOneJoinsAndVotes) {
    ClusterOptions options;
    options.voters = 3;
    Cluster cluster(options);
    auto leader = start_with_table(cluster);
    ASSERT_TRUE(leader);
    ASSERT_TRUE(cluster.write("insert into t values (1)"));
    ASSERT_TRUE(cluster.wait_converged());
    const uint32_t old_node = *leader == 1 ? 2 : 1;
    const uint32_t stopped = 6 - *leader - old_node;

    // One voter misses the stop sign; the leader and the old voter decide it.
    ASSERT_TRUE(cluster.stop(stopped));
    const uint16_t port = unused_loopback_port();
    ReplacementArgs args{1, 0, old_node, 4, "127.0.0.1:" + std::to_string(port)};
    Status submitted = fail(Error::NotLeader);
    uint64_t first_config = 0;
    ASSERT_TRUE(wait_until([&] {
        // Whichever of the two running voters leads, the replaced one too.
        for (uint32_t id : {*leader, old_node})
            cluster.with_node(id, [&](NodeRuntime& node) {
                if (!paxos_is_leader(*node.engine->core)) return;
                first_config = node.engine->configuration_id;
                args.expected_configuration_id = node.engine->registry ? node.engine->registry->configuration_id : 0;
                submitted = submit_replacement(*node.engine, args);
                node_pump(node);
            });
        // Slots the leader still applies, or a write of the harness's own.
        return !transient_refusal(submitted);
    }));
    ASSERT_TRUE(submitted) << error_name(submitted.error());

    MemberState on_leader;
    ASSERT_TRUE(wait_until([&] {
        cluster.with_node(*leader, [&](NodeRuntime& node) { on_leader = member_state(node, old_node); });
        return on_leader.configuration_id == first_config + 1;
    })) << cluster.diagnostics(*leader);
    EXPECT_FALSE(on_leader.lists_old);
    EXPECT_TRUE(on_leader.lists_new);
    ASSERT_TRUE(wait_until([&] {
        MemberState m;
        cluster.with_node(old_node, [&](NodeRuntime& node) { m = member_state(node, old_node); });
        return m.retired;
    })) << "the replaced voter leaves";
    // Retired, it never campaigns in the configuration it left: its own
    // ballot stays where it was through everything that follows.
    Ballot retired_ballot;
    cluster.with_node(old_node, [&](NodeRuntime& node) { retired_ballot = node.engine->core->ballot; });
    auto still_quiet = [&] {
        bool quiet = false;
        cluster.with_node(old_node, [&](NodeRuntime& node) {
            quiet = node.engine->core->ballot == retired_ballot && node.engine->core->role == PaxosRole::follower;
        });
        return quiet;
    };

    Digest digest{};
    DatabaseId database{};
    cluster.with_node(*leader, [&](NodeRuntime& node) {
        digest = compute_registry_digest(*node.engine->registry);
        database = node.engine->database_id;
    });
    const TempDir joiner_dir;
    write_join(joiner_dir.path(), database, first_config + 1, digest);
    ObservedNode joiner(joiner_settings(cluster.settings(*leader), 4, port, joiner_dir.path()));
    ASSERT_TRUE(joiner.start()) << joiner.diagnostics();
    ASSERT_TRUE(cluster.start(stopped));

    // The stopped voter learns the stop sign it missed; the new member
    // fetches the registry and an image.
    auto moved = [&](uint32_t id) {
        MemberState m;
        cluster.with_node(id, [&](NodeRuntime& node) { m = member_state(node, old_node); });
        return m.configuration_id == first_config + 1 && !m.lists_old && m.lists_new;
    };
    EXPECT_TRUE(wait_until([&] { return moved(stopped); }, 30'000)) << cluster.diagnostics(stopped);
    MemberState joined;
    EXPECT_TRUE(wait_until(
        [&] {
            joiner.with([&](NodeRuntime& node) { joined = member_state(node, old_node); });
            return joined.configuration_id == first_config + 1 && joined.lists_new && !joined.lists_old;
        },
        30'000))
        << joiner.diagnostics();

    // The new member announced the registry it installed.
    EXPECT_TRUE(wait_until([&] {
        ReplacementActivated seen;
        cluster.with_node(*leader, [&](NodeRuntime& node) { seen = node.replacement_activated; });
        return seen.present && seen.node_id == 4 && seen.configuration_id == first_config + 1;
    }));

    // With the stopped voter down again, a write needs the new member's vote.
    ASSERT_TRUE(cluster.write("insert into t values (2)", 30'000));
    ASSERT_TRUE(cluster.stop(stopped));
    // The harness finds leaders among the first three nodes only, and the
    // replaced one no longer counts: write through whichever member leads.
    NodeRuntime* leader_runtime = nullptr;
    ASSERT_TRUE(cluster.with_node(*leader, [&](NodeRuntime& node) { leader_runtime = &node; }));
    // The voters of the new configuration that run now.
    auto voters_now = [&] {
        std::vector<NodeRuntime*> running{leader_runtime};
        if (NodeRuntime* joined_runtime = joiner.runtime()) running.push_back(joined_runtime);
        cluster.with_node(stopped, [&](NodeRuntime& node) { running.push_back(&node); });
        return running;
    };
    auto write_on_leader = [&](const std::string& sql) {
        Result<uint64_t> written = fail(Error::NotLeader);
        const uint64_t deadline = platform::monotonic_ms() + 30'000;
        // Refusals that took no slot are retried, and so is a write whose
        // leader stepped down before learning its fate: the writes here
        // are idempotent, so one applied twice leaves the same row.
        auto retry = [&] {
            const Error e = written.error();
            return e == Error::NotLeader || e == Error::LeaderNotReady || e == Error::LeaderCatchingUp ||
                   e == Error::WriteInFlight || e == Error::Ambiguous || e == Error::LeadershipChanged;
        };
        while (!written && retry() && platform::monotonic_ms() < deadline) {
            for (NodeRuntime* runtime : voters_now()) {
                if (written || !retry()) continue;
                written = write_through_runtime(*runtime, sql, 10'000);
            }
            if (!written) platform::sleep_ms(10);
        }
        return written;
    };
    // Where each voter stands, for a failure message.
    auto positions = [&] {
        std::string text;
        for (NodeRuntime* runtime : voters_now()) {
            std::lock_guard lock(runtime->mutex);
            const Engine& e = *runtime->engine;
            text += "node " + std::to_string(e.node_id) + ": configuration " + std::to_string(e.configuration_id) +
                    " applied " + std::to_string(e.applied.applied_slot) + " decided " +
                    std::to_string(e.core->decided_slot) + " next " + std::to_string(e.core->next_slot) +
                    " trim " + std::to_string(e.trim.trim_slot) + " durable " +
                    std::to_string(e.applied.durable_state_slot) + " reported " +
                    std::to_string(runtime->last_reported_checkpoint) + (e.join ? " join" : "") +
                    (paxos_is_leader(*e.core) ? " leader" : "") + "; reports";
            for (const TrimAnchorReport& r : runtime->trim_reports)
                if (r.present)
                    text += " " + std::to_string(r.node_id) + "@" + std::to_string(r.configuration_id) + ":" +
                            std::to_string(r.checkpoint_slot);
            text += "\n";
        }
        return text;
    };
    Result<uint64_t> written = write_on_leader("insert or replace into t values (3)");
    ASSERT_TRUE(written) << error_name(written.error());
    EXPECT_TRUE(wait_until([&] {
        uint64_t applied = 0;
        joiner.with([&](NodeRuntime& node) { applied = node.engine->applied.applied_slot; });
        return applied >= *written;
    }));

    EXPECT_TRUE(still_quiet()) << "the retired voter campaigned";
    // Caught up, the new member completes its join: it checkpoints, drops
    // JOIN and reports trim anchors like every voter (holding JOIN, it would
    // stop trim for the whole cluster).
    EXPECT_TRUE(wait_until([&] {
        bool joined_fully = false;
        joiner.with([&](NodeRuntime& node) {
            const Engine& e = *node.engine;
            joined_fully = !e.join && !e.joining && e.applied.durable_state_slot > 0 && node.last_reported_checkpoint > 0;
        });
        return joined_fully;
    })) << "the new member kept its join descriptor";

    // Every voter of the new configuration reports its anchors there, so the
    // leader trims again once they are past a checkpoint. Ten thousand slots
    // take a while: a soak.
    const char* soak = std::getenv("QV_SOAK");
    if (soak == nullptr || std::string(soak) != "1") return;
    ASSERT_TRUE(cluster.start(stopped));
    auto highest_decided = [&] {
        uint64_t decided = 0;
        for (NodeRuntime* runtime : voters_now()) {
            std::lock_guard lock(runtime->mutex);
            decided = std::max(decided, runtime->engine->core->decided_slot);
        }
        return decided;
    };
    auto lowest_trim = [&] {
        uint64_t trim = UINT64_MAX;
        for (NodeRuntime* runtime : voters_now()) {
            std::lock_guard lock(runtime->mutex);
            trim = std::min(trim, runtime->engine->trim.trim_slot);
        }
        return trim;
    };
    uint64_t trim_before = 0;
    for (NodeRuntime* runtime : voters_now()) {
        std::lock_guard lock(runtime->mutex);
        trim_before = std::max(trim_before, runtime->engine->trim.trim_slot);
    }
    // No-ops through whichever voter leads (the restarted one or the new one
    // may take over), a few per hold of its node mutex as clients' writes
    // come: a leader that holds it for a thousand proposals, each with its
    // journal sync, sends no heartbeat for longer than an election timeout
    // and is deposed, and the tail only it accepted is never decided.
    const uint64_t target = highest_decided() + 10'100;
    const uint64_t soak_deadline = platform::monotonic_ms() + 300'000;
    while (highest_decided() < target && platform::monotonic_ms() < soak_deadline) {
        for (NodeRuntime* runtime : voters_now()) {
            std::lock_guard lock(runtime->mutex);
            Engine& e = *runtime->engine;
            for (int i = 0; i < 32 && paxos_is_leader(*e.core); i++) {
                auto slot = paxos_propose(*e.core, make_noop_value(), *e.output);
                if (!slot || !engine_pump(e)) break;
            }
            node_pump(*runtime);
        }
        platform::sleep_ms(1);
    }
    ASSERT_GE(highest_decided(), target) << positions();
    ASSERT_TRUE(wait_until(
        [&] {
            for (NodeRuntime* runtime : voters_now()) {
                std::lock_guard lock(runtime->mutex);
                if (runtime->engine->applied.applied_slot < target) return false;
            }
            return true;
        },
        60'000))
        << "slot " << target << " not applied everywhere:\n" << positions();
    written = write_on_leader("insert or replace into t values (4)");
    ASSERT_TRUE(written) << error_name(written.error()) << "\n" << positions();
    // Every voter adopts a trim past where it stood before the soak.
    EXPECT_TRUE(wait_until([&] { return lowest_trim() > trim_before; }, 30'000))
        << "trim did not resume past slot " << trim_before << "\n" << positions();
}

// A voter that stays but trails far behind would have to apply up to the
// stop sign before the next configuration could take a write, when the
// voters that stay caught up make no quorum of it without that one: the
// leader then puts no stop sign until it has caught up. With five voters the
// others make that quorum, and the change goes on at once.
TEST(ReplacementCluster, AChangeWaitsForAVoterThatStaysToCatchUpWhenItsQuorumNeedsIt) {
    struct Case {
        uint32_t voters;
        bool waits;
    };
    for (const Case c : {Case{3, true}, Case{5, false}}) {
        SCOPED_TRACE(std::to_string(c.voters) + " voters");
        ClusterOptions options;
        options.voters = c.voters;
        Cluster cluster(options);
        auto leader = start_with_table(cluster);
        ASSERT_TRUE(leader);
        const uint32_t old_node = *leader % c.voters + 1;
        const uint32_t slow = old_node % c.voters + 1;
        const uint32_t new_node = c.voters + 1;
        auto decided_on = [&](uint32_t id) {
            uint64_t decided = 0;
            cluster.with_node(id, [&](NodeRuntime& node) { decided = node.engine->core->decided_slot; });
            return decided;
        };
        ReplacementArgs args{1, 0, old_node, new_node, "127.0.0.1:" + std::to_string(unused_loopback_port())};
        Status submitted = ok();
        auto submit_in = [&](NodeRuntime& node) {
            args.expected_configuration_id = node.engine->registry->configuration_id;
            submitted = submit_replacement(*node.engine, args);
            node_pump(node);
        };
        auto submit = [&] { cluster.with_node(*leader, submit_in); };

        // The slow voter journals each accept late, and answers every one.
        cluster.with_node(slow, [](NodeRuntime& node) { node.engine->accept_delay_ms = 20; });
        const uint64_t deadline = platform::monotonic_ms() + 60'000;
        while (decided_on(slow) + 2 * kChangeCatchUpSlots > decided_on(*leader) &&
               platform::monotonic_ms() < deadline) {
            cluster.with_node(*leader, [&](NodeRuntime& node) {
                Engine& e = *node.engine;
                for (int i = 0; i < 16 && paxos_is_leader(*e.core); i++)
                    if (!paxos_propose(*e.core, make_noop_value(), *e.output) || !engine_pump(e)) break;
                node_pump(node);
            });
            platform::sleep_ms(1);
        }
        ASSERT_LT(platform::monotonic_ms(), deadline) << "voter " << slow << " never fell behind";
        const uint64_t behind = decided_on(*leader) - decided_on(slow);
        // Asked once the leader has heard from the slow voter how far behind
        // it is, and from every other voter that it caught up with the
        // burst, all in the hold that submits.
        bool asked = false;
        ASSERT_TRUE(wait_until([&] {
            cluster.with_node(*leader, [&](NodeRuntime& node) {
                const PaxosCore& core = *node.engine->core;
                for (uint32_t id = 1; id <= c.voters; id++) {
                    const VoterPace expected = id == slow ? VoterPace::behind : VoterPace::ready;
                    if (id != old_node && paxos_voter_pace(core, id) != expected) return;
                }
                submit_in(node);
                asked = true;
            });
            return asked;
        }, 30'000));
        if (c.waits) {
            ASSERT_FALSE(submitted) << "the stop sign went out with voter " << slow << " about " << behind
                                    << " slots behind";
            EXPECT_EQ(submitted.error(), Error::VoterCatchingUp) << error_name(submitted.error());
        } else {
            EXPECT_TRUE(submitted) << error_name(submitted.error());
        }

        cluster.with_node(slow, [](NodeRuntime& node) { node.engine->accept_delay_ms = 0; });
        if (!submitted) {
            ASSERT_TRUE(wait_until(
                [&] {
                    submit();
                    return !transient_refusal(submitted);
                },
                60'000));
            ASSERT_TRUE(submitted) << error_name(submitted.error());
        }
        // The change completes with the slow voter, and the new configuration
        // writes without the new member, which never starts.
        auto moved = [&](uint32_t id) {
            bool lists_old = true, lists_new = false;
            cluster.with_node(id, [&](NodeRuntime& node) {
                if (!node.engine->registry) return;
                lists_old = false;
                for (const RegistryMember& r : node.engine->registry->member_list()) {
                    lists_old = lists_old || r.node_id == old_node;
                    lists_new = lists_new || r.node_id == new_node;
                }
            });
            return lists_new && !lists_old;
        };
        ASSERT_TRUE(wait_until([&] { return moved(*leader) && moved(slow); }, 30'000))
            << cluster.diagnostics(slow);
        auto written = cluster.write("insert into t values (1)");
        EXPECT_TRUE(written) << error_name(written.error());
    }
}

}  // namespace
}  // namespace qv::test
