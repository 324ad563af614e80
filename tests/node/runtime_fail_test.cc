// A node's fatal errors: only the first counts, and the host reads its name.
#include <gtest/gtest.h>

#include <mutex>

#include "node/node_stop.h"
#include "tests/node/runtime_test_support.h"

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

}  // namespace
}  // namespace qv::test
