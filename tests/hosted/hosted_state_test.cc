// The state a hosted member reports and the calls it refuses once its node
// has ended, read from the outcome the node thread publishes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/hosted/cluster_handle.h"

namespace qv::test {
namespace {

// A handle whose node never ran: the tests publish its outcome themselves.
struct BareHandle {
    // Its HostedMember is default-made, so the tests write its config and outcome directly.
    ClusterHandle handle;
    BareHandle() { handle.member = std::make_unique<HostedMember>(); }
    NodeConfig& config() { return handle.member->config; }
};

// The buffer is filled with 'x' so that bytes the call leaves unwritten are caught. The text is
// read up to the first NUL within length, and length 0 reads nothing. The default of 129 fits a
// 128-byte name and its NUL.
std::string state_text(const ClusterHandle& h, uint32_t* state, size_t length = 129) {
    char buffer[129];
    std::memset(buffer, 'x', sizeof(buffer));
    *state = qavelbase_cluster_state(&h, buffer, length);
    return length == 0 ? std::string() : std::string(buffer, strnlen(buffer, length));
}

// Codes as they appear here: 0 running, 1 stop requested, 2 stopped, and 4 failed. The text stays
// empty unless the state is failed.
TEST(HostedState, RunningStoppingStoppedAndFailed) {
    uint32_t state = 99;
    BareHandle running;
    EXPECT_EQ(state_text(running.handle, &state), "");
    EXPECT_EQ(state, 0u);

    BareHandle stopping;
    stopping.config().outcome.stop_requested.store(1);
    EXPECT_EQ(state_text(stopping.handle, &state), "");
    EXPECT_EQ(state, 1u);

    BareHandle stopped;
    publish_node_outcome(stopped.config().outcome, NodeStartStatus::Stopped);
    EXPECT_EQ(state_text(stopped.handle, &state), "");
    EXPECT_EQ(state, 2u);

    BareHandle refused;  // a configuration the node refused ends as stopped, not failed
    publish_node_outcome(refused.config().outcome, NodeStartStatus::InvalidConfiguration);
    EXPECT_EQ(state_text(refused.handle, &state), "");
    EXPECT_EQ(state, 2u);

    BareHandle unnamed;
    publish_node_outcome(unnamed.config().outcome, NodeStartStatus::Failed);
    EXPECT_EQ(state_text(unnamed.handle, &state), "LocalNodeFailed");
    EXPECT_EQ(state, 4u);

    // A stored name wins even while the thread still runs.
    BareHandle named;
    // A name is stored but no outcome is published, and the state is still 4.
    copy_error_name(named.config().settings, Error::InputOutput);
    EXPECT_EQ(state_text(named.handle, &state), "InputOutput");
    EXPECT_EQ(state, 4u);
}

// Length 5 gives four 'n's and the NUL, and length 1 gives only the NUL. The code stays 4 either
// way.
TEST(HostedState, AFailureNameOf128BytesArrivesWhole) {
    BareHandle failed;
    const std::string name(128, 'n');
    copy_error_name(failed.config().settings, name);
    uint32_t state = 0;
    EXPECT_EQ(state_text(failed.handle, &state), name);
    EXPECT_EQ(state, 4u);
    // A shorter buffer gets what fits and its NUL.
    EXPECT_EQ(state_text(failed.handle, &state, 5), "nnnn");
    EXPECT_EQ(state_text(failed.handle, &state, 1), "");
    EXPECT_EQ(state, 4u);
}

TEST(HostedState, NullHandleAndNullBuffer) {
    char buffer[4] = "abc";
    // A null handle gives 2.
    EXPECT_EQ(qavelbase_cluster_state(nullptr, buffer, sizeof(buffer)), 2u);
    BareHandle failed;
    publish_node_outcome(failed.config().outcome, NodeStartStatus::Failed);
    // A null buffer with a nonzero length gives 2. With length 0 it is accepted and the failed
    // state 4 comes back.
    EXPECT_EQ(qavelbase_cluster_state(&failed.handle, nullptr, 4), 2u);
    EXPECT_EQ(qavelbase_cluster_state(&failed.handle, nullptr, 0), 4u);
    EXPECT_STREQ(qavelbase_cluster_errmsg(nullptr), "invalid cluster handle");
}

// For each ended node, the call returns Failure and a null answer, and the error message comes
// from the outcome. A stored name makes even a Stopped outcome read LocalNodeFailed. An empty
// client slot afterwards shows that the call never connected.
TEST(HostedState, CallsOnAnEndedNodeFailWithoutDialling) {
    struct Case {
        NodeStartStatus status;
        bool named;
        const char* message;
    };
    for (Case c : {Case{NodeStartStatus::Stopped, false, "LocalNodeStopped"},
                   Case{NodeStartStatus::Failed, false, "LocalNodeFailed"},
                   Case{NodeStartStatus::Stopped, true, "LocalNodeFailed"}}) {
        BareHandle ended;
        if (c.named) copy_error_name(ended.config().settings, Error::InputOutput);
        publish_node_outcome(ended.config().outcome, c.status);
        // The message is empty until the call sets it.
        EXPECT_STREQ(qavelbase_cluster_errmsg(&ended.handle), "");
        // Seeded with a non-null pointer, so a null answer afterwards shows that the call cleared
        // it.
        char* answer = reinterpret_cast<char*>(&ended);
        EXPECT_EQ(qavelbase_cluster_call(&ended.handle, R"({"op":"status"})", false, &answer), StatusCode::Failure);
        EXPECT_EQ(answer, nullptr);
        EXPECT_STREQ(qavelbase_cluster_errmsg(&ended.handle), c.message);
        EXPECT_FALSE(ended.handle.member->client_slot.connection) << "the call dialled";
    }
    BareHandle any;
    char* answer = nullptr;
    // A null handle, a null request or a null answer pointer is refused as Misuse, even on a node
    // that has not ended.
    EXPECT_EQ(qavelbase_cluster_call(nullptr, "{}", false, &answer), StatusCode::Misuse);
    EXPECT_EQ(qavelbase_cluster_call(&any.handle, nullptr, false, &answer), StatusCode::Misuse);
    EXPECT_EQ(qavelbase_cluster_call(&any.handle, "{}", false, nullptr), StatusCode::Misuse);
}

}  // namespace
}  // namespace qv::test
