// A node's fatal errors (only the first counts, and the host reads its
// name) and the requests that stop it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "node/runtime/node_stop.h"
#include "platform/clock.h"
#include "tests/node/support/runtime_test_support.h"

namespace qv::test {
namespace {

TEST(RuntimeFail, OnlyTheFirstFatalErrorCounts) {
    NodeConfig config;
    auto node = make_test_runtime(config);
    {
        std::lock_guard lock(node->mutex);
        node_fail(*node, Error::StorageFailed);
        node_fail(*node, Error::ChainMismatch);
        EXPECT_EQ(node->first_error, Error::StorageFailed);
        EXPECT_TRUE(node->failed);
        EXPECT_TRUE(node->stop_after_failure);
        EXPECT_TRUE(node->engine->failed);
    }
    EXPECT_EQ(node_failure_message(config.outcome), "StorageFailed");
    release_test_runtime(std::move(node));
}

class RuntimeStopRequest : public ::testing::Test {
protected:
    void SetUp() override { node = make_test_runtime(config); }
    void TearDown() override { release_test_runtime(std::move(node)); }
    NodeConfig config;
    std::unique_ptr<NodeRuntime> node;
};

// The first request decides whether the stop came from a client; a later
// one changes nothing.
TEST_F(RuntimeStopRequest, FirstRequestDecidesWhoAsked) {
    begin_node_shutdown(*node, false);
    begin_node_shutdown(*node, true);
    EXPECT_TRUE(node->shutting_down.load());
    std::lock_guard lock(node->mutex);
    EXPECT_FALSE(node->stopped_by_client);
}

// A client's stop waits for its answer to go out, and no longer than 250 ms.
TEST_F(RuntimeStopRequest, ClientStopWaitsForItsAnswerAtMost250Ms) {
    begin_node_shutdown(*node, true);
    uint64_t started = platform::monotonic_ms();
    node_stop(*node);
    EXPECT_GE(platform::monotonic_ms() - started, 250u);
    std::lock_guard lock(node->mutex);
    EXPECT_EQ(node->stop_answer_sent, 1);
}

TEST_F(RuntimeStopRequest, AnswerSentEndsTheWait) {
    begin_node_shutdown(*node, true);
    std::atomic<bool> stopped{false};
    auto stopper = *platform::Thread::spawn([&] {
        node_stop(*node);
        stopped = true;
    });
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(node->mutex);
        return node->stop_answer_sent == 1;
    }));
    mark_stop_answer_sent(*node);
    EXPECT_TRUE(wait_until([&] { return stopped.load(); }));
    stopper.join();
}

TEST_F(RuntimeStopRequest, FailedNodeDoesNotWaitForTheAnswer) {
    begin_node_shutdown(*node, true);
    {
        std::lock_guard lock(node->mutex);
        node_fail(*node, Error::StorageFailed);
    }
    node_stop(*node);
    std::lock_guard lock(node->mutex);
    EXPECT_EQ(node->stop_answer_sent, 0);
}

}  // namespace
}  // namespace qv::test
