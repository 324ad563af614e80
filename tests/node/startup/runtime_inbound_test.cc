// Accepted member connections: the hello, the shared-secret handshake or the
// certificate's name bound to a peer id, eviction of a peer's oldest
// connection, and frames handed on; the runtime may go as soon as the last
// connection released its slot.
#include <gtest/gtest.h>

#include <mutex>

#include "node/inbound/accept_loop.h"
#include "node/inbound/inbound_session.h"
#include "node/runtime/node_stop.h"
#include "tests/node/support/runtime_test_support.h"
#include "transport/hello_format.h"
#include "transport/psk_handshake.h"

namespace qv::test {
namespace {

// Each test fills config first and only then calls open(), which builds the runtime from it and
// adds members 2 to 11, so settings changed after open() do not reach that runtime.
class RuntimeInbound : public ::testing::Test {
protected:
    // Members 2 to 11 of this node's database may open peer sessions.
    void open() {
        node = make_test_runtime(config);
        for (uint32_t id = 2; id < 12; id++) node->transport.members.push_back({"127.0.0.1", id, 1, NodeRole::DataVoter});
    }
    void TearDown() override {
        // A test that releases the runtime itself leaves node empty, and there is then nothing to
        // stop or drain.
        if (!node) return;
        // The order matters: the stop ends the connection threads, the drain waits for them, and
        // only then is the runtime freed, since each detached thread holds a raw pointer to it.
        node_stop(*node);
        wait_inbound_drained(*node);
        release_test_runtime(std::move(node));
    }
    // What the accept loop does with a new connection; the client's end back.
    platform::Socket serve() {
        // The first end is served by the runtime, and the second is handed back for the test to
        // act as the remote side.
        auto pair = *platform::socket_pair();
        EXPECT_TRUE(admit_inbound_connection(*node, pair.first).has_value());
        // The thread is detached, so only wait_inbound_drained tells when it no longer touches the
        // runtime.
        auto thread = *platform::Thread::spawn([n = node.get(), s = pair.first] { inbound_connection_main(*n, s); });
        thread.detach();
        return pair.second;
    }
    // A member's side: the hello, then the handshake when there is a secret.
    std::unique_ptr<Connection> member(uint32_t node_id, const std::vector<uint8_t>& secret = {}) {
        auto connection = Connection::over_socket(serve());
        Hello hello;
        hello.connection_class = ConnectionClass::node;
        hello.node_id = node_id;
        hello.database_id = node->engine->database_id;
        // The encoded hello is kept because the shared-secret handshake is given the same bytes
        // that went out in the hello frame.
        HelloBytes bytes = encode_hello(hello);
        EXPECT_TRUE(write_frame(connection->writer(), FrameKind::hello, bytes).has_value());
        EXPECT_TRUE(connection->writer().flush().has_value());
        if (!secret.empty()) {
            auto session = psk_client_handshake(connection->reader(), connection->writer(), secret, bytes);
            // A null result tells the caller that the handshake failed, which is how
            // WrongSecretIsRefusedWithoutAFrame sees the refusal.
            if (!session) return nullptr;
            connection->set_auth_session(std::move(*session));
        }
        return connection;
    }
    uint64_t frames_received() {
        std::lock_guard lock(node->mutex);
        return node->peer_frames_received;
    }
    std::optional<uint32_t> bound_peer(size_t at) {
        std::lock_guard lock(node->mutex);
        // Indexes follow the order in which the tests admit connections; the result is empty both
        // past the end and for a connection not yet bound to a peer.
        return at < node->inbound.size() ? node->inbound[at].peer : std::nullopt;
    }
    NodeConfig config;
    std::unique_ptr<NodeRuntime> node;
};

TEST_F(RuntimeInbound, MemberWithTheSecretIsBoundAndItsFramesCounted) {
    const std::vector<uint8_t> secret(40, 7);
    config.settings.transport_secret = NodeSecret(secret);
    open();
    auto peer = member(2, secret);
    ASSERT_TRUE(peer);
    for (uint8_t i = 0; i < 3; i++) {
        // A payload request of one byte is ignored and the session goes on.
        ASSERT_TRUE(write_connection_frame(*peer, FrameKind::payload_request, std::span(&i, 1)).has_value());
    }
    ASSERT_TRUE(peer->writer().flush().has_value());
    // Frames are counted on the connection's own thread, so the count is polled rather than read
    // at once.
    EXPECT_TRUE(wait_until([&] { return frames_received() == 3; }));
    EXPECT_EQ(bound_peer(0), 2u);
    std::lock_guard lock(node->mutex);
    // Once the peer is bound, its handshake deadline is cleared to 0 and only the idle deadline
    // applies.
    EXPECT_EQ(node->inbound[0].handshake_deadline, 0u);
    EXPECT_EQ(node->inbound[0].idle_deadline, config.settings.idle_timeout_ms);
}

TEST_F(RuntimeInbound, WrongSecretIsRefusedWithoutAFrame) {
    config.settings.transport_secret = NodeSecret(std::vector<uint8_t>(40, 7));
    open();
    // The node and the member hold different secrets, so the member's handshake fails and member()
    // returns null.
    auto peer = member(2, std::vector<uint8_t>(40, 8));
    EXPECT_FALSE(peer);
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(node->mutex);
        // A count of 0 shows that the refused connection gave its slot back.
        return node->active_inbound == 0;
    }));
    EXPECT_EQ(frames_received(), 0u);
}

