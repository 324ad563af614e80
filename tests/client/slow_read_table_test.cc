// A client's read is bounded in VM steps, not in time: the two reads below
// run for seconds. While they run on a member, each step that needs the
// reads idle must hold new reads back and come back later instead of
// waiting under the node mutex or with the write gate held. In every case
// the member answers status within a second, a leader keeps its
// leadership, a writer keeps writing, and the reads end with their answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/server/request_loop.h"
#include "engine/sql/read_query_engine.h"
#include "engine/store/replacement_command_format.h"
#include "node/membership/voter_replacement.h"
#include "node/pump/node_pump.h"
#include "node/transfer/transfer_sender.h"
#include "platform/clock.h"
#include "tests/client/client_test_support.h"
#include "tests/node/support/cluster_harness.h"
#include "util/le.h"

namespace qv::test {
namespace {

// The bound no member answering between its ticks comes near, even on a
// crowded machine, and that a member waiting for the reads always passes:
// each read runs for 3 s or more.
constexpr uint64_t kAnswerBoundMs = 1'000;
// A writer beside the reads: its longest gap between acknowledged writes.
constexpr uint64_t kWriteGapBoundMs = 2'000;

// 2,500 blobs of 1 MB, and 300 rows each formatting a number into a 1 MB
// text: each runs for seconds well inside the default step budget.
struct LongRead {
    const char* sql;
    const char* answer;
};
constexpr LongRead kReads[] = {
    {"with recursive r(i) as (select 1 union all select i + 1 from r where i < 2500) "
     "select sum(length(randomblob(1000000))) from r",
     R"("rows":[["2500000000"]])"},
    {"with recursive r(i) as (select 1 union all select i + 1 from r where i < 300) "
     "select sum(length(printf('%,*d', 1000000, i))) from r",
     R"("rows":[["300000000"]])"},
};

// The read replica is node 4.
enum class Member : uint8_t { leader, follower, replica };

struct Case {
    const char* name;
    Member member;
    bool writer;  // a steady writer through the leader while the reads run
    // The case makes a new configuration, which elects a leader of its own
    // as the change completes: the old leader keeps leading until then, and
    // some member leads the new one afterwards.
    bool new_configuration;
    // Random-blob reads beside the two, each opening its own connection.
    int more_blob_reads;
    // What the case sets off once the reads run on `member` (the leader is
    // `leader`); it may block on the member, and says what went wrong.
    std::function<std::string(Cluster& cluster, uint32_t member, uint32_t leader)> trigger;
};

// The member's ballot while it leads; none while it does not.
std::optional<Ballot> leading_ballot(Cluster& cluster, uint32_t id) {
    std::optional<Ballot> ballot;
    cluster.with_node(id, [&](NodeRuntime& node) {
        if (paxos_is_leader(*node.engine->core)) ballot = node.engine->core->ballot;
    });
    return ballot;
}

// A member leads a configuration after `configuration`.
bool leader_after(Cluster& cluster, uint64_t configuration) {
    for (uint32_t id = 1; id <= 3; id++) {
        bool leads = false;
        cluster.with_node(id, [&](NodeRuntime& node) {
            leads = paxos_is_leader(*node.engine->core) && node.engine->configuration_id > configuration;
        });
        if (leads) return true;
    }
    return false;
}

size_t reads_running(Cluster& cluster, uint32_t id) {
    size_t leased = 0;
    cluster.with_node(id, [&](NodeRuntime& node) { leased = node.engine->sql.read_pool.leased(); });
    return leased;
}

// Two connections kept on the member, as on one that has served reads, so
// that the two reads run together from their first row.
void keep_two_connections(Cluster& cluster, uint32_t id) {
    cluster.with_node(id, [](NodeRuntime& node) {
        LastSqlError error;
        ReadConnection first;
        ReadConnection second;
        EXPECT_TRUE(begin_pooled_read(*node.engine, first, error));
        EXPECT_TRUE(begin_pooled_read(*node.engine, second, error));
    });
}

// Acknowledged writes through the leader, one connection, until stopped.
struct Writer {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<uint64_t> acks;  // monotonic ms of each acknowledgement
    std::string failure;
    std::thread thread;

