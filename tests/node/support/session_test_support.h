// A runtime around an engine of a small group, with links to every other
// member that count as connected but have no writer: what the peer session
// queues stays on them for the test to read. Frames are fed to the
// handlers directly, or through a real inbound connection.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "engine/consensus/paxos_message.h"
#include "node/replication/peer_session.h"
#include "tests/node/support/runtime_test_support.h"
#include "transport/frame_format.h"

namespace qv::test {

struct SessionMember {
    uint32_t id;
    NodeRole role;
};

class SessionFixture : public ::testing::Test {
protected:
    void TearDown() override { close(); }

    // Opens node `self` with role `role` among `members`; the voters are
    // the voting members. The engine runs on `fs` when set, in
    // `config.settings.data_dir` when set (a new directory otherwise).
    void open(uint32_t self, NodeRole role, std::vector<SessionMember> members);
    void close();

    std::shared_ptr<PeerLink> link(uint32_t peer);
    // Frames queued on the link to `peer`, oldest first; emptied.
    std::vector<ReceivedFrame> take_frames(uint32_t peer);
    std::vector<FrameKind> kinds(const std::vector<ReceivedFrame>& frames);

    // A consensus_message payload: configuration id, then the message.
    static std::vector<uint8_t> consensus_payload(uint64_t configuration_id, const PaxosMessage& m);
    uint64_t configuration_id();
    bool failed();

    // The write value naming payload `hash`.
    static PaxosValue write_value(const Digest& hash);
    static PaxosMessage message(MessageKind kind, uint32_t from, uint32_t to);

    // What the accept loop does with a connection; the member's end back
    // after its hello (database id of this node unless `database_id`).
    std::unique_ptr<Connection> connect_member(uint32_t id, const DatabaseId* database_id = nullptr,
                                               std::optional<uint64_t> configuration_id = std::nullopt);

    NodeConfig config;
    platform::Fs* fs = nullptr;
    std::unique_ptr<NodeRuntime> node;
};

}  // namespace qv::test
