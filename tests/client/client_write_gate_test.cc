// The write gate on a three-node cluster: concurrent writers are served
// first in, first out, and a writer that waits out its budget in the queue
// is answered "queued":true and never applied.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/server/request_loop.h"
#include "tests/client/client_test_support.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

size_t queued_writers(NodeRuntime& node) {
    size_t n = 0;
    for (GateWaiter* w = node.client_waits.gate.head; w != nullptr; w = w->next) n++;
    return n;
}

struct GateCluster {
    GateCluster() : cluster([] {
        ClusterOptions o;
        o.client_server = serve_client_connection;
        return o;
    }()) {}

    // Every member has promised the leader's ballot. One that had not heard
    // the leader yet when its election timeout ran out campaigned: its
    // higher promise, met by the leader's next accept, makes the leader run
    // its election again, and the write then in flight is answered
    // "ambiguous".
    bool all_follow(uint32_t leader) {
        std::optional<Ballot> ballot;
        cluster.with_node(leader, [&](NodeRuntime& node) {
            if (paxos_is_leader(*node.engine->core)) ballot = node.engine->core->ballot;
        });
        if (!ballot) return false;
        for (uint32_t id = 1; id <= cluster.size(); id++) {
            bool follows = false;
            cluster.with_node(id, [&](NodeRuntime& node) { follows = node.engine->core->promised == *ballot; });
            if (!follows) return false;
        }
        return true;
    }

    // The leader, with the table written, every member following it, and
    // its followers' accepts delayed so that every write holds the gate for
    // a while.
    uint32_t prepare(uint64_t delay_ms) {
        EXPECT_TRUE(cluster.start_all());
        // The first write also creates the meta tables; a leader that moves
        // meanwhile is followed. Sanitizer builds are slow, hence the margin.
        std::optional<uint32_t> leader;
        bool created = false;
        std::string last;
        EXPECT_TRUE(wait_until(
            [&] {
                leader = cluster.wait_for_leader();
                if (!leader) return false;
                if (!created) {
                    auto c = ProtocolClient::dial(cluster.settings(*leader));
                    if (!c) return false;
                    auto a = c->request(R"j({"op":"exec","sql":"create table if not exists w(v text)"})j");
                    last = a ? *a : std::string(error_name(a.error()));
                    created = a && answer_ok(*a);
                }
                return created && all_follow(*leader);
            },
            120'000))
            << last;
        if (!leader) return 0;
        for (uint32_t id = 1; id <= cluster.size(); id++) {
            if (id == *leader) continue;
            auto f = ProtocolClient::dial(cluster.settings(id));
            EXPECT_TRUE(f && answer_ok(*f->request(R"({"op":"test-vote-delay","delay_ms":)" +
                                                   std::to_string(delay_ms) + "}")));
        }
        return *leader;
    }

    std::future<std::string> write(uint32_t node, const std::string& value) {
        const NodeSettings settings = cluster.settings(node);
        return std::async(std::launch::async, [settings, value] {
            auto c = ProtocolClient::dial(settings);
            if (!c) return std::string("dial failed");
            auto a = c->request(R"j({"op":"exec","sql":"insert into w values (')j" + value + R"j(')"})j");
            return a ? *a : std::string("no answer");
        });
    }

    bool wait_gate(uint32_t leader, bool held, size_t queued) {
        return wait_until([&] {
            bool reached = false;
            cluster.with_node(leader, [&](NodeRuntime& node) {
                // A checkpoint folding on the image worker holds the gate
                // too; the writers queue behind it in any order they race.
                reached = node.client_waits.gate.held == held && queued_writers(node) == queued &&
                          !node.engine->image_busy;
            });
            return reached;
        });
    }

    Cluster cluster;
};

TEST(ClientWriteGate, ConcurrentWritersAreServedInArrivalOrder) {
    GateCluster g;
    const uint32_t leader = g.prepare(300);
    auto a = g.write(leader, "a");
    ASSERT_TRUE(g.wait_gate(leader, true, 0));
    auto b = g.write(leader, "b");
    ASSERT_TRUE(g.wait_gate(leader, true, 1));
    auto c = g.write(leader, "c");
    ASSERT_TRUE(g.wait_gate(leader, true, 2));
    const std::string answers[] = {a.get(), b.get(), c.get()};
    uint64_t previous = 0;
    for (const std::string& answer : answers) {
        ASSERT_TRUE(answer_ok(answer)) << answer;
        const uint64_t slot = answer_number(answer, "slot").value_or(0);
        EXPECT_GT(slot, previous) << answer;
        previous = slot;
    }
    EXPECT_EQ(g.cluster.query(leader, "select group_concat(v, '') from (select v from w order by rowid)"),
              std::vector<std::string>{"abc"});
}

// A leader whose followers hold back their accepts, then go, steps down
// while one write waits for its slot and others queue behind it: none of
// them waits out its budget ("timeout"); the queued ones never ran
// ("retry", or the not-leader answer when they reach the gate after the
// step-down) and are never applied.
TEST(ClientWriteGate, ALeaderThatStepsDownAnswersItsWritersAtOnce) {
    GateCluster g;
    const uint32_t leader = g.prepare(12'000);
    auto first = g.write(leader, "first");
    auto second = g.write(leader, "second");
    auto third = g.write(leader, "third");
    for (uint32_t id = 1; id <= g.cluster.size(); id++) {
        if (id == leader) continue;
        ASSERT_TRUE(g.cluster.stop(id));
    }
    // "retry" says why: the leadership changed, or a value proposed while
    // the first write ran (the pump's trim) was still undecided when the
    // leader stepped down.
    const std::string ambiguous =
        R"({"ok":false,"error":"ambiguous","message":"write fate unknown; retry idempotently"})";
    auto never_waited_out = [&](const std::string& answer, bool may_have_run) {
        return answer.starts_with(R"({"ok":false,"error":"retry")") ||
               answer.starts_with(R"({"ok":false,"error":"not_leader")") || (may_have_run && answer == ambiguous);
    };
    const std::string a1 = first.get(), a2 = second.get(), a3 = third.get();
    // Whichever reached the gate first may have proposed its write.
    EXPECT_TRUE(never_waited_out(a1, true)) << a1;
    EXPECT_TRUE(never_waited_out(a2, true)) << a2;
    EXPECT_TRUE(never_waited_out(a3, true)) << a3;
    EXPECT_TRUE(g.wait_gate(leader, false, 0));
    int ambiguous_count = (a1 == ambiguous) + (a2 == ambiguous) + (a3 == ambiguous);
    EXPECT_LE(ambiguous_count, 1);
    for (const auto& [value, answer] : {std::pair{"first", a1}, {"second", a2}, {"third", a3}}) {
        if (answer == ambiguous) continue;
        EXPECT_EQ(g.cluster.query(leader, std::string("select count(*) from w where v = '") + value + "'"),
                  std::vector<std::string>{"0"})
            << value;
    }
}

}  // namespace
}  // namespace qv::test
