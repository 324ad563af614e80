// Enrollment on a running node: the op that issues a token, and enrollment
// connections served by the node from the request to the certificate or the
// refusal byte.
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "client/server/dispatch.h"
#include "node/enrollment/enrollment_frame_format.h"
#include "node/enrollment/enrollment_service.h"
#include "node/enrollment/enrollment_tokens.h"
#include "platform/clock.h"
#include "tests/node/support/enrollment_test_support.h"
#include "tests/node/support/runtime_test_support.h"
#include "util/hex.h"
#include "util/le.h"

namespace qv {
namespace {

// Node 1 issues for the ECDSA test CA. Its transport serves data-voter 2,
// gateway 3 and revoked data-voter 5.
class EnrollmentService : public ::testing::Test {
protected:
    // Node 1 issues with the ECDSA test CA. The server context uses the server_optional role. The
    // members list replaces the transport's peers, so token targets are judged against these four
    // members.
    void SetUp() override {
        config.settings.admin_allow_list = {"ops"};
        config.settings.tls_ca_path = test::ca_fixtures().cert("ecdsa");
        config.settings.enrollment_ca_key_path = test::ca_fixtures().key("ecdsa");
        node = test::make_test_runtime(config);
        node->server_tls.emplace(SSL_CTX_new(TLS_server_method()), TlsContextRole::server_optional);
        node->transport.members = {{"127.0.0.1", 1, 7001, NodeRole::DataVoter},
                                   {"127.0.0.1", 2, 7002, NodeRole::DataVoter},
                                   {"127.0.0.1", 3, 7003, NodeRole::Gateway},
                                   {"127.0.0.1", 5, 7005, NodeRole::DataVoter}};
        // Node 5 is still configured but revoked, so it must be refused as a token target.
        node->revoked_ids = {5};
    }
    void TearDown() override { test::release_test_runtime(std::move(node)); }