    void start(const NodeSettings& leader) {
        thread = std::thread([this, leader] {
            auto client = ProtocolClient::dial(leader);
            for (uint64_t i = 0; client && !stop.load(); i++) {
                auto answer = client->request(exec_request("insert into w(v) values (" + std::to_string(i) + ")"));
                std::lock_guard lock(mutex);
                if (!answer || !answer_ok(*answer)) {
                    failure = answer_text(answer);
                    return;
                }
                acks.push_back(platform::monotonic_ms());
            }
            if (!client) failure = "dial failed";
        });
    }
    // The longest time without an acknowledgement within [from, to].
    uint64_t longest_gap(uint64_t from, uint64_t to) {
        stop = true;
        thread.join();
        uint64_t last = from, gap = 0;
        for (uint64_t t : acks) {
            if (t < from) continue;
            if (t > to) {
                gap = std::max(gap, t - last);
                return gap;
            }
            gap = std::max(gap, t - last);
            last = t;
        }
        return std::max(gap, to - last);
    }
};

std::string expect_ok(const Result<std::string>& answer) {
    if (answer && answer_ok(*answer)) return {};
    return answer_text(answer);
}

// The case's checks, on a member of a running cluster.
void run_case(Cluster& cluster, const Case& c) {
    const std::optional<uint32_t> leader = cluster.wait_for_leader(30'000);
    ASSERT_TRUE(leader);
    const uint32_t member = c.member == Member::leader     ? *leader
                            : c.member == Member::follower ? *leader % 3 + 1
                                                           : 4;
    uint64_t configuration = 0;
    cluster.with_node(*leader, [&](NodeRuntime& node) { configuration = node.engine->configuration_id; });
    // The ballot every voter of the configuration has promised: one that
    // still holds its own candidacy from the start (its links came up late)
    // makes the leader take a higher ballot as they meet, which is no lost
    // leadership.
    std::optional<Ballot> ballot;
    ASSERT_TRUE(wait_until([&] {
        ballot = leading_ballot(cluster, *leader);
        bool promised = ballot.has_value();
        for (uint32_t id = 1; id <= 3 && promised; id++)
            cluster.with_node(id, [&](NodeRuntime& node) {
                const Engine& e = *node.engine;
                if (e.capabilities.votes && e.configuration_id == configuration)
                    promised = e.core->promised == *ballot;
            });
        return promised;
    }, 30'000)) << "the voters never all promised node " << *leader << "'s ballot";
    const NodeSettings on = cluster.settings(member);
    auto monitor = ProtocolClient::dial(on);
    ASSERT_TRUE(monitor);

    // A checkpoint falling due by its interval while the reads start would
    // hold the second one back until the first ended: each case starts from
    // a fresh one.
    ASSERT_TRUE(wait_until([&] {
        Result<std::string> anchored = ask(on, R"({"op":"anchor"})");
        return anchored && answer_ok(*anchored);
    }, 30'000)) << "no anchor on node " << member;
    keep_two_connections(cluster, member);

    // One after the other, on the kept connections. The two must run
    // together; a further blob read's open may wait for the first blob read
    // to end, as on any SQLite process (its random source is one lock,
    // which a busy two-core machine may never hand over between blobs), so
    // it only has to answer.
    std::vector<const LongRead*> asked;
    for (const LongRead& read : kReads) asked.push_back(&read);
    asked.insert(asked.end(), size_t(c.more_blob_reads), &kReads[0]);
    std::vector<std::future<Result<std::string>>> reads;
    bool running = true;
    for (const LongRead* read : asked) {
        reads.push_back(std::async(std::launch::async, [&on, read] {
            return ask(on, std::string(R"j({"op":"query","level":"any","sql":")j") + read->sql + "\"}");
        }));
        if (reads.size() <= std::size(kReads))
            running = running && wait_until([&] { return reads_running(cluster, member) == reads.size(); }, 30'000);
    }
    const uint64_t from = platform::monotonic_ms();
    Writer writer;
    if (c.writer) writer.start(cluster.settings(*leader));
    std::future<std::string> triggered =
        std::async(std::launch::async, [&] { return c.trigger(cluster, member, *leader); });

    // Status on the member, again and again, while the reads run.
    uint64_t slowest_status = 0;
    std::string status_failure;
    auto reads_done = [&] {
        return std::all_of(reads.begin(), reads.end(), [](auto& r) {
            return r.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    };
    while (!reads_done()) {
        const uint64_t asked = platform::monotonic_ms();
        auto answer = monitor->request(R"({"op":"status"})", 60'000);
        slowest_status = std::max(slowest_status, platform::monotonic_ms() - asked);
        if (!answer || !answer_ok(*answer)) {
            status_failure = answer_text(answer);
            break;
        }
    }
    const uint64_t to = platform::monotonic_ms();
    const std::string trigger_failure = triggered.get();
    const uint64_t gap = c.writer ? writer.longest_gap(from, to) : 0;

    std::printf("%s on node %u: the reads ran %llu ms, slowest status %llu ms, the writer's longest gap %llu ms\n",
                c.name, member, static_cast<unsigned long long>(to - from),
                static_cast<unsigned long long>(slowest_status), static_cast<unsigned long long>(gap));
    EXPECT_TRUE(running) << "the reads never ran together";
    EXPECT_EQ(status_failure, "");
    EXPECT_LE(slowest_status, kAnswerBoundMs) << "status on node " << member << " while the reads ran " << to - from
                                              << " ms";
    if (c.new_configuration)
        EXPECT_TRUE(wait_until([&] { return leader_after(cluster, configuration); }, 30'000))
            << "no leader of the configuration after " << configuration;
    else
        EXPECT_EQ(leading_ballot(cluster, *leader), ballot) << "node " << *leader << " lost its leadership";
    for (size_t i = 0; i < reads.size(); i++) {
        const std::string answer = answer_text(reads[i].get());
        EXPECT_NE(answer.find(asked[i]->answer), std::string::npos) << asked[i]->sql << ": " << answer;
    }
    EXPECT_EQ(trigger_failure, "");
    if (c.writer) {
        EXPECT_EQ(writer.failure, "");
        EXPECT_LE(gap, kWriteGapBoundMs) << "the writer's longest gap while the reads ran " << to - from << " ms";
    }
}

std::string nothing(Cluster&, uint32_t, uint32_t) { return {}; }

// One write through the leader, which the followers apply.
std::string write_to_apply(Cluster& cluster, uint32_t, uint32_t leader) {
    return expect_ok(ask(cluster.settings(leader), exec_request("insert into w(v) values (-1)")));
}

// A write of more pages than a payload may hold fails after its commit,
// and the leader rebuilds its image at once.
std::string write_failing_after_commit(Cluster& cluster, uint32_t member, uint32_t) {
    Result<std::string> answer = ask(cluster.settings(member), exec_request("insert into w(v) values (zeroblob(70000000))"));
    if (answer && !answer_ok(*answer)) return {};
    return "the oversized write: " + answer_text(answer);
}

// The checkpoint falls due by its interval under the writer.
std::string checkpoint_due_now(Cluster& cluster, uint32_t member, uint32_t) {
    if (!cluster.with_node(member, [](NodeRuntime& node) { node.engine->anchor_time_ns = 1; })) return "not running";
    return {};
}

// A write first, so that the image has something to fold.
std::string anchor(Cluster& cluster, uint32_t member, uint32_t leader) {
    if (std::string failed = write_to_apply(cluster, member, leader); !failed.empty()) return failed;
    // Answered, or refused for now; never an error of its own.
    Result<std::string> answer = ask(cluster.settings(member), R"({"op":"anchor"})");
    if (answer && (answer_ok(*answer) || answer->find(R"("error":"retry")") != std::string::npos)) return {};
    return "anchor: " + answer_text(answer);
}

// A read with a freshness bound waits behind an anchor on a follower,
// which is then cut off while the leader writes on: once the member is past
// the bound, the read must answer "stale", not serve its old image. Its
// campaigns are held meanwhile, so that it comes back without a ballot of
// its own to unseat the leader.
std::string freshness_behind_anchor(Cluster& cluster, uint32_t member, uint32_t leader) {
    // No write first: its apply would wait for the reads, and the member
    // would be stale before the bounded read came.
    const NodeSettings on = cluster.settings(member);
    // Whether the anchor holds new reads back, and how many requests wait.
    auto anchor_holds = [&](uint32_t waiting) {
        bool holds = false;
        cluster.with_node(member, [&](NodeRuntime& node) {
            holds = node.engine->sql.read_pool.holding(ReadHold::anchor) &&
                    node.client_waits.applied_waiters >= waiting;
        });
        return holds;
    };
    std::future<Result<std::string>> anchored =
        std::async(std::launch::async, [on] { return ask(on, R"({"op":"anchor"})"); });
    if (!wait_until([&] { return anchor_holds(1); }, 30'000)) return "the anchor held no reads back";
    // The anchor waits for the running reads, the bounded read behind it. A
    // member already past the bound when the read arrives refuses it at
    // once, rightly: that read is sent again.
    auto send_bounded = [on] {
        return std::async(std::launch::async, [on] {
            return ask(on, R"({"op":"query","level":"any","freshness_ms":1000,"sql":"select count(*) from w"})");
        });
    };
    std::future<Result<std::string>> bounded = send_bounded();
    auto answered = [&] { return bounded.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    int refused_on_arrival = 0;
    for (;;) {
        if (!wait_until([&] { return anchor_holds(2) || answered(); }, 30'000))
            return "the bounded read never waited nor was answered";
        if (anchor_holds(2)) break;
        const std::string early = answer_text(bounded.get());
        if (answer_string(early, "error") != "stale" || !anchor_holds(1))
            return "the bounded read was answered before it waited (" + std::to_string(refused_on_arrival) +
                   " refused as stale before): " + early;
        refused_on_arrival++;
        bounded = send_bounded();
    }

    cluster.hold_campaigns({member});
    cluster.isolate(member);
    std::string failure;
    for (int i = 0; i < 5 && failure.empty(); i++)
        failure = expect_ok(ask(cluster.settings(leader), exec_request("insert into w(v) values (-2)")));
    // Past the bound by the member's own ticks, with the hold still on:
    // the check the read passed on arrival no longer holds.
    bool stale = false;
    wait_until([&] {
        cluster.with_node(member, [&](NodeRuntime& node) {
            const uint64_t bound_ticks = 1'000 / node.settings.tick_ms + 1;
            stale = !node.leader_contact_tick || node.tick >= *node.leader_contact_tick + bound_ticks;
        });
        return stale;
    }, 30'000);
    const bool held_past_bound = stale && anchor_holds(1);
    const std::string answer = answer_text(bounded.get());

    cluster.heal();
    if (!cluster.wait_converged(30'000)) failure = "the follower did not catch up after the cut";
    cluster.release_campaigns();
    const Result<std::string> anchor_answer = anchored.get();
    if (!anchor_answer || (!answer_ok(*anchor_answer) && answer_string(*anchor_answer, "error") != "retry"))
        return "anchor: " + answer_text(anchor_answer);
    if (!failure.empty()) return failure;
    if (!held_past_bound) return "the hold ended before the follower was past the bound";
    if (answer_string(answer, "error") != "stale") return "the bounded read past its bound: " + answer;
    return {};
}

// A request for the image from the read replica, which never started and
// has nothing applied: the member pins its image, then finds the replica
// gone and ends the stream.
std::string transfer_pin(Cluster& cluster, uint32_t member, uint32_t leader) {
    if (std::string failed = write_to_apply(cluster, member, leader); !failed.empty()) return failed;
    NodeRuntime* runtime = nullptr;
    uint64_t configuration = 0;
    cluster.with_node(member, [&](NodeRuntime& node) {
        runtime = &node;
        configuration = node.engine->configuration_id;
    });
    if (runtime == nullptr) return "not running";
    if (configuration < 2) return "no membership change: a requester with nothing applied is sent no image";
    uint8_t request[8];
    put_u64(request, 0);
    if (serve_transfer_request(*runtime, 4, request) != FrameOutcome::handled) return "the request was not handled";
    return {};
}

// The follower the reads are not on gives way to node 5, which never
// starts: the leader completes the change with the remaining voter.
std::string membership_change(Cluster& cluster, uint32_t member, uint32_t leader) {
    if (std::string failed = write_to_apply(cluster, member, leader); !failed.empty()) return failed;
    const uint32_t replaced = member % 3 + 1;
    ReplacementArgs args{1, 0, replaced, 5, "127.0.0.1:" + std::to_string(unused_loopback_port())};
    Status submitted = fail(Error::NotLeader);
    const bool done = wait_until([&] {
        cluster.with_node(member, [&](NodeRuntime& node) {
            args.expected_configuration_id = node.engine->registry ? node.engine->registry->configuration_id : 0;
            submitted = submit_replacement(*node.engine, args);
            node_pump(node);
        });
        return submitted || (submitted.error() != Error::LeaderNotReady && submitted.error() != Error::WriteInFlight &&
                             submitted.error() != Error::LeaderCatchingUp &&
                             submitted.error() != Error::VoterCatchingUp);
    });
    if (!done || !submitted) return std::string("the replacement: ") + std::string(error_name(submitted.error()));
    return {};
}

// The voter the read replica asked for an image takes its pin: the
// replica's install then waits for the reads.
std::string install_once_pinned(Cluster& cluster, uint32_t member, uint32_t) {
    hold_write_gates(cluster, false);
    bool due = false;
    if (!wait_until([&] {
            cluster.with_node(member, [&](NodeRuntime& node) { due = node.install_due.has_value(); });
            return due;
        }, 30'000))
        return "no install waited for the reads";
    return {};
}

// The anchor, the membership change and the transfer pin each snapshot
// the image in place after a write of their own.
const Case kCases[] = {
    {"StatusAlone", Member::leader, false, false, 1, nothing},
    {"FollowerApply", Member::follower, false, false, 0, write_to_apply},
    {"RebuildAfterAWriteFailingAfterItsCommit", Member::leader, false, false, 0, write_failing_after_commit},
    {"CheckpointDueUnderASteadyWriter", Member::leader, true, false, 0, checkpoint_due_now},
    {"Anchor", Member::leader, false, false, 0, anchor},
    {"MembershipChange", Member::leader, false, true, 0, membership_change},
    {"TransferPin", Member::leader, false, false, 0, transfer_pin},
};

// One cluster runs the whole table in order: the transfer pin needs the
// configuration the membership change made (a requester with nothing
// applied is sent an image only then).
TEST(SlowRead, NothingOnTheMemberWaitsForTheRead) {
    // Ticks of 100 ms make an election timeout of a second: far above a
    // journal sync under the node mutex on a crowded disk (a few hundred ms
    // at worst), far below a step that waits for the reads.
    ClusterOptions options = client_cluster_options();
    // A read replica that never starts: the transfer pin's requester.
    options.learners = {NodeRole::ReadReplica};
    Cluster cluster(options);
    for (uint32_t id = 1; id <= 3; id++) ASSERT_TRUE(cluster.start(id));
    ASSERT_TRUE(cluster.write("create table w(id integer primary key, v)"));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        run_case(cluster, c);
    }
}

// The read replica was stopped while the voters decided past a trim. As it
// comes back, the voter it asks for an image waits with its pin until the
// reads run on the replica's old image.
TEST(SlowRead, AnInstallWaitsForTheReadsWithoutStoppingTheMember) {
    ClusterOptions options = client_cluster_options();
    options.learners = {NodeRole::ReadReplica};
    Cluster cluster(options);
    for (uint32_t id = 1; id <= 4; id++) ASSERT_TRUE(cluster.start(id));
    ASSERT_TRUE(cluster.write("create table w(id integer primary key, v)", 30'000));
    ASSERT_TRUE(cluster.wait_converged(30'000));
    ASSERT_TRUE(cluster.stop(4));
    // Past a checkpoint (10,000 slots and a write), the voters' reports and
    // the trim.
    ASSERT_TRUE(cluster.decide_noops(10'100));
    ASSERT_TRUE(cluster.write("insert into w(v) values (1)", 30'000));
    ASSERT_TRUE(wait_until([&] {
        for (uint32_t id = 1; id <= 3; id++) {
            const NodeView v = cluster.view(id);
            if (v.trim_slot == 0 || v.first_retained_slot <= 2) return false;
        }
        return true;
    }, 30'000));
    hold_write_gates(cluster, true);
    ASSERT_TRUE(cluster.start(4));
    ASSERT_TRUE(wait_until([&] {
        bool asked = false;
        for (uint32_t id = 1; id <= 3; id++)
            cluster.with_node(id, [&](NodeRuntime& node) { asked = asked || node.transfer_serving == 4; });
        return asked;
    }, 60'000)) << "the replica asked no voter for an image";
    run_case(cluster, {"TransferInstall", Member::replica, false, false, 0, install_once_pinned});
    // The image it waited with is installed once the reads end.
    ASSERT_TRUE(cluster.write("insert into w(v) values (2)", 30'000));
    EXPECT_TRUE(cluster.wait_converged(30'000)) << cluster.diagnostics(4);
    EXPECT_EQ(cluster.query(4, "select count(*) from w"), cluster.query(1, "select count(*) from w"));
}

// The cut needs a proxy between each pair of members, which gives each one
// addresses of its own for the others, and so a registry of its own: this
// cluster makes no membership change.
TEST(SlowRead, AReadWaitingBehindAHoldKeepsItsFreshnessBound) {
    ClusterOptions options;
    options.client_server = serve_client_connection;
    options.through_proxies = true;
    Cluster cluster(options);
    ASSERT_TRUE(cluster.start_all());
    ASSERT_TRUE(cluster.wait_settled());
    ASSERT_TRUE(cluster.write("create table w(id integer primary key, v)", 30'000));
    run_case(cluster, {"FreshnessBoundBehindAnAnchor", Member::follower, false, false, 0, freshness_behind_anchor});
}

}  // namespace
}  // namespace qv::test
