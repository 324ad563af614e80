// Voter replacements on three nodes over loopback: the stop sign decided
// while another voter is down, the new member joining by registry fetch and
// state transfer, the stopped voter catching up across the configuration
// change, and the new member's vote counting afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "engine/store/database_id.h"
#include "engine/store/registry_format.h"
#include "engine/engine_pump.h"
#include "node/node_pump.h"
#include "node/voter_replacement.h"
#include "platform/clock.h"
#include "tests/node/cluster_harness.h"

namespace qv::test {
namespace {

std::string hex(const Digest& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) s += {digits[b >> 4], digits[b & 15]};
    return s;
}

// The node that replaces a voter, started outside the cluster with a JOIN
// for the configuration the replacement produced.
class Joiner {
public:
    Joiner(const NodeSettings& like, uint16_t port) {
        NodeSettings& s = node_.config.settings;
        const auto* stop_request = s.stop_request;
        auto* failure_len = s.failure_len_ptr;
        auto* failure = s.failure_ptr;
        s = like;
        s.stop_request = stop_request;
        s.failure_len_ptr = failure_len;
        s.failure_ptr = failure;
        s.node_id = 4;
        s.listen_port = port;
        s.data_dir = make_temp_dir();
        s.members.push_back(NodeMember{"127.0.0.1", 4, port, NodeRole::DataVoter});
        s.runtime_observer = [this](NodeRuntime* runtime) {
            std::lock_guard lock(mutex_);
            runtime_ = runtime;
        };
    }
    ~Joiner() {
        node_.stop();
        std::error_code ignored;
        std::filesystem::remove_all(node_.config.settings.data_dir, ignored);
    }
    void write_join(const DatabaseId& database, uint64_t configuration_id, const Digest& digest) {
        write_file(node_.config.settings.data_dir + "/JOIN",
                   "format=1\ndatabase_id=" + database_id_text(database) + "\nconfiguration_id=" +
                       std::to_string(configuration_id) + "\nregistry_digest=" + hex(digest) + "\n");
    }
    void start() { node_.start(); }
    bool with(const std::function<void(NodeRuntime&)>& f) {
        std::lock_guard lock(mutex_);
        if (runtime_ == nullptr) return false;
        std::lock_guard node_lock(runtime_->mutex);
        f(*runtime_);
        return true;
    }
    std::string diagnostics() { return node_.diagnostics(); }
    NodeRuntime* runtime() {
        std::lock_guard lock(mutex_);
        return runtime_;
    }

private:
    RunningNode node_;
    std::mutex mutex_;
    NodeRuntime* runtime_ = nullptr;
};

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

TEST(ReplacementCluster, ReplacedVoterLeavesAndTheNewOneJoinsAndVotes) {
    ClusterOptions options;
    options.voters = 3;
    Cluster cluster(options);
    ASSERT_TRUE(cluster.start_all());
    auto leader = cluster.wait_for_leader();
    ASSERT_TRUE(leader);
    auto created = cluster.write("create table t(x integer primary key)", 30'000);
    ASSERT_TRUE(created) << error_name(created.error());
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
        const bool transient = !submitted && (submitted.error() == Error::NotLeader ||
                                              submitted.error() == Error::LeaderNotReady ||
                                              submitted.error() == Error::LeaderCatchingUp ||
                                              submitted.error() == Error::WriteInFlight);
        return !transient;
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
    Joiner joiner(cluster.settings(*leader), port);
    joiner.write_join(database, first_config + 1, digest);
    joiner.start();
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
    auto write_on_leader = [&](const std::string& sql) {
        Result<uint64_t> written = fail(Error::NotLeader);
        const uint64_t deadline = platform::monotonic_ms() + 30'000;
        while (!written && written.error() == Error::NotLeader && platform::monotonic_ms() < deadline) {
            for (NodeRuntime* runtime : {leader_runtime, joiner.runtime()}) {
                if (runtime == nullptr || written) continue;
                written = write_through_runtime(*runtime, sql, 10'000);
            }
            if (!written) platform::sleep_ms(10);
        }
        return written;
    };
    Result<uint64_t> written = write_on_leader("insert into t values (3)");
    ASSERT_TRUE(written) << error_name(written.error());
    EXPECT_TRUE(wait_until([&] {
        uint64_t applied = 0;
        joiner.with([&](NodeRuntime& node) { applied = node.engine->applied.applied_slot; });
        return applied >= *written;
    }));

    EXPECT_TRUE(still_quiet()) << "the retired voter campaigned";

    // Every voter of the new configuration reports its anchors there, so the
    // leader trims again once they are past a checkpoint. Ten thousand slots
    // take a while: a soak.
    const char* soak = std::getenv("QV_SOAK");
    if (soak == nullptr || std::string(soak) != "1") return;
    ASSERT_TRUE(cluster.start(stopped));
    for (uint64_t left = 10'100; left > 0;) {
        const uint64_t batch = std::min<uint64_t>(left, 1000);
        uint64_t last = 0;
        // On whichever voter leads now: the restarted one may take over.
        ASSERT_TRUE(wait_until([&] {
            for (uint32_t id : {*leader, stopped})
                cluster.with_node(id, [&](NodeRuntime& node) {
                    Engine& e = *node.engine;
                    for (uint64_t i = 0; i < batch && paxos_is_leader(*e.core); i++) {
                        auto slot = paxos_propose(*e.core, make_noop_value(), *e.output);
                        if (!slot || !engine_pump(e)) break;
                        last = *slot;
                    }
                    node_pump(node);
                });
            return last != 0;
        }));
        ASSERT_TRUE(wait_until([&] {
            uint64_t applied = 0;
            joiner.with([&](NodeRuntime& node) { applied = node.engine->applied.applied_slot; });
            return applied >= last && cluster.view(stopped).applied_slot >= last &&
                   cluster.view(*leader).applied_slot >= last;
        }, 60'000));
        left -= batch;
    }
    ASSERT_TRUE(write_on_leader("insert into t values (4)"));
    EXPECT_TRUE(wait_until(
        [&] { return cluster.view(*leader).trim_slot > 0 || cluster.view(stopped).trim_slot > 0; }, 30'000))
        << "the leader never trimmed";
}

}  // namespace
}  // namespace qv::test
