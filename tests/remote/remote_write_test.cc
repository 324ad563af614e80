/*
 * Checks remote writes through the pool's session protocol against fake nodes that keep sessions.
 * It covers the exact exec texts, which error codes are retried, refused or left pending, when a
 * failed write moves the pool to a new session, how a pending write is resolved, and how
 * concurrent writers wait for their turn. WriteNode injects a fault per exec attempt, and
 * FakeSessions records how often each statement was applied. Tests compare what was sent, which
 * session and sequence it carried, and what ran. A pending write blocks further writes until
 * remote_resolve_pending settles it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "client/remote/remote_write.h"
#include "client/server/error_codes.h"
#include "engine/api/param_list.h"
#include "platform/clock.h"
#include "tests/remote/remote_test_support.h"
#include "tests/transport/test_support.h"

namespace qv {
namespace {

using test::FakeNode;
using test::Reply;

// What a scripted node does with one exec attempt, before and after the
// session rules.
enum class Fault { none, answer_timeout_after_apply, answer_code_after_apply, close_after_apply, answer_code };

// A node that keeps sessions; `fault` picks, per exec attempt (counted from
// 0), how it deviates from a healthy answer.
class WriteNode {
public:
    // The node's handler captures this. node_ is declared last, so fault_, code_ and sessions_ are
    // constructed before it can serve and destroyed after it.
    WriteNode(const test::PskFixture& psk, std::function<Fault(int attempt)> fault, std::string code = "internal")
        : fault_(std::move(fault)), code_(std::move(code)),
          node_(test::with_status([this](const std::string& request) { return handle(request); }),
                psk.node_options()) {}

    FakeNode& node() { return node_; }
    test::FakeSessions& sessions() { return sessions_; }
    void heal() { healed_ = true; }
    std::vector<std::string> exec_requests() {
        std::vector<std::string> out;
        for (const std::string& r : node_.requests())
            if (test::op_of(r) == "exec") out.push_back(r);
        return out;
    }

private:
    Reply handle(const std::string& request) {
        if (test::op_of(request) == "session") return Reply::answer(sessions_.open_session());
        test::ExecRequest exec = test::exec_request(request);
        // Attempts are every exec handled, counted from 0; after heal no fault applies and the
        // counter stops.
        Fault fault = healed_ ? Fault::none : fault_(attempts_++);
        // answer_code refuses before the sessions see the write, so nothing is applied.
        if (fault == Fault::answer_code) return Reply::answer(test::error_answer(code_, "node says no"));
        // Every other fault applies the write first, then replaces or drops its answer.
        std::string answer = sessions_.exec(exec.session, exec.sequence, exec.sql);
        switch (fault) {
            case Fault::answer_timeout_after_apply:
                return Reply::answer(test::error_answer("timeout", "operation timed out"));
            case Fault::answer_code_after_apply: return Reply::answer(test::error_answer(code_, "node says no"));
            // The connection closes with no answer, so the client can't tell the write was
            // applied.
            case Fault::close_after_apply: return Reply::close();
            default: return Reply::answer(answer);
        }
    }

    std::function<Fault(int)> fault_;
    std::string code_;
    std::atomic<int> attempts_{0};
    std::atomic<bool> healed_{false};
    test::FakeSessions sessions_;
    FakeNode node_;
};

class RemoteWriteTest : public ::testing::Test {
protected:
    // A 300 ms operation timeout by default keeps retry loops short. EXPECT rather than ASSERT,
    // since a helper that returns a value can't use ASSERT; the result is null on failure.
    std::unique_ptr<RemotePool> open(FakeNode& node, uint64_t operation_timeout_ms = 300) {
        RemotePoolConfig config = psk.config({node.seed()});
        config.operation_timeout_ms = operation_timeout_ms;
        auto pool = create_remote_pool(config);
        EXPECT_TRUE(pool);
        return pool ? std::move(*pool) : nullptr;
    }
    Result<WriteOutcome> exec(RemotePool& pool, std::string_view sql, std::span<const TypedValue> params = {}) {
        // Reset per call, so a test reads only this call's refusal.
        kept = {};
        return remote_exec(pool, sql, params, kept);
    }
    test::PskFixture psk;
    ServerError kept;
};

TEST_F(RemoteWriteTest, RequestTexts) {
    WriteNode node(psk, [](int) { return Fault::none; });
    auto pool = open(node.node());
    const uint8_t blob[] = {1, 2, 3};
    std::vector<TypedValue> params = {TypedValue::null(), TypedValue::of_integer(-5), TypedValue::of_real(1.5),
                                      TypedValue::of_text("a\"b", 3), TypedValue::of_blob(blob, 3)};
    ASSERT_TRUE(exec(*pool, "insert 1"));
    ASSERT_TRUE(exec(*pool, "insert 2", params));
    std::vector<TypedValue> row = {TypedValue::of_integer(1)};
    std::vector<std::span<const TypedValue>> rows = {row};
    ASSERT_TRUE(remote_exec_batch_send(*pool, "insert 3", rows, kept));
    auto sent = node.exec_requests();
    ASSERT_EQ(sent.size(), 3u);
    // The first write opens session 1, and each exec, batch included, takes the next sequence.
    EXPECT_EQ(sent[0], R"({"op":"exec","sql":"insert 1","format":"typed-v1","session":1,"sequence":1})");
    // Exec parameters use the tags int, real, text and blob, unlike the letters of answer cells.
    EXPECT_EQ(sent[1], R"({"op":"exec","sql":"insert 2","format":"typed-v1","params":[{"t":"null"},)"
                       R"({"t":"int","i":-5},{"t":"real","r":1.5},{"t":"text","v":"a\"b"},{"t":"blob","v":"AQID"}],)"
                       R"("session":1,"sequence":2})");
    EXPECT_EQ(sent[2], R"({"op":"exec","sql":"insert 3","format":"typed-v1","param_batch":[[{"t":"int","i":1}]],)"
                       R"("session":1,"sequence":3})");
    // One session request serves all three writes.
    EXPECT_EQ(node.node().request_count("session"), 1u);

    std::vector<TypedValue> infinite = {TypedValue::of_real(INFINITY)};
    auto refused = exec(*pool, "insert 4", infinite);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::NonFiniteReal);
    EXPECT_EQ(remote_exec_batch_send(*pool, "x", {}, kept).error(), Error::EmptyBatch);
    std::vector<std::span<const TypedValue>> too_many(kMaxBatchRows + 1, std::span<const TypedValue>(row));
    EXPECT_EQ(remote_exec_batch_send(*pool, "x", too_many, kept).error(), Error::TooManyStatements);
    // The infinite real, the empty batch and the batch over kMaxBatchRows are refused before
    // sending, so still three requests.
    EXPECT_EQ(node.exec_requests().size(), 3u);
    close_remote_pool(std::move(pool));
}

// Every code a node answers: the four that may hide a pending outcome (and
// "not_leader", which the round trip follows) are retried; any other fails
// the call at once, keeps nothing pending, and the next write goes through.
// Refusals from before the node runs anything leave the sequence for the
// next write; any other may follow an applied write, so the next write
// starts a new session.
TEST_F(RemoteWriteTest, EveryCodeIsRetriedOrRefusedAtOnce) {
    // Every named code up to ReplaceRejected, plus one the client doesn't know.
    std::vector<std::string> codes = {"no_such_code"};
    for (int c = 0; c <= int(ClientErrorCode::ReplaceRejected); c++)
        codes.emplace_back(client_error_code_name(ClientErrorCode(c)));
    for (const std::string& code : codes) {
        SCOPED_TRACE(code);
        const bool retried = code == "timeout" || code == "ambiguous" || code == "retry" || code == "unavailable" ||
                             code == "not_leader";
        const bool same_session = code == "sql" || code == "bad_request" || code == "too_large" ||
                                  code == "forbidden" || code == "session";
        // Attempt 0 (write a) succeeds. Attempt 1, the first send of b, is refused before anything
        // is applied, and later attempts are healthy.
        WriteNode node(psk, [](int attempt) { return attempt == 1 ? Fault::answer_code : Fault::none; }, code);
        auto pool = open(node.node());
        ASSERT_TRUE(exec(*pool, "a"));
        auto second = exec(*pool, "b");
        // No code leaves b pending: retried codes end in success, the others in a definite
        // failure.
        EXPECT_FALSE(pool->pending);
        if (retried) {
            ASSERT_TRUE(second) << error_name(second.error());
            EXPECT_EQ(node.exec_requests().size(), 3u);
            // The retry resends b's text unchanged, with the same session and sequence.
            EXPECT_EQ(node.exec_requests()[2], node.exec_requests()[1]);
        } else {
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error(), Error::ServerRejected);
            EXPECT_EQ(kept.code, code);
            EXPECT_EQ(kept.message, "node says no");
            EXPECT_EQ(node.exec_requests().size(), 2u);
            ASSERT_TRUE(exec(*pool, "c"));
            test::ExecRequest last = test::exec_request(node.exec_requests().back());
            // The codes listed in same_session keep session 1, and c reuses sequence 2, which b
            // never consumed. Any other code moves c to session 2 at sequence 1.
            EXPECT_EQ(last.session, same_session ? 1u : 2u);
            EXPECT_EQ(last.sequence, same_session ? 2u : 1u);
            EXPECT_EQ(node.sessions().applied()["c"], 1);
        }
        EXPECT_EQ(node.sessions().applied()["b"], retried ? 1 : 0);
        close_remote_pool(std::move(pool));
    }
}

// A refusal that may follow an applied write: the node applied the write and
// then failed, or an earlier send of it may have arrived. The call fails, and
// the next write is never answered with the earlier write's stored result.
TEST_F(RemoteWriteTest, ARefusalThatMayFollowAnAppliedWriteStartsANewSession) {
    struct Case {
        std::string name;
        std::function<Fault(int)> fault;
        std::string code;
    };
    const Case cases[] = {
        {"internal after applying", [](int a) { return a == 0 ? Fault::answer_code_after_apply : Fault::none; },
         "internal"},
        {"unknown code after applying", [](int a) { return a == 0 ? Fault::answer_code_after_apply : Fault::none; },
         "no_such_code"},
        {"bad_request after a lost answer",
         [](int a) { return a == 0 ? Fault::close_after_apply : a == 1 ? Fault::answer_code : Fault::none; },
         "bad_request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteNode node(psk, c.fault, c.code);
        // A 5000 ms operation timeout, so the retry in the third case is not cut short before its
        // refusal arrives.
        auto pool = open(node.node(), 5000);
        auto first = exec(*pool, "a");
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error(), Error::ServerRejected);
        EXPECT_EQ(kept.code, c.code);
        EXPECT_FALSE(pool->pending);
        auto next = exec(*pool, "b");
        ASSERT_TRUE(next) << error_name(next.error());
        // Not a replay: under a new session, a's stored result can't be returned for b.
        EXPECT_FALSE(next->replayed);
        test::ExecRequest last = test::exec_request(node.exec_requests().back());
        EXPECT_EQ(last.session, 2u);
        EXPECT_EQ(last.sequence, 1u);
        // a was applied once, even though the call failed.
        EXPECT_EQ(node.sessions().applied()["a"], 1);
        EXPECT_EQ(node.sessions().applied()["b"], 1);
        close_remote_pool(std::move(pool));
    }
}

TEST_F(RemoteWriteTest, TimedOutWriteIsResentUnchangedAndReplayed) {
    WriteNode node(psk, [](int attempt) { return attempt == 0 ? Fault::answer_timeout_after_apply : Fault::none; });
    auto pool = open(node.node(), 5000);
    uint64_t start = platform::monotonic_ns();
    auto outcome = exec(*pool, "a");
    ASSERT_TRUE(outcome) << error_name(outcome.error());
    // The identical resend finds a's result already stored in its session, so it comes back as a
    // replay, after at least one retry pause.
    EXPECT_TRUE(outcome->replayed);
    EXPECT_GE(elapsed_ms_since(start), kWriteRetryPauseMs);
    auto sent = node.exec_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_EQ(node.sessions().applied()["a"], 1);
    close_remote_pool(std::move(pool));
}

// Answers that may hide an applied write are retried and then kept pending,
// never reported as a definite failure; a resolve then settles the write.
TEST_F(RemoteWriteTest, HiddenOutcomesBecomeThePendingWrite) {
    struct Case {
        std::string name;
        Fault fault;
        std::string code;
    };
    const Case cases[] = {
        {"timeout", Fault::answer_code_after_apply, "timeout"},
        {"unavailable", Fault::answer_code_after_apply, "unavailable"},
        {"lost connection", Fault::close_after_apply, "internal"},
        {"ambiguous", Fault::answer_code_after_apply, "ambiguous"},
    };
    for (const Case& c : cases) {
        // The fault applies to every attempt until heal, so the retries keep failing the same way
        // until the operation timeout.
        WriteNode node(psk, [&](int) { return c.fault; }, c.code);
        auto pool = open(node.node());
        auto first = exec(*pool, "a");
        ASSERT_FALSE(first) << c.name;
        EXPECT_EQ(first.error(), Error::WritePending) << c.name;
        ASSERT_TRUE(pool->pending) << c.name;
        size_t sent = node.exec_requests().size();
        // At least one retry followed the first send.
        EXPECT_GE(sent, 2u) << c.name;
        // Nothing else is written while the write is pending.
        EXPECT_EQ(exec(*pool, "b").error(), Error::WritePending) << c.name;
        EXPECT_EQ(node.exec_requests().size(), sent) << c.name;

        node.heal();
        // After heal, resolving resends the very first exec text (checked below) and gets a's
        // stored result.
        auto resolved = remote_resolve_pending(*pool, kept);
        ASSERT_TRUE(resolved) << c.name << ": " << error_name(resolved.error());
        EXPECT_TRUE(resolved->replayed) << c.name;
        EXPECT_EQ(node.exec_requests().back(), node.exec_requests().front()) << c.name;
        EXPECT_FALSE(pool->pending);
        ASSERT_TRUE(exec(*pool, "b")) << c.name;
        // b continues the same session at sequence 2.
        EXPECT_EQ(test::exec_request(node.exec_requests().back()).sequence, 2u) << c.name;
        EXPECT_EQ(node.sessions().applied()["a"], 1) << c.name;
        EXPECT_EQ(node.sessions().applied()["b"], 1) << c.name;
        // Nothing is left to resolve.
        EXPECT_EQ(remote_resolve_pending(*pool, kept).error(), Error::NoPendingWrite);
        close_remote_pool(std::move(pool));
    }
}

// The first attempt was applied but its answer lost; the session then
// expired. The "session" refusal of the resend must not count as a definite
// failure, and resolving it reports an unknown outcome, never a success.
TEST_F(RemoteWriteTest, SessionRefusalAfterAPossibleDeliveryIsNotDefinite) {
    // A plain reference to the fixture.
    test::PskFixture& fixture = psk;
    std::atomic<int> attempts{0};
    test::FakeSessions sessions;
    FakeNode node(test::with_status([&](const std::string& request) {
                      if (test::op_of(request) == "session") return Reply::answer(sessions.open_session());
                      test::ExecRequest e = test::exec_request(request);
                      std::string answer = sessions.exec(e.session, e.sequence, e.sql);
                      // The first attempt applies a, expires every session and closes, so each
                      // later attempt meets an expired session.
                      if (attempts++ == 0) {
                          sessions.expire_all();
                          return Reply::close();
                      }
                      return Reply::answer(answer);
                  }),
                  fixture.node_options());
    auto pool = open(node);
    auto first = exec(*pool, "a");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), Error::WritePending);
    auto resolved = remote_resolve_pending(*pool, kept);
    ASSERT_FALSE(resolved);
    // The resend's session refusal can't show whether a ran, so resolving reports it unknown.
    EXPECT_EQ(resolved.error(), Error::WriteUnresolved);
    // The unknown outcome is given up, not kept pending.
    EXPECT_FALSE(pool->pending);
    // The next write opens a new session and starts again at 1.
    ASSERT_TRUE(exec(*pool, "b"));
    test::ExecRequest last = test::exec_request(node.requests().back());
    EXPECT_EQ(last.session, 2u);
    EXPECT_EQ(last.sequence, 1u);
    EXPECT_EQ(sessions.applied()["a"], 1);
    close_remote_pool(std::move(pool));
}

// A timeout in the node's write queue ("queued":true) says the write never
// ran, so a session refusal after it is still definite; a plain timeout does
// not, so the refusal after it leaves the write pending.
TEST_F(RemoteWriteTest, QueuedTimeoutKeepsASessionRefusalDefinite) {
    for (bool queued : {true, false}) {
        std::atomic<int> attempts{0};
        test::FakeSessions sessions;
        FakeNode node(test::with_status([&](const std::string& request) {
                          if (test::op_of(request) == "session") return Reply::answer(sessions.open_session());
                          test::ExecRequest e = test::exec_request(request);
                          if (attempts++ == 0) {
                              // Only the plain-timeout case applies a before expiring the
                              // sessions; a queued timeout means it never ran.
                              if (!queued) sessions.exec(e.session, e.sequence, e.sql);
                              sessions.expire_all();
                              return Reply::answer(
                                  queued ? R"({"ok":false,"error":"timeout","queued":true,"message":"write queue wait expired before execution"})"
                                         : test::error_answer("timeout", "operation timed out"));
                          }
                          return Reply::answer(sessions.exec(e.session, e.sequence, e.sql));
                      }),
                      psk.node_options());
        auto pool = open(node);
        auto outcome = exec(*pool, "a");
        if (queued) {
            ASSERT_TRUE(outcome) << error_name(outcome.error());
            // The refusal counted as definite, so the pool opened session 2 and a ran there once.
            EXPECT_EQ(test::exec_request(node.requests().back()).session, 2u);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), Error::WritePending);
        }
        EXPECT_EQ(sessions.applied()["a"], 1) << queued;
        close_remote_pool(std::move(pool));
    }
}

// "UnknownSession" on a first attempt: nothing ran, so the pool opens a new
// session and writes at sequence 1 under it.
TEST_F(RemoteWriteTest, ForgottenSessionIsRenewedBeforeAnyDelivery) {
    WriteNode node(psk, [](int) { return Fault::none; });
    auto pool = open(node.node());
    ASSERT_TRUE(exec(*pool, "a"));
    ASSERT_TRUE(exec(*pool, "b"));
    // Expiring after two writes makes c's first attempt meet an unknown session.
    node.sessions().expire_all();
    auto outcome = exec(*pool, "c");
    ASSERT_TRUE(outcome) << error_name(outcome.error()) << " " << kept.message;
    test::ExecRequest last = test::exec_request(node.exec_requests().back());
    EXPECT_EQ(last.session, 2u);
    EXPECT_EQ(last.sequence, 1u);
    EXPECT_EQ(node.sessions().applied()["c"], 1);
    ASSERT_TRUE(exec(*pool, "d"));
    EXPECT_EQ(test::exec_request(node.exec_requests().back()).sequence, 2u);
    close_remote_pool(std::move(pool));
}

// A write no frame can carry fails at once: nothing sent, nothing pending,
// the sequence unchanged.
TEST_F(RemoteWriteTest, OversizedWriteFailsDefinitely) {
    WriteNode node(psk, [](int) { return Fault::none; });
    auto pool = open(node.node());
    // A text of kMaxValueBytes bytes: the request carrying it is refused with FrameTooLarge before
    // sending.
    std::string big(kMaxValueBytes, 'x');
    std::vector<TypedValue> params = {TypedValue::of_text(big.data(), big.size())};
    auto refused = exec(*pool, "insert", params);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::FrameTooLarge);
    EXPECT_FALSE(pool->pending);
    EXPECT_TRUE(node.exec_requests().empty());
    ASSERT_TRUE(exec(*pool, "small"));
    // Sequence 1: the refused write consumed none.
    EXPECT_EQ(test::exec_request(node.exec_requests().back()).sequence, 1u);
    close_remote_pool(std::move(pool));
}

// A latch the node's script waits on, so a test holds a write at the node.
class Latch {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Marks entry before blocking, so wait_entered can see that a handler holds a write; then
    // blocks until open.
    void wait() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    // Returns false if no handler entered within ms.
    bool wait_entered(uint64_t ms) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return entered_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    bool entered_ = false;
};

// Polls with yield rather than sleeping; returns false once more than ms have passed.
bool wait_until(uint64_t ms, const std::function<bool()>& condition) {
    uint64_t start = platform::monotonic_ns();
    while (!condition()) {
        if (elapsed_ms_since(start) > ms) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST_F(RemoteWriteTest, WriteTurnsInArrivalOrderAndTheirLimits) {
    Latch latch;
    test::FakeSessions sessions;
    FakeNode node(test::with_status([&](const std::string& request) {
                      if (test::op_of(request) == "session") return Reply::answer(sessions.open_session());
                      test::ExecRequest e = test::exec_request(request);
                      if (e.sql == "slow") latch.wait();
                      return Reply::answer(sessions.exec(e.session, e.sequence, e.sql));
                  }),
                  psk.node_options());
    RemotePoolConfig config = psk.config({node.seed()});
    config.write_queue_timeout_ms = 100;
    auto created = create_remote_pool(config);
    ASSERT_TRUE(created);
    RemotePool& pool = **created;

    // A placeholder until the thread assigns the real outcome.
    Result<WriteOutcome> slow_outcome = fail(Error::None);
    std::thread slow([&] {
        ServerError own;
        slow_outcome = remote_exec(pool, "slow", {}, own);
    });
    // The slow write now holds the write turn at the node.
    ASSERT_TRUE(latch.wait_entered(5000));
    uint64_t start = platform::monotonic_ns();
    ServerError own;
    auto queued = remote_exec(pool, "second", {}, own);
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error(), Error::WriteQueueTimeout);
    // The second writer waited the full 100 ms queue limit and then gave up.
    EXPECT_GE(elapsed_ms_since(start), 100u);
    {
        std::lock_guard lock(pool.mutex);
        // The timed-out writer has left the queue.
        EXPECT_EQ(pool.write_queue.head, nullptr);
    }

    // Without a limit, the second writer waits; close fails it with Closed
    // and returns once the writer holding the turn has finished.
    pool.write_queue_timeout_ms = 0;
    Result<WriteOutcome> waiting_outcome = fail(Error::None);
    std::thread waiting([&] {
        ServerError mine;
        waiting_outcome = remote_exec(pool, "third", {}, mine);
    });
    // Waits until the third writer is queued, so close finds a waiter to fail.
    ASSERT_TRUE(wait_until(5000, [&] {
        std::lock_guard lock(pool.mutex);
        return pool.write_queue.head != nullptr;
    }));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        close_remote_pool(std::move(*created));
        closed = true;
    });
    waiting.join();
    EXPECT_EQ(waiting_outcome.error(), Error::Closed);
    // close has not returned while slow still holds the turn.
    EXPECT_FALSE(closed.load());
    latch.open();
    slow.join();
    closer.join();
    ASSERT_TRUE(slow_outcome) << error_name(slow_outcome.error());
    // Neither queued write ever reached the node.
    EXPECT_EQ(sessions.applied().count("third"), 0u);
    EXPECT_EQ(sessions.applied().count("second"), 0u);
}

TEST_F(RemoteWriteTest, TwoWritersTakeConsecutiveSequences) {
    WriteNode node(psk, [](int) { return Fault::none; });
    auto pool = open(node.node());
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; t++) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 20; i++) {
                ServerError own;
                EXPECT_TRUE(remote_exec(*pool, "w" + std::to_string(t) + "-" + std::to_string(i), {}, own));
            }
        });
    }
    for (auto& w : writers) w.join();
    auto sent = node.exec_requests();
    ASSERT_EQ(sent.size(), 40u);
    // Sent in order, the sequences run exactly 1 to 40: the two threads' writes never share or
    // skip a number.
    for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(test::exec_request(sent[i]).sequence, i + 1);
    close_remote_pool(std::move(pool));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Mutual TLS with the shared secret on top: the node must see the client's
// certificate and pass the challenge before it takes a write.
TEST(RemoteWriteTls, WritesOverTlsWithTheSecretOnTop) {
    test::PskFixture psk;
    const auto& tls = test::tls_fixtures();
    // A mutual context, so the node checks the client's certificate, and the secret is set on the
    // node as well.
    TlsContext node_tls = *tls_server_context_mutual(TlsFiles{tls.crt("node1"), tls.key("node1"), tls.ca});
    test::FakeSessions sessions;
    FakeNode node(test::with_status([&](const std::string& request) {
                      if (test::op_of(request) == "session") return Reply::answer(sessions.open_session());
                      test::ExecRequest e = test::exec_request(request);
                      return Reply::answer(sessions.exec(e.session, e.sequence, e.sql));
                  }),
                  {.tls = &node_tls, .secret = psk.secret.secret});
    RemotePoolConfig config;
    config.seeds = {node.seed()};
    config.tls = TlsFiles{tls.crt("admin"), tls.key("admin"), tls.ca};
    // The secret file is given on top of TLS; it is what lets the node's challenge pass.
    config.auth_file = psk.secret.path;
    auto pool = create_remote_pool(config);
    ASSERT_TRUE(pool) << error_name(pool.error());
    ServerError kept;
    auto outcome = remote_exec(**pool, "a", {}, kept);
    ASSERT_TRUE(outcome) << error_name(outcome.error());
    EXPECT_EQ(sessions.applied()["a"], 1);
    close_remote_pool(std::move(*pool));

    // Without the secret the node refuses the connection.
    config.auth_file.reset();
    // A short connect budget, so the refusal returns quickly.
    config.connect_timeout_ms = 200;
    auto refused = create_remote_pool(config);
    EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace qv
