// A node without a certificate enrolls at the issuer with a one-time token,
// then joins a cluster that runs mutual TLS with the certificate it was
// issued: the leader streams slots to it over a connection that verifies its
// certificate, and the voters accept its own connections only because that
// certificate names it and chains to the cluster CA.
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>

#include "client/server/answer_writer.h"
#include "client/server/dispatch.h"
#include "node/config/client_identity.h"
#include "node/enrollment/enrollment_frame_format.h"
#include "platform/clock.h"
#include "tests/node/support/cluster_harness.h"
#include "tests/node/support/enrollment_test_support.h"
#include "tests/platform/temp_dir.h"
#include "transport/connection.h"
#include "transport/hello_format.h"
#include "util/hex.h"
#include "util/le.h"

namespace qv::test {
namespace {

constexpr uint32_t kEnrolling = 4;
constexpr uint32_t kIssuer = 1;

// One enrollment connection over TLS, the enrolling side presenting no
// certificate: the reply frame's payload, or empty when the connection ended
// without one.
std::vector<uint8_t> enroll(const NodeSettings& issuer, const Hello& hello, const std::vector<uint8_t>& request) {
    auto address = platform::ip_address(issuer.listen_host, issuer.listen_port);
    if (!address) return {};
    auto socket = platform::connect_socket(*address, platform::monotonic_ns() + 5'000'000'000);
    if (!socket) return {};
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx, issuer.tls_ca_path.c_str(), nullptr) != 1) {
        SSL_CTX_free(ctx);
        platform::close_socket(*socket);
        return {};
    }
    TlsContext context(ctx, TlsContextRole::client);
    std::unique_ptr<Connection> connection = Connection::over_socket(*socket);
    if (!connection->start_tls(context, TlsSide::connect, true)) return {};
    if (!write_frame(connection->writer(), FrameKind::hello, encode_hello(hello)) ||
        !write_frame(connection->writer(), FrameKind::enroll_request, request) || !connection->writer().flush())
        return {};
    auto reply = read_frame(connection->reader());
    if (!reply || reply->kind != FrameKind::enroll_reply) return {};
    return reply->payload;
}

void write_private_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), 0600);
}

