// A voter replacement takes its turn at the write gate. Asked of a leader
// whose writers never pause (each commit hands the gate straight to the next
// writer, so a write is in flight nearly all the time), it waits behind the
// writes that came first and is accepted, rather than refused as busy (a
// write in progress, slots not yet applied). To ask at a known moment, a
// read on the leader keeps the holder's slot unapplied (its pages wait for
// the read), which leaves a write in flight and the other writers queued
// until the read ends. And on a node alone, what ends its wait decides the
// answer.
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/server/dispatch.h"
#include "engine/sql/read_query_engine.h"
#include "engine/store/pending_operation.h"
#include "engine/store/registry.h"
#include "node/pump/node_pump.h"
#include "node/runtime/client_waits.h"
#include "node/runtime/node_runtime.h"
#include "tests/client/client_test_support.h"
#include "tests/node/support/cluster_harness.h"
#include "tests/node/support/runtime_test_support.h"

namespace qv::test {
namespace {

constexpr int kWriters = 3;

std::string ask_node(NodeRuntime& node, const std::string& request) {
    static const ClientIdentity identity = client_identity_from_common_name("qavel-admin-ops");
    AnswerWriter answer;
    if (!dispatch_client_request(node, request, identity, answer)) return "no answer";
    return std::string(answer.text());
}

size_t queued(NodeRuntime& node) {
    size_t n = 0;
    for (GateWaiter* w = node.client_waits.gate.head; w != nullptr; w = w->next) n++;
    return n;
}

// Writers on the leader's client ops until the end. A refusal (the
// membership change under way) is asked again at once: they never pause.
struct Writers {
    std::atomic<bool> stop = false;
    std::atomic<uint64_t> written = 0;
    std::vector<std::thread> threads;

