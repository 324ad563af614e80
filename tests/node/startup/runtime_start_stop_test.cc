// A node starts from its settings, serves its listener, and stops on its
// host's request with every thread and descriptor it opened released.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/socket.h"
#include "tests/node/support/runtime_test_support.h"
#include "tests/transport/test_support.h"
#include "transport/connection.h"
#include "transport/hello_format.h"

namespace qv::test {
namespace {

TEST(RuntimeStartStop, StopsCleanlyWithThreadsAndDescriptorsBack) {
    // Both baselines are taken before the node exists, so any thread or descriptor it leaves
    // behind shows in the counts below.
    const size_t threads = thread_baseline();
    const size_t fds = open_descriptor_count();
    {
        RunningNode node;
        set_test_node_settings(node.config.settings, 1, unused_loopback_port());
        node.start();
        ASSERT_TRUE(node.wait_listening()) << node.diagnostics();
        auto probe = node.connect();
        ASSERT_TRUE(probe.has_value());
        // The probe is closed at once; it only proves that the listener accepts before the stop.
        platform::close_socket(*probe);
        ASSERT_TRUE(node.stop());
        EXPECT_EQ(node.status(), NodeStartStatus::Stopped);
        EXPECT_EQ(node.failure(), "");
    }
    // Whatever a thread closes as it ends is closed once it is gone: both
    // counts are waited for.
    EXPECT_TRUE(wait_until([&] { return thread_count() == threads && open_descriptor_count() == fds; }))
        << thread_count() << " threads against " << threads << ", " << open_descriptor_count()
        << " descriptors against " << fds;
}

TEST(RuntimeStartStop, ServesAnOwnerOnlyUnixSocket) {
    RunningNode node;
    // Port 0 is passed because the node listens on the socket path set just below, not on a TCP
    // port.
    set_test_node_settings(node.config.settings, 1, 0);
    NodeSettings& s = node.config.settings;
    s.insecure_test_tcp = false;
    s.unix_socket_path = s.data_dir + "/node.sock";
    s.listen_host = s.unix_socket_path;
    node.start();
    ASSERT_TRUE(node.wait_listening()) << "status " << int(node.status()) << " " << node.failure();
    auto probe = node.connect();
    ASSERT_TRUE(probe.has_value());
    platform::close_socket(*probe);
    struct stat st{};
    ASSERT_EQ(stat(s.unix_socket_path.c_str(), &st), 0);
    // Only the owner's read and write bits may be set on the socket file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(node.stop());
    EXPECT_EQ(node.status(), NodeStartStatus::Stopped);
}

TEST(RuntimeStartStop, ListenFailureIsStatusFourWithoutAName) {
    // This listener holds the port, so the node's own listen on it fails.
    auto taken = platform::listen_socket(*platform::ip_address("127.0.0.1", 0), 1);
    ASSERT_TRUE(taken.has_value());
    RunningNode node;
    set_test_node_settings(node.config.settings, 1, *platform::local_port(*taken));
    node.start();
    ASSERT_TRUE(node.wait_done());
    EXPECT_EQ(node.status(), NodeStartStatus::Failed);
    EXPECT_EQ(node.failure(), "");
    // A node that failed at start is still stopped so that its threads end; the result is not
    // checked here.
    node.stop();
    platform::close_socket(*taken);
}

TEST(RuntimeStartStop, TlsIdentityFailureIsStatusFour) {
    const TlsFixtures& tls = tls_fixtures();
    RunningNode node;
    set_test_node_settings(node.config.settings, 1, unused_loopback_port());
    NodeSettings& s = node.config.settings;
    s.insecure_test_tcp = false;
    s.tls_enabled = true;
    // The certificate path names no file, so loading the TLS identity fails before the node
    // listens.
    s.tls_cert_path = tls.dir + "/missing.crt";
    s.tls_key_path = tls.key("node1");
    s.tls_ca_path = tls.ca;
    node.start();
    ASSERT_TRUE(node.wait_done());
    EXPECT_EQ(node.status(), NodeStartStatus::Failed);
    EXPECT_EQ(node.failure(), "");
    node.stop();
}

// A two-member node over mutual TLS: its link dials the other member and
// says hello as itself, it keeps that member's own connection, and its stop
// ends both.
TEST(RuntimeStartStop, LinksToItsPeerOverMutualTlsAndCutsBothAtStop) {
    const TlsFixtures& tls = tls_fixtures();
    auto peer_listener = *platform::listen_socket(*platform::ip_address("127.0.0.1", 0), 4);
    RunningNode node;
    NodeSettings& s = node.config.settings;
    set_test_node_settings(s, 1, unused_loopback_port());
    s.insecure_test_tcp = false;
    s.tls_enabled = true;
    s.tls_cert_path = tls.crt("node1");
    s.tls_key_path = tls.key("node1");
    s.tls_ca_path = tls.ca;
    s.members = {{"127.0.0.1", 1, s.listen_port, NodeRole::DataVoter},
                 {"127.0.0.1", 2, *platform::local_port(peer_listener), NodeRole::DataVoter}};
    node.start();
    ASSERT_TRUE(node.wait_listening()) << node.diagnostics();
    // The test takes the side of member 2, presenting node 2's certificate in both directions.
    auto server = *tls_server_context_mutual({tls.crt("node2"), tls.key("node2"), tls.ca});
    auto client = *tls_client_context({tls.crt("node2"), tls.key("node2"), tls.ca});

    auto outgoing = Connection::over_socket(*platform::accept_socket(peer_listener));
    // The test accepts TLS on the link the node dialled; the node's certificate name must then
    // identify node 1.
    ASSERT_TRUE(outgoing->start_tls(server, TlsSide::accept, true).has_value());
    EXPECT_EQ(*outgoing->peer_name(), "qavel-node-1");
    auto hello = read_hello(outgoing->reader());
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->hello.connection_class, ConnectionClass::node);
    EXPECT_EQ(hello->hello.node_id, 1u);

    auto incoming = Connection::over_socket(*node.connect());
    ASSERT_TRUE(incoming->start_tls(client, TlsSide::connect, true).has_value());
    Hello own;
    own.connection_class = ConnectionClass::node;
    own.node_id = 2;
    own.database_id = hello->hello.database_id;  // a member of the same database
    ASSERT_TRUE(write_frame(incoming->writer(), FrameKind::hello, encode_hello(own)).has_value());
    ASSERT_TRUE(incoming->writer().flush().has_value());
    // Staying open for 200 ms shows that the node accepted member 2's hello over TLS.
    EXPECT_FALSE(closed_by_peer(incoming->socket(), 200));

    ASSERT_TRUE(node.stop());
    EXPECT_EQ(node.status(), NodeStartStatus::Stopped);
    // A wait of 0 suffices because both connections are already closed by the time stop() returns.
    EXPECT_TRUE(closed_by_peer(incoming->socket(), 0));
    EXPECT_TRUE(closed_by_peer(outgoing->socket(), 0));
    platform::close_socket(peer_listener);
}

}  // namespace
}  // namespace qv::test
