// The revocation list: its file format, a start refused over a bad file, and
// a running node that cuts a peer revoked while connected, both ways.
#include <gtest/gtest.h>

#include "node/links/revocation.h"
#include "tests/node/support/runtime_test_support.h"
#include "transport/connection.h"
#include "transport/hello_format.h"

namespace qv::test {
namespace {

TEST(RevocationList, ParsesIdsCommentsAndBlanks) {
    // " 2 # retired" gives 2 once the space and the trailing comment are dropped; the blank line
    // and "#3" give nothing; "\t4\r\n" gives 4 with the tab and carriage return trimmed.
    auto ids = parse_revocation_list(" 2 # retired\n\n#3\n\t4\r\n", 1);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, (std::vector<uint32_t>{2, 4}));
}

TEST(RevocationList, RefusesBadLines) {
    // The cases refused are a non-number, zero, an id equal to the second argument (1), a repeated
    // id, a value past 32 bits, a negative value, and two ids on one line.
    for (std::string_view text : {"x\n", "0\n", "1\n", "2\n2\n", "4294967296\n", "-2\n", "2 3\n"}) {
        auto ids = parse_revocation_list(text, 1);
        ASSERT_FALSE(ids.has_value()) << text;
        EXPECT_EQ(ids.error(), Error::InvalidRevocationFile) << text;
    }
}

TEST(RevocationList, BadFileRefusesTheStart) {
    RunningNode node;
    set_test_node_settings(node.config.settings, 1, unused_loopback_port());
    node.config.settings.revocation_path = node.config.settings.data_dir + "/revoked";
    // The file names the node's own id 1, which the parser refuses, so the node must fail at
    // start.
    write_file(node.config.settings.revocation_path, "1\n");
    node.start();
    ASSERT_TRUE(node.wait_done());
    EXPECT_EQ(node.status(), NodeStartStatus::Failed);
    // No error name is reported to the host here; the reason appears only in the diagnostics text.
    EXPECT_EQ(node.failure(), "");
    EXPECT_NE(node.diagnostics().find("-- REVOCATION FILE INVALID --\n\nInvalidRevocationFile"), std::string::npos);
}

TEST(RevocationList, PeerRevokedWhileConnectedIsCutBothWays) {
    // Port 0 lets the system pick a free port; this listener stands in for member 2, and the
    // node's link dials it.
    auto peer_listener = *platform::listen_socket(*platform::ip_address("127.0.0.1", 0), 4);
    RunningNode node;
    NodeSettings& s = node.config.settings;
    set_test_node_settings(s, 1, unused_loopback_port());
    s.members = {{"127.0.0.1", 1, s.listen_port, NodeRole::DataVoter},
                 {"127.0.0.1", 2, *platform::local_port(peer_listener), NodeRole::DataVoter}};
    s.revocation_path = s.data_dir + "/revoked";
    // A file with only a comment revokes nobody, so the node starts and admits member 2.
    write_file(s.revocation_path, "# nobody yet\n");
    node.start();
    ASSERT_TRUE(node.wait_listening()) << node.diagnostics();

    // The node's link to peer 2, and peer 2's connection to the node.
    auto outgoing = Connection::over_socket(*platform::accept_socket(peer_listener));
    // The node's link speaks first, and the database id in its hello is copied so that the test's
    // hello passes as coming from the same database.
    auto node_hello = read_hello(outgoing->reader());
    ASSERT_TRUE(node_hello.has_value());
    auto incoming = Connection::over_socket(*node.connect());
    Hello hello;
    hello.connection_class = ConnectionClass::node;
    hello.node_id = 2;
    hello.database_id = node_hello->hello.database_id;  // a member of the same database
    ASSERT_TRUE(write_frame(incoming->writer(), FrameKind::hello, encode_hello(hello)).has_value());
    ASSERT_TRUE(incoming->writer().flush().has_value());
    EXPECT_FALSE(closed_by_peer(incoming->socket(), 100));

    // The running node picks up the rewritten file, and within the wait both the link it dialled
    // and the connection it accepted from peer 2 must be cut.
    write_file(s.revocation_path, "2\n");
    EXPECT_TRUE(closed_by_peer(incoming->socket(), 5000));
    EXPECT_TRUE(closed_by_peer(outgoing->socket(), 5000));
    EXPECT_TRUE(node.stop());
    EXPECT_EQ(node.status(), NodeStartStatus::Stopped);
    platform::close_socket(peer_listener);
}

}  // namespace
}  // namespace qv::test