    explicit Writers(NodeRuntime& node) {
        for (int i = 0; i < kWriters; i++)
            threads.emplace_back([this, &node] {
                while (!stop.load())
                    if (answer_ok(ask_node(node, R"j({"op":"exec","sql":"insert into w values ('x')"})j"))) written++;
            });
    }
    void end() {
        stop = true;
        for (std::thread& t : threads) t.join();
        threads.clear();
    }
    ~Writers() { end(); }
};

// Every voter follows one leader, which leads: that leader, or none. (A
// voter that joined after the election follows its heartbeats without a
// promise of its own until the first accept.)
std::optional<uint32_t> one_leader(std::vector<std::unique_ptr<ObservedNode>>& voters) {
    std::optional<uint32_t> leader;
    bool agreed = true, leads = false;
    for (auto& voter : voters)
        voter->with([&](NodeRuntime& n) {
            const PaxosCore& core = *n.engine->core;
            if (!core.leader_known || (leader && *leader != core.leader)) agreed = false;
            leader = core.leader;
            leads = leads || (paxos_is_leader(core) && core.leader == n.settings.node_id);
        });
    return agreed && leads ? leader : std::nullopt;
}

TEST(WriteGateReplacement, AReplacementUnderWritersThatNeverPauseTakesItsTurn) {
    // The harness lays out a mutual-TLS cluster; the test runs its members
    // with an operator allowed.
    ClusterOptions options = client_cluster_options();
    options.transport = ClusterTransport::mutual_tls;
    const Cluster layout(options);
    std::vector<std::unique_ptr<ObservedNode>> voters;
    for (uint32_t id = 1; id <= layout.size(); id++) {
        NodeSettings s = layout.settings(id);
        s.admin_allow_list = {"ops"};
        voters.push_back(std::make_unique<ObservedNode>(s));
    }
    for (auto& voter : voters) ASSERT_TRUE(voter->start()) << voter->diagnostics();
    std::optional<uint32_t> leader;
    ASSERT_TRUE(wait_until([&] { return (leader = one_leader(voters)).has_value(); }, 120'000));
    ObservedNode& leading = *voters[*leader - 1];
    NodeRuntime* node = leading.runtime();
    ASSERT_NE(node, nullptr);
    std::string answer = ask_node(*node, R"j({"op":"exec","sql":"create table w(v text)"})j");
    ASSERT_TRUE(answer_ok(answer)) << answer;
    // A read leaves a connection in the pool for the test's own read below.
    answer = ask_node(*node, R"j({"op":"query","sql":"select count(*) from w"})j");
    ASSERT_TRUE(answer_ok(answer)) << answer;

    Writers writers(*node);
    ReadConnection read;
    LastSqlError read_error;
    auto end_read = [&] {
        leading.with([&](NodeRuntime& n) {
            read.release();
            node_pump(n);
        });
    };
    ASSERT_TRUE(wait_until([&] { return writers.written.load() >= kWriters; }));
    leading.with([&](NodeRuntime& n) {
        EXPECT_TRUE(begin_pooled_read(*n.engine, read, read_error)) << read_error.message();
    });
    // The holder's write is in flight, waiting for its slot, and every other
    // writer waits for the gate.
    const bool in_flight = wait_until([&] {
        bool held = false;
        leading.with([&](NodeRuntime& n) {
            held = n.engine->in_flight.active && n.client_waits.commit_waiter != nullptr &&
                   queued(n) == kWriters - 1;
        });
        return held;
    });
    if (!in_flight) end_read();
    ASSERT_TRUE(in_flight) << "no write stayed in flight";

    const uint32_t replaced = *leader == 1 ? 2 : 1;
    const std::string request = R"({"op":"replace-voter","operation":1,"expected_config":1,"old_node":)" +
                                std::to_string(replaced) + R"(,"new_node":)" + std::to_string(layout.size() + 1) +
                                R"(,"endpoint":"127.0.0.1:)" + std::to_string(unused_loopback_port()) + "\"}";
    auto replacement = std::async(std::launch::async, [&] { return ask_node(*node, request); });
    // Answered at once, or queued behind the writers.
    const bool waits = wait_until([&] {
        if (replacement.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
        bool behind = false;
        leading.with([&](NodeRuntime& n) { behind = queued(n) == kWriters; });
        return behind;
    });
    const bool answered_at_once = replacement.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    end_read();
    answer = replacement.get();
    writers.end();
    EXPECT_TRUE(waits);
    EXPECT_FALSE(answered_at_once) << answer;
    EXPECT_EQ(answer, R"({"ok":true,"operation":1,"phase":"proposed","next_configuration_id":2})");

    // The change it started completes on the members that stay.
    EXPECT_TRUE(wait_until(
        [&] {
            bool changed = false;
            leading.with([&](NodeRuntime& n) {
                changed = n.engine->registry && n.engine->registry->configuration_id == 2;
            });
            return changed;
        },
        60'000));
}

// The request queued behind a write that holds the gate, on a node alone
// (it leads and decides at once) whose registry names three data-voters and
// a witness; what ends the wait decides the answer, and a refusal leaves no
// pending record.
TEST(WriteGateReplacement, WhatEndsTheWaitDecidesTheAnswer) {
    const std::string busy =
        R"({"ok":false,"error":"replacement_busy","message":"A database write is still in progress."})";
    struct Case {
        const char* name;
        std::function<void(NodeRuntime&)> end_wait;
        std::string answer;
        bool pending;
    };
    const Case cases[] = {
        {"the write ahead ends", release_write_gate,
         R"({"ok":true,"operation":1,"phase":"proposed","next_configuration_id":2})", true},
        {"its time runs out", [](NodeRuntime& n) { n.tick += kClientWaitBudgetMs / n.settings.tick_ms + 1; }, busy,
         false},
        {"leadership lost",
         [](NodeRuntime& n) {
             n.engine->core->role = PaxosRole::follower;
             n.client_waits.leadership_losses++;
         },
         R"({"ok":false,"error":"not_leader","leader":null})", false},
        {"node stopping", [](NodeRuntime& n) { n.shutting_down.store(true); },
         R"({"ok":false,"error":"unavailable","message":"node unavailable"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeConfig config;
        config.settings.admin_allow_list = {"ops"};
        std::unique_ptr<NodeRuntime> node = make_test_runtime(config);
        node->server_tls.emplace(SSL_CTX_new(TLS_server_method()), TlsContextRole::server_mutual);
        Engine& engine = *node->engine;
        std::vector<RegistryMember> members;
        for (uint32_t id = 1; id <= 4; id++)
            members.push_back(*parse_member_endpoint(id, id == 4 ? NodeRole::Witness : NodeRole::DataVoter,
                                                     "127.0.0.1:700" + std::to_string(id)));
        engine.registry = *registry_build(engine.database_id, engine.configuration_id, members);
        node->client_waits.gate.held = true;
        const std::string request = R"({"op":"replace-voter","operation":1,"expected_config":)" +
                                    std::to_string(engine.configuration_id) +
                                    R"(,"old_node":2,"new_node":9,"endpoint":"127.0.0.1:7010"})";
        auto answer = std::async(std::launch::async, [&] { return ask_node(*node, request); });
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard lock(node->mutex);
            return queued(*node) == 1;
        }));
        {
            std::lock_guard lock(node->mutex);
            c.end_wait(*node);
            wake_all_waiters(*node);
        }
        EXPECT_EQ(answer.get(), c.answer);
        EXPECT_EQ(read_pending_operation(engine.data_dir.fs(), engine.data_dir.root())->has_value(), c.pending);
        test::release_test_runtime(std::move(node));
    }
}

}  // namespace
}  // namespace qv::test
