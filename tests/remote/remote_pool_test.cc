/*
 * Exercises the remote connection pool against in-process fake nodes, over the loopback
 * shared-secret mode or TLS. It covers how many slots a config yields, which seed and transport
 * combinations are refused before any dial, the status checks a slot makes before use, when
 * not_leader answers are followed, and when a pooled connection is redialled, replaced or timed
 * out. Each test builds a config from the fixture, creates a pool, and drives it through
 * query_value or remote_query. It then closes the pool with close_remote_pool. The fake nodes'
 * request and connection counters show which exchanges actually happened.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "client/remote/remote_pool.h"
#include "client/remote/remote_read.h"
#include "platform/clock.h"
#include "tests/remote/remote_test_support.h"
#include "tests/transport/test_support.h"

namespace qv {
namespace {

using test::FakeNode;
using test::Reply;

// Database ids as the status answer's hex text; the two differ only in their last digit, so a node
// serving B can be told apart from one serving A.
constexpr char kDatabaseA[] = "0000000000000000000000000000000a";
constexpr char kDatabaseB[] = "0000000000000000000000000000000b";

// A one-row, one-column typed-v1 answer whose single integer cell holds value, so each fake node
// is recognised by the number it returns.
std::string rows_answer(int value) {
    return R"({"ok":true,"format":"typed-v1","columns":["v"],"rows":[[{"t":"i","i":)" + std::to_string(value) +
           R"(}]],"level":"any"})";
}

// Runs the fixed query and unwraps its single integer. Any other shape becomes InvalidResponse, so
// a wrong row count or cell type can't pass as a value. A server refusal fills a local ServerError
// that is dropped, so callers see only the Error.
Result<int64_t> query_value(RemotePool& pool, ReadLevel level = ReadLevel::linearizable) {
    ServerError kept;
    QV_ASSIGN_OR_RETURN(ValueTable table, remote_query(pool, "select v", {}, level, 0, kept));
    if (table.row_count != 1 || table.rows[0].cells[0].tag != ValueType::Integer) return fail(Error::InvalidResponse);
    return table.rows[0].cells[0].payload.integer;
}

class RemotePoolTest : public ::testing::Test {
protected:
    test::PskFixture psk;
};

TEST_F(RemotePoolTest, SlotCountFollowsPoolSizeAndSeeds) {
    // The node only has to pass the status check at creation; every other request is closed, and
    // none is sent here.
    FakeNode node(test::with_status([](const std::string&) { return Reply::close(); }), psk.node_options());
    struct Case {
        size_t seeds;
        uint64_t pool_size;
        uint64_t slots;
    };
    // Expected counts: with pool_size 0 the slot count is twice the seed count, at least 4 and at
    // most 32 (3 seeds give 6, 20 give 32). An explicit size is capped at 64, and 1 stays 1.
    for (Case c : {Case{1, 0, 4}, Case{2, 0, 4}, Case{3, 0, 6}, Case{16, 0, 32}, Case{20, 0, 32},
                   Case{1, 100, 64}, Case{1, 1, 1}}) {
        std::vector<std::string> seeds = {node.seed()};
        // Seeds past the first are never dialled: slot 0 verifies on the first.
        for (size_t i = 1; i < c.seeds; i++) seeds.push_back("127.0.0.1:" + std::to_string(40000 + i));
        RemotePoolConfig config = psk.config(seeds);
        config.pool_size = c.pool_size;
        auto pool = create_remote_pool(config);
        ASSERT_TRUE(pool) << error_name(pool.error());
        EXPECT_EQ((*pool)->slot_count, c.slots) << c.seeds << " seeds, pool size " << c.pool_size;
        close_remote_pool(std::move(*pool));
    }
}

TEST_F(RemotePoolTest, TransportRulesRefuseBeforeDialling) {
    auto tls = test::tls_fixtures();
    TlsFiles files{tls.crt("admin"), tls.key("admin"), tls.ca};
    struct Case {
        std::vector<std::string> seeds;
        bool allow_psk;
        bool secret;
        bool use_tls;
        Error error;
    };
    // Each case must be refused by create_remote_pool with its own error, so none of these
    // addresses needs to be live. With allow_psk, a unix socket, a missing secret, TLS, a host
    // name and any non-loopback seed are each refused. Without it, TLS over a unix socket and
    // plain TCP are refused.
    const Case cases[] = {
        {{"unix:/tmp/x.sock"}, true, true, false, Error::DevPskWithUnixSocket},
        {{"127.0.0.1:7000"}, true, false, false, Error::DevPskNeedsSecret},
        {{"127.0.0.1:7000"}, true, true, true, Error::DevPskWithTls},
        {{"localhost:7000"}, true, true, false, Error::DevPskNeedsLoopback},
        {{"127.0.0.1:7000", "10.0.0.1:7000"}, true, true, false, Error::DevPskNeedsLoopback},
        {{"unix:/tmp/x.sock"}, false, false, true, Error::TlsWithUnixSocket},
        {{"127.0.0.1:7000"}, false, true, false, Error::TcpNeedsTls},
    };
    // The seed count is checked first: an empty list and a list of 37 seeds are both refused.
    EXPECT_EQ(create_remote_pool(psk.config({})).error(), Error::NoSeeds);
    EXPECT_EQ(create_remote_pool(psk.config(std::vector<std::string>(37, "127.0.0.1:1"))).error(),
              Error::TooManySeeds);
    for (const Case& c : cases) {
        RemotePoolConfig config = psk.config(c.seeds);
        config.allow_psk = c.allow_psk;
        // Dropping auth_file is how a case has no secret.
        if (!c.secret) config.auth_file.reset();
        if (c.use_tls) config.tls = files;
        auto pool = create_remote_pool(config);
        // Failure messages name the first seed, which tells the cases apart.
        ASSERT_FALSE(pool) << c.seeds[0];
        EXPECT_EQ(pool.error(), c.error) << c.seeds[0] << " expected " << error_name(c.error);
    }
}

TEST_F(RemotePoolTest, StatusChecksOfThePrimary) {
    // No typed-v1: refused at once, without waiting for the connect budget.
    {
        FakeNode node([](const std::string&) { return Reply::answer(test::status_answer(kDatabaseA, false)); },
                      psk.node_options());
        RemotePoolConfig config = psk.config({node.seed()});
        // A budget of two minutes, so any wait for it would fail the elapsed check below.
        config.connect_timeout_ms = 120'000;
        uint64_t start = platform::monotonic_ns();
        auto pool = create_remote_pool(config);
        ASSERT_FALSE(pool);
        EXPECT_EQ(pool.error(), Error::TypedV1Unsupported);
        EXPECT_LT(elapsed_ms_since(start), 60'000u);  // far below the budget, whatever the machine's speed
        // A single status request: a node without typed-v1 is not asked again.
        EXPECT_EQ(node.request_count("status"), 1u);
    }
    // "ok" false: retried every 50 ms until the connect budget has passed.
    {
        FakeNode node([](const std::string&) { return Reply::answer(test::error_answer("unavailable", "x")); },
                      psk.node_options());
        RemotePoolConfig config = psk.config({node.seed()});
        // A short budget so the retry loop ends quickly; once it has passed, the refusal surfaces
        // as InvalidResponse.
        config.connect_timeout_ms = 300;
        uint64_t start = platform::monotonic_ns();
        auto pool = create_remote_pool(config);
        ASSERT_FALSE(pool);
        EXPECT_EQ(pool.error(), Error::InvalidResponse);
        EXPECT_GE(elapsed_ms_since(start), 300u);
        // At least 3 requests in 300 ms leaves room for a slow machine against a 50 ms pace.
        EXPECT_GE(node.request_count("status"), 3u);
    }
    // An expected id that the node does not answer for.
    {
        FakeNode node(test::with_status([](const std::string&) { return Reply::close(); }, kDatabaseA),
                      psk.node_options());
        RemotePoolConfig config = psk.config({node.seed()});
        // First an expected id the node does not report, then, by changing only the last byte of
        // the same config, one matching kDatabaseA.
        config.expected_database_id = DatabaseIdBytes{};
        config.expected_database_id->back() = 0x0b;
        auto pool = create_remote_pool(config);
        ASSERT_FALSE(pool);
        EXPECT_EQ(pool.error(), Error::DatabaseMismatch);
        config.expected_database_id->back() = 0x0a;
        pool = create_remote_pool(config);
        ASSERT_TRUE(pool);
        close_remote_pool(std::move(*pool));
    }
}

TEST_F(RemotePoolTest, LaterSlotReachingAnotherDatabaseIsRefused) {
    // Counts status requests across all slots. The post-increment means the first request sees 0
    // and is answered; every later one is closed.
    std::atomic<int> statuses{0};
    // Node A answers the first status only; later status requests find it
    // gone, so the read slot's check moves on to node B.
    FakeNode a(
        [&](const std::string& request) {
            if (test::op_of(request) == "status" && statuses++ > 0) return Reply::close();
            if (test::op_of(request) == "status") return Reply::answer(test::status_answer(kDatabaseA));
            return Reply::answer(rows_answer(1));
        },
        psk.node_options());
    FakeNode b(test::with_status([](const std::string&) { return Reply::answer(rows_answer(2)); }, kDatabaseB),
               psk.node_options());
    RemotePoolConfig config = psk.config({a.seed(), b.seed()});
    // Two slots: slot 0 is verified on A at creation, and slot 1 is first dialled by the read
    // below.
    config.pool_size = 2;
    auto pool = create_remote_pool(config);
    ASSERT_TRUE(pool);
    // Level any runs on the read slot. Its check finds A closed, moves on to B, and sees
    // kDatabaseB there.
    auto read = query_value(**pool, ReadLevel::any);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), Error::DatabaseMismatch);
    // B receives no query: the mismatch stops the read before its request is sent.
    EXPECT_EQ(b.request_count("query"), 0u);
    close_remote_pool(std::move(*pool));
}

TEST_F(RemotePoolTest, NotLeaderAnswersAreFollowed) {
    // Seeds: a follower, then a node that serves as 5, then the leader (7).
    FakeNode next(test::with_status([](const std::string&) { return Reply::answer(rows_answer(5)); }),
                  psk.node_options());
    FakeNode leader(test::with_status([](const std::string&) { return Reply::answer(rows_answer(7)); }),
                    psk.node_options());
    // The leader's real port, written into the redirect texts so a followed hint reaches it.
    uint16_t leader_port = leader.port();
    struct Case {
        std::string name;
        std::string redirect;
        int64_t value;  // 7: the leader was dialled; 5: the next seed was
    };
    const Case cases[] = {
        {"leader is a seed", test::not_leader_answer(2, "127.0.0.1", leader_port), 7},
        {"leader unknown", test::not_leader_answer(std::nullopt), 5},
        // Without TLS a leader that is no seed is not followed.
        {"leader is no seed", test::not_leader_answer(2, "127.0.0.9", leader_port), 5},
        {"leader id 0", R"({"ok":false,"error":"not_leader","leader":{"id":0,"host":"127.0.0.1","port":)" +
                            std::to_string(leader_port) + "}}", 5},
        {"port as text", R"({"ok":false,"error":"not_leader","leader":{"id":2,"host":"127.0.0.1","port":")" +
                             std::to_string(leader_port) + "\"}}", 5},
    };
    for (const Case& c : cases) {
        // A fresh follower per case, capturing the case by reference. It lives only for this
        // iteration, so each case starts with clean request counts.
        FakeNode follower(test::with_status([&](const std::string&) { return Reply::answer(c.redirect); }),
                          psk.node_options());
        RemotePoolConfig config = psk.config({follower.seed(), next.seed(), leader.seed()});
        // A single slot, so every query goes through slot 0 and its redirect handling.
        config.pool_size = 1;
        auto pool = create_remote_pool(config);
        ASSERT_TRUE(pool) << c.name;
        uint64_t start = platform::monotonic_ns();
        auto value = query_value(**pool);
        ASSERT_TRUE(value) << c.name << ": " << error_name(value.error());
        EXPECT_EQ(*value, c.value) << c.name;
        // Each case pauses at least kRedirectPauseMs before its second dial, whether the hint is
        // followed or the next seed is tried.
        EXPECT_GE(elapsed_ms_since(start), kRedirectPauseMs) << c.name;
        // The follower is queried once: the round trip does not come back to it.
        EXPECT_EQ(follower.request_count("query"), 1u) << c.name;
        close_remote_pool(std::move(*pool));
    }
    // A read at level "any" takes the follower's answer as it is.
    FakeNode follower(test::with_status([&](const std::string&) { return Reply::answer(test::not_leader_answer(std::nullopt)); }),
                      psk.node_options());
    RemotePoolConfig config = psk.config({follower.seed(), leader.seed()});
    config.pool_size = 1;
    auto pool = create_remote_pool(config);
    ASSERT_TRUE(pool);
    ServerError kept;
    // At level any the not_leader answer is not followed: it becomes ServerRejected, with the code
    // kept in kept.
    auto any = remote_query(**pool, "select v", {}, ReadLevel::any, 0, kept);
    ASSERT_FALSE(any);
    EXPECT_EQ(any.error(), Error::ServerRejected);
    EXPECT_EQ(kept.code, "not_leader");
    close_remote_pool(std::move(*pool));
}

// A killed leader: the followers name it until they elect another. Within
// one round trip its failed dial is not repeated on their stale hints, nor
// by the seed rotation.
TEST_F(RemotePoolTest, ALeaderWhoseDialFailedIsNotDialledAgainOnStaleHints) {
    // The dead leader accepts TCP but fails every handshake: each dial of
    // it is counted and fails.
    FakeNode dead([](const std::string&) { return Reply::close(); },
                  test::FakeNodeOptions{.tls = nullptr, .secret = std::string(40, 'x')});
    // Counts answers that name the dead node. Once there are five, b answers as leader and a names
    // b.
    std::atomic<int> stale_hints{0};
    constexpr int kHintsBeforeElection = 5;
    std::atomic<uint16_t> elected_port{0};
    auto follower = [&](bool becomes_leader) {
        // becomes_leader is captured by value because the outer lambda's parameter ends when it
        // returns. The counters and port are shared by reference and are atomic, since the test
        // and the node handlers both touch them.
        return test::with_status([&, becomes_leader](const std::string&) {
            if (stale_hints.load() >= kHintsBeforeElection) {
                if (becomes_leader) return Reply::answer(rows_answer(5));
                return Reply::answer(test::not_leader_answer(2, "127.0.0.1", elected_port.load()));
            }
            stale_hints++;
            return Reply::answer(test::not_leader_answer(3, "127.0.0.1", dead.port()));
        });
    };
    FakeNode a(follower(false), psk.node_options());
    FakeNode b(follower(true), psk.node_options());
    // Set after b exists so a's redirect carries b's real port; the handlers read it only once the
    // pool starts dialling.
    elected_port = b.port();
    RemotePoolConfig config = psk.config({a.seed(), b.seed(), dead.seed()});
    config.pool_size = 1;
    auto pool = create_remote_pool(config);
    ASSERT_TRUE(pool);
    auto value = query_value(**pool);
    ASSERT_TRUE(value) << error_name(value.error());
    EXPECT_EQ(*value, 5);
    // Exactly five stale hints: the round trip keeps asking the followers until one names b, and
    // asks no more after that.
    EXPECT_EQ(stale_hints.load(), kHintsBeforeElection);
    // One connection to the dead node across all five hints and the seed rotation, which also
    // lists it as the third seed.
    EXPECT_EQ(dead.connections(), 1);
    close_remote_pool(std::move(*pool));
}

TEST_F(RemotePoolTest, UnderTlsALeaderAtAnAddressLiteralIsFollowedAndPinned) {
    const auto& tls = test::tls_fixtures();
    auto node_context = [&](const std::string& name) {
        return *tls_server_context_optional(TlsFiles{tls.crt(name), tls.key(name), tls.ca});
    };
    TlsContext node1 = node_context("node1");
    TlsContext node2 = node_context("node2");
    TlsContext node7 = node_context("node7");
    FakeNode leader(test::with_status([](const std::string&) { return Reply::answer(rows_answer(9)); }),
                    {.tls = &node2, .secret = {}});
    FakeNode impostor(test::with_status([](const std::string&) { return Reply::answer(rows_answer(6)); }),
                      {.tls = &node7, .secret = {}});
    for (auto [target, expect_ok] : {std::pair{&leader, true}, std::pair{&impostor, false}}) {
        uint16_t port = target->port();
        FakeNode follower(test::with_status([port](const std::string&) {
                              return Reply::answer(test::not_leader_answer(2, "127.0.0.1", port));
                          }),
                          {.tls = &node1, .secret = {}});
        RemotePoolConfig config;
        config.seeds = {follower.seed()};
        config.tls = TlsFiles{tls.crt("admin"), tls.key("admin"), tls.ca};
        config.pool_size = 1;
        config.connect_timeout_ms = 2000;
        auto pool = create_remote_pool(config);
        ASSERT_TRUE(pool) << error_name(pool.error());
        auto value = query_value(**pool);
        if (expect_ok) {
            ASSERT_TRUE(value) << error_name(value.error());
            EXPECT_EQ(*value, 9);
        } else {
            // The certificate names node 7, not the leader 2: never queried.
            EXPECT_FALSE(value);
            EXPECT_EQ(impostor.request_count("query"), 0u);
        }
        close_remote_pool(std::move(*pool));
    }
}

TEST_F(RemotePoolTest, DeadSeedsEndTheRoundTripAfterTwelveDials) {
    // A port that was just free: nothing listens there.
    uint16_t dead_port;
    {
        FakeNode gone([](const std::string&) { return Reply::close(); });
        dead_port = gone.port();
    }
    RemotePoolConfig config = psk.config({"127.0.0.1:" + std::to_string(dead_port)});
    // A 1 ms connect budget, so the elapsed time is set by the pauses between failed dials rather
    // than by connect waits.
    config.connect_timeout_ms = 1;
    uint64_t start = platform::monotonic_ns();
    auto pool = create_remote_pool(config);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error(), Error::NoLeaderReachable);
    // Twelve failed dials take at least twelve pauses.
    EXPECT_GE(elapsed_ms_since(start), 12 * kFailedDialPauseMs);
}

// A slot that was verified checks the identity again on every new dial: the
// seed that now answers for another database receives no request.
TEST_F(RemotePoolTest, IdentityIsCheckedOnEveryNewDial) {
    std::atomic<bool> moved{false};
    std::atomic<int> queries{0};
    // The first query is answered and the connection closed, so the next query needs a new dial,
    // and that dial's status check sees the moved flag.
    FakeNode node(
        [&](const std::string& request) {
            if (test::op_of(request) == "status")
                return Reply::answer(test::status_answer(moved ? kDatabaseB : kDatabaseA));
            if (queries++ == 0) return Reply::answer_then_close(rows_answer(1));
            return Reply::answer(rows_answer(2));
        },
        psk.node_options());
    RemotePoolConfig config = psk.config({node.seed()});
    config.pool_size = 1;
    auto pool = create_remote_pool(config);
    ASSERT_TRUE(pool);
    ASSERT_EQ(query_value(**pool).value_or(0), 1);
    moved = true;
    auto read = query_value(**pool);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), Error::DatabaseMismatch);
    // Still one query: the redial's identity check fails before a second query reaches the node.
    EXPECT_EQ(queries.load(), 1);
    close_remote_pool(std::move(*pool));
}

// A pooled connection the node dropped while it sat idle is dialled once
// more before its failure counts.
TEST_F(RemotePoolTest, DroppedIdleConnectionIsRedialledOnce) {
    FakeNode node(
        [&](const std::string& request) {
            if (test::op_of(request) == "status") return Reply::answer(test::status_answer(kDatabaseA));
            // Every query answer is followed by a close, so each later query finds its pooled
            // connection already dropped.
            return Reply::answer_then_close(rows_answer(3));
        },
        psk.node_options());
    RemotePoolConfig config = psk.config({node.seed()});
    config.pool_size = 1;
    auto pool = create_remote_pool(config);
    ASSERT_TRUE(pool);
    // Three rounds: every query after the first meets the dropped connection and succeeds after a
    // single redial.
    for (int i = 0; i < 3; i++) {
        auto value = query_value(**pool);
        ASSERT_TRUE(value) << i << ": " << error_name(value.error());
        EXPECT_EQ(*value, 3);
    }
    close_remote_pool(std::move(*pool));
}

// The idle check's clock, set by the test: the check must hold whatever the
// machine's monotonic clock reads (a machine booted a minute ago included).
std::atomic<uint64_t> idle_clock{0};
// A free function handed to the slot as its idle clock.
uint64_t read_idle_clock() { return idle_clock.load(); }

// A connection idle for longer than 300 s is closed before reuse, not tried.
TEST_F(RemotePoolTest, LongIdleConnectionIsReplacedBeforeUse) {
    constexpr uint64_t kSecond = 1'000'000'000;
    // Start readings from 0 up to 2^62 show the idle rule depends only on the difference between
    // readings, neither on a minimum clock value nor on a wrap when the limit is added.
    for (uint64_t start : {uint64_t(0), kSecond / 1000, 240 * kSecond, uint64_t(1) << 62}) {
        SCOPED_TRACE(start);
        FakeNode node(test::with_status([](const std::string&) { return Reply::answer(rows_answer(4)); }),
                      psk.node_options());
        RemotePoolConfig config = psk.config({node.seed()});
        config.pool_size = 1;
        auto pool = create_remote_pool(config);
        ASSERT_TRUE(pool);
        RemoteSlot& slot = (*pool)->slots[0];
        idle_clock = start;
        // From here the slot reads the test clock, and its last use is set to the same reading so
        // the first query finds it fresh.
        slot.idle_clock_ns = read_idle_clock;
        slot.last_used_ns = start;
        ASSERT_EQ(query_value(**pool).value_or(0), 4);
        EXPECT_EQ(node.connections(), 1);
        idle_clock = start + kIdleConnectionMs * 1'000'000;  // idle exactly the limit: reused
        ASSERT_EQ(query_value(**pool).value_or(0), 4);
        EXPECT_EQ(node.connections(), 1);
        // Measured from the previous query at start plus the limit, the clock now reads start plus
        // twice the limit plus 1 ns. That is idle one nanosecond past the limit, so the connection
        // is closed and a second one is dialled.
        idle_clock = idle_clock + kIdleConnectionMs * 1'000'000 + 1;
        ASSERT_EQ(query_value(**pool).value_or(0), 4);
        EXPECT_EQ(node.connections(), 2);
        // A connection used a moment ago is reused.
        idle_clock = idle_clock + kSecond;
        ASSERT_EQ(query_value(**pool).value_or(0), 4);
        EXPECT_EQ(node.connections(), 2);
        close_remote_pool(std::move(*pool));
    }
}

// A node that stops answering fails the exchange at its receive deadline.
TEST_F(RemotePoolTest, SilentNodeFailsAtTheReceiveDeadline) {
    // The status is still answered by with_status, so creation succeeds; only the query hangs.
    FakeNode node(test::with_status([](const std::string&) { return Reply::hang(); }), psk.node_options());
    RemotePoolConfig config = psk.config({node.seed()});
    config.pool_size = 1;
    auto pool = create_remote_pool(config);
    ASSERT_TRUE(pool);
    (*pool)->slots[0].exchange_budget_ms = 300;
    uint64_t start = platform::monotonic_ns();
    auto read = query_value(**pool);
    ASSERT_FALSE(read);
    // The slot's 300 ms exchange budget ends the read with Timeout.
    EXPECT_EQ(read.error(), Error::Timeout);
    EXPECT_GE(elapsed_ms_since(start), 300u);
    EXPECT_LT(elapsed_ms_since(start), 60'000u);  // it does not wait for the node: generous on a crowded machine
    close_remote_pool(std::move(*pool));
}

}  // namespace
}  // namespace qv