    // Each op runs as the identity taken from common name qavel-admin-ops, against an allow list
    // holding "ops".
    std::string ask(const std::string& text) {
        AnswerWriter writer;
        EXPECT_TRUE(dispatch_client_request(*node, text, client_identity_from_common_name("qavel-admin-ops"), writer));
        return std::string(writer.text());
    }
    // The token is the 64 hex characters after "token":" (9 characters long), read into the
    // 32-byte token.
    EnrollmentToken issue(uint32_t target) {
        const std::string answer = ask(R"({"op":"issue-enrollment-token","node_id":)" + std::to_string(target) + "}");
        const size_t at = answer.find("\"token\":\"");
        EnrollmentToken token{};
        EXPECT_NE(at, std::string::npos) << answer;
        if (at != std::string::npos) {
            EXPECT_TRUE(parse_hex_bytes_in_order(answer.substr(at + 9, 64), token));
        }
        return token;
    }
    // Same layout as the parser expects. The database id comes from the node's own engine, so only
    // token, node id and CSR vary.
    std::vector<uint8_t> request_frame(const EnrollmentToken& token, uint32_t node_id, const std::string& csr) {
        std::vector<uint8_t> payload;
        ByteWriter w(payload);
        w.bytes(token);
        w.u32(node_id);
        w.bytes(node->engine->database_id);
        w.u32(uint32_t(csr.size()));
        w.bytes(csr);
        return *encode_frame(FrameKind::enroll_request, {payload});
    }
    // One enrollment connection served by the node; the reply's payload.
    std::vector<uint8_t> enroll(const std::vector<uint8_t>& frame, uint32_t hello_node = 2) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        EXPECT_EQ(write(fds[1], frame.data(), frame.size()), ssize_t(frame.size()));
        ReceivedHello hello;
        hello.hello.connection_class = ConnectionClass::enrollment;
        hello.hello.node_id = hello_node;
        hello.hello.database_id = node->engine->database_id;
        {
            // The connection ends with this block before reading; the loop below reads the peer
            // end until end of stream.
            std::unique_ptr<Connection> connection = Connection::over_socket(platform::Socket{fds[0]});
            serve_enrollment(*node, *connection, hello);
        }
        std::vector<uint8_t> bytes;
        uint8_t buffer[4096];
        for (ssize_t n; (n = read(fds[1], buffer, sizeof buffer)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
        close(fds[1]);
        // The bytes must form exactly one whole frame, which must be an enrollment reply.
        auto view = view_whole_frame(bytes);
        EXPECT_TRUE(view);
        if (!view) return {};
        EXPECT_EQ(view->kind, FrameKind::enroll_reply);
        return {view->payload.begin(), view->payload.end()};
    }

    NodeConfig config;
    std::unique_ptr<NodeRuntime> node;
    PkeyPtr key = test::generate_key("EC");
    // Request from a fresh EC key naming node 2, the peer most tests enroll.
    std::string csr = test::make_request(key.get(), test::node_subject("qavel-node-2"));
};

// A refusal reply is the single status byte and nothing else.
const std::vector<uint8_t> kRefusal = {kEnrollReplyRefused};

TEST_F(EnrollmentService, TokenOrdersOnlyForConfiguredPeersWithinADay) {
    const std::string refused =
        R"({"ok":false,"error":"bad_request","message":"target must be a non-revoked configured peer and TTL at most 24 hours"})";
    // In order: a TTL of 0, a TTL one second over 24 hours, the issuer itself, the gateway, the
    // revoked node and an unconfigured id. All get the same message.
    for (const char* order : {R"("node_id":2,"ttl_seconds":0)", R"("node_id":2,"ttl_seconds":86401)", R"("node_id":1)",
                              R"("node_id":3)", R"("node_id":5)", R"("node_id":9)"})
        EXPECT_EQ(ask(std::string(R"({"op":"issue-enrollment-token",)") + order + "}"), refused) << order;
    EXPECT_EQ(ask(R"({"op":"issue-enrollment-token"})"),
              R"({"ok":false,"error":"bad_request","message":"node_id is required"})");

    // Wall-clock seconds taken before and after the call bracket the expiry. It must fall within
    // [asked + 86400, answered + 86400].
    const uint64_t asked_s = platform::wall_ms() / 1000;
    const std::string answer = ask(R"({"op":"issue-enrollment-token","node_id":2,"ttl_seconds":86400})");
    const uint64_t answered_s = platform::wall_ms() / 1000;
    const std::string head = R"({"ok":true,"node_id":2,"issuer_node_id":1,"database_id":")" +
                             database_id_text(node->engine->database_id) + R"(","expires_unix_seconds":)";
    // rfind at position 0 succeeds only if the answer starts with head, so it works as a prefix
    // test.
    ASSERT_EQ(answer.rfind(head, 0), 0u) << answer;
    const uint64_t expiry = std::stoull(answer.substr(head.size()));
    EXPECT_GE(expiry, asked_s + 86400);
    EXPECT_LE(expiry, answered_s + 86400);
    EnrollmentToken token{};
    ASSERT_TRUE(parse_hex_bytes_in_order(answer.substr(answer.find("\"token\":\"") + 9, 64), token));
    // A pending file named from the token's id must exist under the data directory once the answer
    // is out.
    const std::string pending = config.settings.data_dir + "/enrollment-tokens/" +
                                token_file_name(enrollment_token_id(token), kPendingTokenSuffix);
    EXPECT_TRUE(std::filesystem::exists(pending));
}

// A node with no enrollment CA key refuses the op with enrollment_disabled, even for a target that
// would otherwise qualify.
TEST_F(EnrollmentService, WithoutTheCaKeyNoTokenIsIssued) {
    NodeConfig plain;
    plain.settings.admin_allow_list = {"ops"};
    auto other = test::make_test_runtime(plain);
    other->server_tls.emplace(SSL_CTX_new(TLS_server_method()), TlsContextRole::server_mutual);
    AnswerWriter writer;
    ASSERT_TRUE(dispatch_client_request(*other, R"({"op":"issue-enrollment-token","node_id":2})",
                                        client_identity_from_common_name("qavel-admin-ops"), writer));
    EXPECT_EQ(writer.text(), R"({"ok":false,"error":"enrollment_disabled","message":"this node is not an enrollment issuer"})");
    test::release_test_runtime(std::move(other));
}

TEST_F(EnrollmentService, TokenUsedFromTwoConnectionsAtOnceBuysOneCertificate) {
    const EnrollmentToken token = issue(2);
    const std::vector<uint8_t> frame = request_frame(token, 2, csr);
    std::vector<uint8_t> replies[2];
    // The latch releases both threads together, so the two connections race to spend the same
    // token.
    std::latch go(2);
    std::thread a([&] { go.arrive_and_wait(); replies[0] = enroll(frame); });
    std::thread b([&] { go.arrive_and_wait(); replies[1] = enroll(frame); });
    a.join();
    b.join();
    // Counts replies that are not the refusal byte; exactly one may carry a certificate.
    const int issued = (replies[0] != kRefusal) + (replies[1] != kRefusal);
    ASSERT_EQ(issued, 1);
    const std::vector<uint8_t>& reply = replies[0] != kRefusal ? replies[0] : replies[1];
    ASSERT_GT(reply.size(), kEnrollReplyFixedBytes);
    EXPECT_EQ(reply[0], kEnrollReplyIssued);
    EXPECT_EQ(get_u32(reply.data() + 1), 2u);
    // Offset 21 holds the configuration id, which must be the issuer's current one.
    EXPECT_EQ(get_u64(reply.data() + 21), node->engine->configuration_id);

    const std::string pem(reply.begin() + kEnrollReplyFixedBytes, reply.end());
    const std::string path = config.settings.data_dir + "/node-2.crt";
    test::write_file(path, pem);
    auto verified = test::run_capture("openssl verify -CAfile " + test::shell_quote(config.settings.tls_ca_path) + " " +
                                      test::shell_quote(path));
    EXPECT_EQ(verified.exit_code, 0) << verified.output;
    auto text = test::run_capture("openssl x509 -noout -text -in " + test::shell_quote(path));
    EXPECT_NE(text.output.find("Subject: CN = qavel-node-2"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("CA:FALSE"), std::string::npos);
    EXPECT_NE(text.output.find("TLS Web Server Authentication, TLS Web Client Authentication"), std::string::npos);
}

TEST_F(EnrollmentService, RefusalsAreOneByte) {
    // An expired token: issued in the past for ten minutes.
    auto old = issue_enrollment_token(node->engine->data_dir.fs(), node->engine->data_dir.root(),
                                      {2, 1, node->engine->database_id, 600}, platform::wall_ms() / 1000 - 3600);
    ASSERT_TRUE(old);
    EnrollmentToken expired{};
    // Turns the stored hex text back into the 32 raw token bytes the request carries.
    ASSERT_TRUE(parse_hex_bytes_in_order(
        {reinterpret_cast<const char*>(old->token_hex.view().data()), old->token_hex.size()}, expired));
    EXPECT_EQ(enroll(request_frame(expired, 2, csr)), kRefusal);

    const EnrollmentToken token = issue(2);
    // A valid token and CSR are still refused when the hello names node 5 instead of 2.
    EXPECT_EQ(enroll(request_frame(token, 2, csr), 5), kRefusal) << "the hello names another node";
    // A CSR naming node 7 under a token for node 2 is refused.
    EXPECT_EQ(enroll(request_frame(token, 2, test::make_request(key.get(), test::node_subject("qavel-node-7")))),
              kRefusal);
    PkeyPtr other_key = test::generate_key("EC");
    test::RequestShape two_names = test::node_subject("qavel-node-2");
    two_names.subject.push_back({NID_commonName, "qavel-node-3"});
    // A subject naming node 2 and also node 3 is refused.
    EXPECT_EQ(enroll(request_frame(token, 2, test::make_request(other_key.get(), two_names))), kRefusal);
    // None of these spent the token.
    EXPECT_NE(enroll(request_frame(token, 2, csr)), kRefusal);
}

}  // namespace
}  // namespace qv