// One write through whichever voter leads: its slot, or 0 at the deadline.
uint64_t write_on_leader(std::vector<std::unique_ptr<ObservedNode>>& voters, const std::string& sql) {
    const uint64_t deadline = platform::monotonic_ms() + 30'000;
    while (platform::monotonic_ms() < deadline) {
        for (auto& voter : voters) {
            NodeRuntime* runtime = voter->runtime();
            if (runtime == nullptr) continue;
            Result<uint64_t> written = write_through_runtime(*runtime, sql, 10'000);
            if (written) return *written;
        }
        platform::sleep_ms(20);
    }
    return 0;
}

TEST(EnrollmentJoin, EnrolledNodeJoinsOverMutualTls) {
    // The harness lays out a mutual-TLS cluster of three voters and a
    // standby; the test runs the members itself, so that node 1 holds the
    // CA key and node 4 starts with the certificate it enrolls for.
    ClusterOptions options;
    options.transport = ClusterTransport::mutual_tls;
    options.learners = {NodeRole::Standby};
    Cluster layout(options);
    const TempDir credentials;
    std::vector<std::unique_ptr<ObservedNode>> voters;
    for (uint32_t id = 1; id <= 3; id++) {
        NodeSettings s = layout.settings(id);
        if (id == kIssuer) {
            s.enrollment_ca_key_path = tls_fixtures().key("ca");
            s.admin_allow_list = {"ops"};
        }
        voters.push_back(std::make_unique<ObservedNode>(s));
    }
    for (auto& voter : voters) ASSERT_TRUE(voter->start()) << voter->diagnostics();
    ASSERT_TRUE(wait_settled_members(3, [&](uint32_t id, const std::function<void(NodeRuntime&)>& f) {
        return voters[id - 1]->with(f);
    }));
    ASSERT_NE(write_on_leader(voters, "create table t(x integer primary key)"), 0u);
    ASSERT_NE(write_on_leader(voters, "insert into t values (1)"), 0u);

    // An operator asks the issuer for a token for node 4.
    ObservedNode& issuer = *voters[kIssuer - 1];
    AnswerWriter answer;
    ASSERT_TRUE(dispatch_client_request(*issuer.runtime(), R"({"op":"issue-enrollment-token","node_id":4})",
                                        client_identity_from_common_name("qavel-admin-ops"), answer));
    const std::string text(answer.text());
    const size_t at = text.find("\"token\":\"");
    ASSERT_NE(at, std::string::npos) << text;
    EnrollmentToken token{};
    ASSERT_TRUE(parse_hex_bytes_in_order(text.substr(at + 9, 64), token));

    // Node 4 makes its key and request, and enrolls.
    NodeSettings enrolled = layout.settings(kEnrolling);
    PkeyPtr key = generate_key("EC");
    const std::string csr = make_request(key.get(), node_subject("qavel-node-4"));
    std::vector<uint8_t> request;
    ByteWriter w(request);
    w.bytes(token);
    w.u32(kEnrolling);
    w.bytes(*enrolled.database_id);
    w.u32(uint32_t(csr.size()));
    w.bytes(csr);
    Hello hello;
    hello.connection_class = ConnectionClass::enrollment;
    hello.node_id = kEnrolling;
    hello.database_id = *enrolled.database_id;
    const std::vector<uint8_t> reply = enroll(issuer.settings(), hello, request);
    ASSERT_GT(reply.size(), kEnrollReplyFixedBytes) << "refused or no reply";
    ASSERT_EQ(reply[0], kEnrollReplyIssued);
    EXPECT_EQ(get_u32(reply.data() + 1), kEnrolling);
    EXPECT_NE(get_u64(reply.data() + 21), 0u);
    const std::string certificate(reply.begin() + kEnrollReplyFixedBytes, reply.end());
    // The token was one-time: a second enrollment with it is refused.
    EXPECT_EQ(enroll(issuer.settings(), hello, request), std::vector<uint8_t>{kEnrollReplyRefused});

    enrolled.tls_cert_path = credentials.path() + "/node4.crt";
    enrolled.tls_key_path = credentials.path() + "/node4.key";
    write_private_file(enrolled.tls_cert_path, certificate);
    write_private_file(enrolled.tls_key_path, private_key_pem(key.get()));
    ObservedNode joined(enrolled);
    ASSERT_TRUE(joined.start()) << joined.diagnostics();

    // It replicates what was written before it started and after.
    const uint64_t last = write_on_leader(voters, "insert into t values (2)");
    ASSERT_NE(last, 0u);
    Digest on_leader{}, on_joined{};
    EXPECT_TRUE(wait_until(
        [&] {
            uint64_t applied = 0;
            joined.with([&](NodeRuntime& node) {
                applied = node.engine->applied.applied_slot;
                on_joined = node.engine->applied.history_digest;
            });
            if (applied < last) return false;
            for (auto& voter : voters)
                voter->with([&](NodeRuntime& node) {
                    if (node.engine->applied.applied_slot == applied) on_leader = node.engine->applied.history_digest;
                });
            return on_leader == on_joined;
        },
        30'000))
        << "the enrolled node did not replicate";

    // Voters 2 and 3 require a client certificate: a connection they took
    // from node 4 was identified by the certificate it enrolled for.
    EXPECT_TRUE(wait_until([&] {
        bool identified = false;
        for (uint32_t id : {2u, 3u})
            voters[id - 1]->with([&](NodeRuntime& node) {
                for (const InboundConnection& c : node.inbound) identified = identified || c.peer == kEnrolling;
            });
        return identified;
    }));
}

}  // namespace
}  // namespace qv::test
