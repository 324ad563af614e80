// Who gets in when the inbound limit is reached: identified clients fill it
// and the next client is refused, a member's link is kept past it, and
// connections that never finish their hello hold only half of it, the
// oldest of them cut to make room, so a port flooded with silent
// connections still lets clients and members in.
#include <gtest/gtest.h>

#include <mutex>

#include "node/inbound/accept_loop.h"
#include "node/config/client_identity.h"
#include "node/runtime/inbound_auth.h"
#include "node/inbound/inbound_session.h"
#include "node/runtime/node_stop.h"
#include "tests/node/support/runtime_test_support.h"
#include "transport/hello_format.h"

namespace qv::test {
namespace {

// Holds a client connection open until the client or the stop ends it.
void hold_client(NodeRuntime& node, Connection& connection, const ClientIdentity&) {
    while (read_peer_frame(node, connection)) {
    }
}

class RuntimeAdmission : public ::testing::Test {
protected:
    static constexpr uint64_t kLimit = 4;

    void SetUp() override {
        config.settings.max_inbound_connections = kLimit;
        config.settings.client_server = hold_client;
        node = make_test_runtime(config);
        for (uint32_t id = 1; id <= 3; id++) node->transport.members.push_back({"127.0.0.1", id, 1, NodeRole::DataVoter});
    }
    void TearDown() override {
        node_stop(*node);
        wait_inbound_drained(*node);
        release_test_runtime(std::move(node));
    }
    // What the accept loop does with a new connection; the caller's end.
    std::unique_ptr<Connection> accept() {
        auto pair = *platform::socket_pair();
        EXPECT_TRUE(admit_inbound_connection(*node, pair.first).has_value());
        auto thread = *platform::Thread::spawn([n = node.get(), s = pair.first] { inbound_connection_main(*n, s); });
        thread.detach();
        return Connection::over_socket(pair.second);
    }
    std::unique_ptr<Connection> hello(ConnectionClass kind, uint32_t node_id) {
        auto connection = accept();
        Hello h;
        h.connection_class = kind;
        h.node_id = node_id;
        h.database_id = node->engine->database_id;
        EXPECT_TRUE(write_frame(connection->writer(), FrameKind::hello, encode_hello(h)).has_value());
        EXPECT_TRUE(connection->writer().flush().has_value());
        return connection;
    }
    // Identified connections: (clients, member links).
    std::pair<uint64_t, uint64_t> identified() {
        std::lock_guard lock(node->mutex);
        std::pair<uint64_t, uint64_t> n{0, 0};
        for (const InboundConnection& r : node->inbound)
            if (r.identified && !r.evicted) (r.peer ? n.second : n.first)++;
        return n;
    }

    NodeConfig config;
    std::unique_ptr<NodeRuntime> node;
};

TEST_F(RuntimeAdmission, ClientsFillTheLimitAndMembersAreKeptPastIt) {
    std::vector<std::unique_ptr<Connection>> clients;
    for (uint64_t i = 0; i < kLimit; i++) {
        clients.push_back(hello(ConnectionClass::client, 0));
        ASSERT_TRUE(wait_until([&] { return identified().first == i + 1; }));
    }
    auto refused = hello(ConnectionClass::client, 0);
    EXPECT_TRUE(closed_by_peer(refused->socket(), 5000));
    // A hello that names a node outside the membership is no member link.
    auto stranger = hello(ConnectionClass::node, 9);
    EXPECT_TRUE(closed_by_peer(stranger->socket(), 5000));
    // Both other members get in although the clients fill the limit, and
    // the per-peer limit (2) still evicts the oldest link of a member.
    // One at a time: with two handshake places a burst would cut its own
    // oldest member before its hello was read.
    std::vector<std::unique_ptr<Connection>> links;
    for (uint32_t id : {2u, 3u, 2u}) {
        links.push_back(hello(ConnectionClass::node, id));
        ASSERT_TRUE(wait_until([&] { return identified().second == links.size(); }));
    }
    auto third = hello(ConnectionClass::node, 2);
    EXPECT_TRUE(closed_by_peer(links[0]->socket(), 5000));
    for (size_t i = 1; i < links.size(); i++) EXPECT_FALSE(closed_by_peer(links[i]->socket(), 0));
    for (auto& c : clients) EXPECT_FALSE(closed_by_peer(c->socket(), 0));
    // A freed client place is taken by the next client.
    clients[0].reset();
    EXPECT_TRUE(wait_until([&] { return identified().first == kLimit - 1; }));
    auto next = hello(ConnectionClass::client, 0);
    EXPECT_TRUE(wait_until([&] { return identified().first == kLimit; }));
    EXPECT_FALSE(closed_by_peer(next->socket(), 0));
}

// Silent connections take at most half the limit: each new one cuts the
// oldest, while a client and a member that say hello are served throughout.
TEST_F(RuntimeAdmission, SilentConnectionsHoldHalfTheLimitAndCannotKeepOthersOut) {
    std::vector<std::unique_ptr<Connection>> silent;
    for (int i = 0; i < 2; i++) silent.push_back(accept());
    EXPECT_FALSE(closed_by_peer(silent[0]->socket(), 50));
    for (int round = 0; round < 6; round++) {
        silent.push_back(accept());
        EXPECT_TRUE(closed_by_peer(silent[silent.size() - 3]->socket(), 5000)) << round;
        EXPECT_FALSE(closed_by_peer(silent.back()->socket(), 0)) << round;
    }
    auto client = hello(ConnectionClass::client, 0);
    auto member = hello(ConnectionClass::node, 2);
    EXPECT_TRUE(wait_until([&] { return identified() == std::pair<uint64_t, uint64_t>{1, 1}; }));
    for (int i = 0; i < 4; i++) silent.push_back(accept());
    EXPECT_FALSE(closed_by_peer(client->socket(), 50));
    EXPECT_FALSE(closed_by_peer(member->socket(), 0));
}

}  // namespace
}  // namespace qv::test
