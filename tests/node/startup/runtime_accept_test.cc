// The accept loop: the admission limit, the handshake deadline, and accept
// failures that must either be ridden out or end the node as a failure.
#include <errno.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/socket.h"
#include "tests/node/support/runtime_test_support.h"
#include "transport/connection.h"

namespace qv::test {
namespace {

class RuntimeAccept : public ::testing::Test {
protected:
    void start(uint64_t connect_deadline_ms = 10'000) {
        set_test_node_settings(node.config.settings, 1, unused_loopback_port());
        node.config.settings.connect_deadline_ms = connect_deadline_ms;
        node.start();
        ASSERT_TRUE(node.wait_listening()) << node.diagnostics();
    }
    void TearDown() override {
        for (platform::Socket s : held) platform::close_socket(s);
        platform::inject_accept_failure(0);
        node.stop();
    }
    platform::Socket open() {
        auto s = node.connect();
        EXPECT_TRUE(s.has_value());
        held.push_back(*s);
        return *s;
    }
    RunningNode node;
    std::vector<platform::Socket> held;
};

// Three members: the limit is 4 x 3 + 16 = 28, and connections that have not
// said hello hold at most half of it: the 15th silent one cuts the oldest.
TEST_F(RuntimeAccept, SilentConnectionsHoldHalfOfFourPerMemberPlusSixteen) {
    NodeSettings& s = node.config.settings;
    s.members = {{"127.0.0.1", 1, 0, NodeRole::DataVoter},
                 {"127.0.0.1", 2, unused_loopback_port(), NodeRole::DataVoter},
                 {"127.0.0.1", 3, unused_loopback_port(), NodeRole::DataVoter}};
    set_test_node_settings(s, 1, unused_loopback_port());
    s.members[0].port = s.listen_port;
    node.start();
    ASSERT_TRUE(node.wait_listening()) << node.diagnostics();
    // The probe connections above may still hold places for a moment: then
    // go round again.
    std::vector<platform::Socket> first;
    ASSERT_TRUE(wait_until([&] {
        for (platform::Socket x : first) platform::close_socket(x);
        first.clear();
        for (int i = 0; i < 14; i++) first.push_back(*node.connect());
        bool kept = true;
        for (platform::Socket x : first) kept = kept && !closed_by_peer(x, 0);
        first.push_back(*node.connect());
        bool cut = closed_by_peer(first[0], 2000);
        for (size_t i = 1; i < first.size(); i++) kept = kept && !closed_by_peer(first[i], 0);
        return kept && cut;
    }));
    held = first;
}

TEST_F(RuntimeAccept, SilentClientIsCutAtTheHandshakeDeadline) {
    start(100);
    platform::Socket silent = open();
    EXPECT_TRUE(closed_by_peer(silent, 5000));
}

// A client stalled inside the TLS handshake, and one stalled after it
// without a hello, are both cut at the handshake deadline.
TEST_F(RuntimeAccept, TlsClientsStalledBeforeTheirHelloAreCut) {
    const TlsFixtures& tls = tls_fixtures();
    NodeSettings& s = node.config.settings;
    set_test_node_settings(s, 1, unused_loopback_port());
    s.insecure_test_tcp = false;
    s.tls_enabled = true;
    s.tls_cert_path = tls.crt("node1");
    s.tls_key_path = tls.key("node1");
    s.tls_ca_path = tls.ca;
    s.connect_deadline_ms = 100;
    node.start();
    ASSERT_TRUE(node.wait_listening()) << node.diagnostics();
    platform::Socket in_handshake = open();
    auto after_handshake = Connection::over_socket(*node.connect());
    auto client = *tls_client_context({tls.crt("node2"), tls.key("node2"), tls.ca});
    ASSERT_TRUE(after_handshake->start_tls(client, TlsSide::connect, true).has_value());
    EXPECT_TRUE(closed_by_peer(in_handshake, 5000));
    EXPECT_TRUE(closed_by_peer(after_handshake->socket(), 5000));
}

TEST_F(RuntimeAccept, NoHandshakeDeadlineKeepsASilentClient) {
    start(0);
    platform::Socket silent = open();
    EXPECT_FALSE(closed_by_peer(silent, 300));
}

TEST_F(RuntimeAccept, AbortedAndExhaustedAcceptsAreRiddenOut) {
    start();
    for (int error_number : {ECONNABORTED, EPROTO, EMFILE, ENOBUFS}) {
        platform::inject_accept_failure(error_number);
        open();  // lets the blocked accept return, so the next one fails
        platform::Socket later = open();
        EXPECT_FALSE(closed_by_peer(later, 100)) << error_number;
        EXPECT_FALSE(node_done(node.config.outcome)) << error_number;
    }
    ASSERT_TRUE(node.stop());
    EXPECT_EQ(node.status(), NodeStartStatus::Stopped);
}

TEST_F(RuntimeAccept, OtherAcceptErrorEndsTheNodeAsAFailure) {
    start();
    platform::inject_accept_failure(EINVAL);
    open();
    ASSERT_TRUE(node.wait_done());
    EXPECT_EQ(node.status(), NodeStartStatus::Failed);
    EXPECT_EQ(node.failure(), "Unexpected");
}

}  // namespace
}  // namespace qv::test
