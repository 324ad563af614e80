// The node configuration record: its wiring, the first-error-wins failure
// name, and the outcome published to other threads.
#include <gtest/gtest.h>

#include <string>

#include "node/config/node_config.h"
#include "platform/thread.h"

namespace qv {
namespace {

TEST(NodeConfigRecord, SettingsPointIntoTheOutcome) {
    NodeConfig config;
    EXPECT_EQ(config.settings.stop_request, &config.outcome.stop_requested);
    EXPECT_EQ(config.settings.failure_len_ptr, &config.outcome.failure_message_len);
    EXPECT_EQ(config.settings.failure_ptr, &config.outcome.failure_message);
    // A copy of the settings (the node's own) still reaches the host's bytes.
    NodeSettings copy = config.settings;
    config.outcome.stop_requested.store(1);
    EXPECT_EQ(copy.stop_request->load(), 1);
}

TEST(NodeConfigRecord, StartsRunningWithNoFailure) {
    NodeConfig config;
    EXPECT_FALSE(node_done(config.outcome));
    EXPECT_EQ(node_status(config.outcome), NodeStartStatus::Running);
    EXPECT_EQ(static_cast<uint8_t>(node_status(config.outcome)), 255);
    EXPECT_EQ(node_failure_message(config.outcome), "");
}

TEST(NodeConfigRecord, FirstErrorNameWinsAndIsCutAt128Bytes) {
    NodeConfig config;
    copy_error_name(config.settings, Error::StorageFailed);
    copy_error_name(config.settings, Error::TrimRegression);
    EXPECT_EQ(node_failure_message(config.outcome), "StorageFailed");

    NodeConfig other;
    copy_error_name(other.settings, std::string(200, 'e'));
    EXPECT_EQ(node_failure_message(other.outcome), std::string(128, 'e'));

    // Settings without a buffer take nothing and do not crash.
    NodeSettings detached;
    copy_error_name(detached, Error::StorageFailed);
}

TEST(NodeConfigRecord, SecretCopiesAreIndependent) {
    NodeSettings s;
    s.transport_secret = NodeSecret(std::vector<uint8_t>(40, 7));
    NodeSettings copy = s;
    s.transport_secret = NodeSecret();
    EXPECT_TRUE(s.transport_secret.empty());
    ASSERT_EQ(copy.transport_secret.size(), 40u);
    EXPECT_EQ(copy.transport_secret.view()[39], 7);
}

// The reader sees "done" only after the status and the name it goes with.
TEST(NodeConfigRecord, OutcomeIsPublishedWithDone) {
    NodeConfig config;
    auto node = platform::Thread::spawn([&] {
        copy_error_name(config.settings, Error::Timeout);
        publish_node_outcome(config.outcome, NodeStartStatus::Failed);
    });
    ASSERT_TRUE(node.has_value());
    // No join before the reads: only the done flag orders them.
    while (!node_done(config.outcome)) {
    }
    EXPECT_EQ(node_status(config.outcome), NodeStartStatus::Failed);
    EXPECT_EQ(node_failure_message(config.outcome), "Timeout");
    node->join();
}

}  // namespace
}  // namespace qv