TEST_F(RuntimeInbound, ThirdConnectionOfAPeerEvictsItsOldest) {
    open();
    // Waiting for the first connection to be bound fixes it as the oldest link of peer 2.
    auto first = member(2);
    EXPECT_TRUE(wait_until([&] { return bound_peer(0) == 2u; }));
    auto second = member(2);
    auto other = member(3);
    // Peer 2 holds indexes 0 and 1 and peer 3 holds index 2, so all three are bound before the
    // third link of peer 2 arrives.
    EXPECT_TRUE(wait_until([&] { return bound_peer(2) == 3u; }));
    EXPECT_FALSE(closed_by_peer(first->socket(), 50));
    auto third = member(2);
    // Under the per-peer limit of 2, the third link of peer 2 cuts peer 2's oldest link, while its
    // second link and peer 3's link stay open.
    EXPECT_TRUE(closed_by_peer(first->socket(), 5000));
    EXPECT_FALSE(closed_by_peer(second->socket(), 50));
    EXPECT_FALSE(closed_by_peer(other->socket(), 0));
}

TEST_F(RuntimeInbound, NoPerPeerLimitNeverEvicts) {
    // A limit of 0 turns the per-peer cap off, so all four links of peer 2 stay open.
    config.settings.per_peer_connections = 0;
    open();
    std::vector<std::unique_ptr<Connection>> peers;
    for (int i = 0; i < 4; i++) peers.push_back(member(2));
    EXPECT_TRUE(wait_until([&] { return bound_peer(3) == 2u; }));
    for (auto& p : peers) EXPECT_FALSE(closed_by_peer(p->socket(), 0));
}

TEST_F(RuntimeInbound, CertificateMustNameTheHelloNode) {
    const TlsFixtures& tls = tls_fixtures();
    open();
    // The mutual TLS context is installed after open() but before any serve(), so every connection
    // accepted below must complete TLS first.
    node->server_tls.emplace(*tls_server_context_mutual({tls.crt("node1"), tls.key("node1"), tls.ca}));
    auto client = *tls_client_context({tls.crt("node2"), tls.key("node2"), tls.ca});
    // The client presents node 2's certificate. A hello claiming 7 is cut before its frame counts,
    // while one claiming 2 is bound and its one frame is counted; the count starts at 0 from the
    // first pass, so exactly 1 is expected.
    for (uint32_t claimed : {7u, 2u}) {
        auto connection = Connection::over_socket(serve());
        ASSERT_TRUE(connection->start_tls(client, TlsSide::connect, true).has_value());
        Hello hello;
        hello.connection_class = ConnectionClass::node;
        hello.node_id = claimed;
        hello.database_id = node->engine->database_id;
        ASSERT_TRUE(write_frame(connection->writer(), FrameKind::hello, encode_hello(hello)).has_value());
        uint8_t byte = 1;
        ASSERT_TRUE(write_frame(connection->writer(), FrameKind::consensus_message, std::span(&byte, 1)).has_value());
        ASSERT_TRUE(connection->writer().flush().has_value());
        if (claimed == 7) {
            EXPECT_TRUE(closed_by_peer(connection->socket(), 5000));
            EXPECT_EQ(frames_received(), 0u);
        } else {
            EXPECT_TRUE(wait_until([&] { return frames_received() == 1; }));
        }
    }
}

// The stop cuts every connection; the runtime is released the moment the
// count of connection threads reaches 0 (AddressSanitizer sees any later
// touch of it).
TEST_F(RuntimeInbound, RuntimeIsFreedAsSoonAsTheLastSlotIsReleased) {
    open();
    std::vector<std::unique_ptr<Connection>> peers;
    for (uint32_t id = 2; id < 12; id++) peers.push_back(member(id));
    // Members 2 to 11 fill indexes 0 to 9, so a peer bound at index 9 means all ten links are in.
    EXPECT_TRUE(wait_until([&] { return bound_peer(9).has_value(); }));
    node_stop(*node);
    wait_inbound_drained(*node);
    // node is now empty, so TearDown returns early and does not touch the freed runtime.
    release_test_runtime(std::move(node));
    for (auto& p : peers) EXPECT_TRUE(closed_by_peer(p->socket(), 5000));
}

}  // namespace
}  // namespace qv::test
