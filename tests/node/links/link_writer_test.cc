// A link's writer against a listener the test holds: the frame sequences the
// fault knobs produce, the pieces of a large frame, the shared-secret form,
// redialling, a server that hangs up, and a server that names the wrong node.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "tests/node/support/link_test_support.h"
#include "transport/hello_format.h"
#include "transport/psk_handshake.h"
#include "transport/tls_stream.h"

namespace qv::test {
namespace {

// Offers frames 1..n at once, under one hold of the link mutex, so the
// writer cannot take one between two offers.
void offer_numbered(PeerLink& link, uint32_t n) {
    std::lock_guard lock(link.mutex);
    for (uint32_t i = 1; i <= n; i++) link_enqueue_locked(link, numbered_frame(i));
}

std::vector<uint32_t> read_numbers(Connection& connection, size_t count) {
    std::vector<uint32_t> got;
    while (got.size() < count) {
        auto frame = read_connection_frame(connection);
        if (!frame) break;
        got.push_back(frame_number(*frame));
    }
    return got;
}

struct KnobCase {
    const char* name;
    void (*set)(NodeSettings&);
    uint32_t offered;
    std::vector<uint32_t> received;
};

class LinkKnobSequences : public ::testing::TestWithParam<KnobCase> {};

TEST_P(LinkKnobSequences, ReceiverSeesTheExactSequence) {
    const KnobCase& c = GetParam();
    LinkHarness h;
    c.set(h.config.settings);
    h.open();
    h.start_link();
    auto peer = h.accept_link();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(h.wait_connected());
    offer_numbered(*h.link, c.offered);
    EXPECT_EQ(read_numbers(*peer, c.received.size()), c.received);
    // Nothing further: a marker frame offered now is the next one read.
    {
        std::lock_guard lock(h.link->mutex);
        h.link->frame_counter = 0;
    }
    ASSERT_TRUE(link_send(*h.link, numbered_frame(777)));
    EXPECT_EQ(read_numbers(*peer, 1), std::vector<uint32_t>{777});
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, LinkKnobSequences,
    ::testing::Values(
        KnobCase{"none", [](NodeSettings&) {}, 5, {1, 2, 3, 4, 5}},
        KnobCase{"drop3", [](NodeSettings& s) { s.drop_every_n = 3; }, 9, {1, 2, 4, 5, 7, 8}},
        KnobCase{"duplicate3", [](NodeSettings& s) { s.duplicate_every_n = 3; }, 6, {1, 2, 3, 3, 4, 5, 6, 6}},
        KnobCase{"reorder", [](NodeSettings& s) { s.reorder = true; }, 4, {2, 1, 4, 3}},
        KnobCase{"chunks", [](NodeSettings& s) { s.write_chunk_bytes = 3; }, 4, {1, 2, 3, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

// The writer counts each piece of a large frame the connection took but the
// last, so the ticker sees a frame to that peer on its way; a small frame
// counts nothing.
TEST(LinkWriter, CountsThePiecesOfALargeFrameTheConnectionTook) {
    LinkHarness h;
    h.open();
    h.start_link();
    auto peer = h.accept_link();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(h.wait_connected());
    const std::vector<uint8_t> body(3 * kFrameWritePiece + 100, 0x42);
    auto large = encode_frame(FrameKind::payload_data, {body});
    ASSERT_TRUE(large);
    const size_t pieces = (large->size() + kFrameWritePiece - 1) / kFrameWritePiece;
    ASSERT_TRUE(link_send(*h.link, std::move(*large)));
    auto got = read_connection_frame(*peer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, body);
    ASSERT_TRUE(link_send(*h.link, numbered_frame(1)));
    EXPECT_EQ(read_numbers(*peer, 1), std::vector<uint32_t>{1});
    EXPECT_EQ(h.link->frame_pieces_sent.load(), pieces - 1);
}

TEST(LinkWriter, ResealsFramesWithTheSharedSecret) {
    LinkHarness h;
    const std::vector<uint8_t> secret(32, 0x5a);
    h.config.settings.transport_secret = NodeSecret(secret);
    h.open();
    h.start_link();
    auto accepted = platform::accept_socket(h.listener);
    ASSERT_TRUE(accepted);
    auto peer = Connection::over_socket(*accepted);
    auto hello = read_hello(peer->reader());
    ASSERT_TRUE(hello);
    auto session = psk_authenticate_server(peer->reader(), peer->writer(), secret, hello->bytes);
    ASSERT_TRUE(session);
    peer->set_auth_session(std::move(*session));
    ASSERT_TRUE(h.wait_connected());
    offer_numbered(*h.link, 3);
    EXPECT_EQ(read_numbers(*peer, 3), (std::vector<uint32_t>{1, 2, 3}));
}

TEST(LinkWriter, RedialsUntilThePeerListens) {
    LinkHarness h;
    // An address no other test listens on: the port freed below may go to
    // another test's listener on 127.0.0.1 meanwhile, and the link would
    // reach that one.
    h.host = "127.0.0.3";
    h.open();
    const uint16_t port = h.port;
    platform::close_socket(h.listener);
    h.listener = {};
    h.start_link();
    EXPECT_FALSE(h.wait_connected(300));
    h.listener = *platform::listen_socket(*platform::ip_address(h.host, port), 16);
    auto peer = h.accept_link();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(h.wait_connected());
}

// A server that refuses the link after its handshake (as a TLS server does
// with a revoked client) just closes: the link notices while idle, drops its
// queue, and waits longer before it dials again.
TEST(LinkWriter, NoticesAHangUpAndBacksOffAfterAYoungConnection) {
    LinkHarness h;
    h.open();
    h.start_link();
    auto first = h.accept_link();
    ASSERT_TRUE(first);
    ASSERT_TRUE(h.wait_connected());
    const uint64_t closed_at = platform::monotonic_ms();
    first.reset();
    EXPECT_TRUE(wait_until([&] { return !h.connected(); }));
    auto second = h.accept_link();
    ASSERT_TRUE(second);
    EXPECT_GE(platform::monotonic_ms() - closed_at, 200u);  // the pause after a young connection
}

TEST(LinkWriter, ServerNamingAnotherNodeNeverGetsAByte) {
    const TlsFixtures& tls = tls_fixtures();
    LinkHarness h;
    h.open();
    h.node->client_tls.emplace(*tls_client_context({tls.crt("node1"), tls.key("node1"), tls.ca}));
    auto server = *tls_server_context_mutual({tls.crt("node7"), tls.key("node7"), tls.ca});
    h.start_link(2);
    for (int attempt = 0; attempt < 2; attempt++) {
        auto accepted = platform::accept_socket(h.listener);
        ASSERT_TRUE(accepted);
        auto stream = tls_stream_open(server, *accepted, TlsSide::accept, true);
        if (stream) {
            uint8_t byte;
            auto got = (*stream)->read_some({&byte, 1});
            EXPECT_TRUE(!got || *got == 0) << "the link wrote to a server of another name";
            stream->reset();
        }
        platform::close_socket(*accepted);
        EXPECT_FALSE(h.connected());
    }
}

// Over TLS 1.3 the client's handshake completes before the server judges the
// client's certificate: a link the server refuses must learn it from the
// server's alert and hang-up, and wait longer before it dials again.
TEST(LinkWriter, ServerThatRefusesItsCertificateIsNoticed) {
    const TlsFixtures& tls = tls_fixtures();
    LinkHarness h;
    h.open();
    h.node->client_tls.emplace(*tls_client_context({tls.crt("foreign-node1"), tls.key("foreign-node1"), tls.ca}));
    auto server = *tls_server_context_mutual({tls.crt("node2"), tls.key("node2"), tls.ca});
    h.start_link(2);
    uint64_t refused_at = 0;
    for (int attempt = 0; attempt < 2; attempt++) {
        auto accepted = platform::accept_socket(h.listener);
        ASSERT_TRUE(accepted);
        if (attempt == 1) {
            EXPECT_GE(platform::monotonic_ms() - refused_at, 200u);
        }
        EXPECT_FALSE(tls_stream_open(server, *accepted, TlsSide::accept, true).has_value());
        platform::close_socket(*accepted);
        refused_at = platform::monotonic_ms();
        EXPECT_TRUE(wait_until([&] { return !h.connected(); }));
    }
}

// The server sends nothing on an accepted link, not even session tickets, so
// an idle link stays connected.
TEST(LinkWriter, IdleTlsLinkStaysConnected) {
    const TlsFixtures& tls = tls_fixtures();
    LinkHarness h;
    h.open();
    h.node->client_tls.emplace(*tls_client_context({tls.crt("node1"), tls.key("node1"), tls.ca}));
    auto server = *tls_server_context_mutual({tls.crt("node2"), tls.key("node2"), tls.ca});
    h.start_link(2);
    auto accepted = platform::accept_socket(h.listener);
    ASSERT_TRUE(accepted);
    auto stream = tls_stream_open(server, *accepted, TlsSide::accept, true);
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(h.wait_connected());
    EXPECT_FALSE(wait_until([&] { return !h.connected(); }, 300));
    stream->reset();
    platform::close_socket(*accepted);
}

struct EndedLinkCase {
    const char* name;
    const char* host;
    bool insecure;
    const char* logged;
};

class LinkEnds : public ::testing::TestWithParam<EndedLinkCase> {};

// A link that cannot be dialled ends its thread and says why.
TEST_P(LinkEnds, WithAnErrorLine) {
    const EndedLinkCase& c = GetParam();
    LinkHarness h;
    h.config.settings.insecure_test_tcp = c.insecure;
    h.open();
    auto link = std::make_shared<PeerLink>(*h.node, c.host, 2, h.port, NodeRole::DataVoter, LinkKnobs{});
    ::testing::internal::CaptureStderr();
    peer_link_main(link);  // returns: the thread would end here
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, LinkEnds,
    ::testing::Values(
        EndedLinkCase{"unparsable", "peer.example", false,
                      "node 1: link to peer 2 stopped: host \"peer.example\" is not an IP address literal"},
        EndedLinkCase{"not_loopback_without_authentication", "192.0.2.1", true,
                      "node 1: link to peer 2 stopped: host \"192.0.2.1\" is not a loopback address"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::test
