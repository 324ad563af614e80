/*
 * Runs TLS handshakes over loopback between a one-shot server and connect_endpoint for pairs of
 * server and client certificates from tls_fixtures, and checks the error each side reports and the
 * peer name each one sees. Each case builds both contexts, starts a OneShotServer whose handler
 * runs start_tls and reads one frame, dials it, and then joins the server before checking what it
 * recorded. The two fixture tests give tls_context_create and check_tls_credentials good and bad
 * certificate, key and CA paths and compare the error names.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <optional>
#include <string>

#include "tests/transport/test_support.h"
#include "transport/cert_names.h"
#include "transport/dial.h"
#include "transport/frame_format.h"
#include "transport/tls_context.h"

namespace qv {
namespace {

using test::tls_fixtures;

// Gives the named certificate and key. The CA is the cluster CA, or the untrusted one when
// foreign_ca is set, so a foreign certificate sits in a context that trusts only its own issuer.
TlsFiles files_of(const std::string& name, bool foreign_ca = false) {
    const auto& f = tls_fixtures();
    return TlsFiles{f.crt(name), f.key(name), foreign_ca ? f.foreign_ca : f.ca};
}

// A client context that presents no certificate of its own.
TlsContext certificateless_client() {
    // Built straight on OpenSSL: TLS 1.3 at least, the server checked against the cluster CA, and
    // no certificate or key loaded, so the handshake sends no client certificate.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_load_verify_locations(ctx, tls_fixtures().ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return TlsContext(ctx, TlsContextRole::client);
}

// Written by the handler on the server thread and read only after server.join(), so the two
// threads never use it at the same time.
struct ServerSeen {
    Error error = Error::None;
    std::string peer_name;
};

// One row of the handshake table. expected_node_id is the node the client pins in its DialTarget.
// A null server_sees leaves the server's peer name unchecked.
struct TlsCase {
    const char* name;
    const char* server_cert;
    TlsContextRole server_role;
    const char* client_cert;  // null: no client certificate
    std::optional<uint32_t> expected_node_id;
    std::optional<Error> client_error;  // nullopt: not checked (the server decides)
    Error server_error;
    const char* server_sees;
};

TEST(Tls, HandshakeOutcomesAndPeerNames) {
    const auto M = TlsContextRole::server_mutual;
    const auto O = TlsContextRole::server_optional;
    // 12 bytes of prefix plus 51 make 63, the name the "cn63" certificate is expected to carry and
    // the server is expected to report.
    const std::string cn63 = "qavel-admin-" + std::string(51, 'a');
    // Where client_error is nullopt the server refuses the client's certificate. In TLS 1.3 the
    // client can finish its own side before that refusal reaches it, so its result is left
    // unchecked.
    const TlsCase cases[] = {
        {"node to node, pinned", "node1", M, "node2", 1, Error::None, Error::None, "qavel-node-2"},
        {"administrator client", "node1", M, "admin", std::nullopt, Error::None, Error::None, "qavel-admin-ops"},
        {"no client certificate, optional", "node1", O, nullptr, std::nullopt, Error::None, Error::None, ""},
        {"no client certificate, mutual", "node1", M, nullptr, std::nullopt, std::nullopt,
         Error::TlsHandshakeFailed, ""},
        {"server names another node", "node7", M, "node2", 8, Error::TlsPeerUnverified, Error::None, nullptr},
        {"any node when none is pinned", "node7", M, "node2", std::nullopt, Error::None, Error::None,
         "qavel-node-2"},
        {"server named node 0", "node0", M, "node2", std::nullopt, Error::TlsPeerUnverified, Error::None, nullptr},
        {"server named by the bare prefix", "node-bare", M, "node2", std::nullopt, Error::TlsPeerUnverified,
         Error::None, nullptr},
        {"server name with a leading zero", "node07", M, "node2", 7, Error::TlsPeerUnverified, Error::None,
         nullptr},
        {"server name of 64 bytes", "cn64", M, "node2", std::nullopt, Error::TlsPeerUnverified, Error::None,
         nullptr},
        {"server with two common names", "two-cn", M, "node2", std::nullopt, Error::TlsPeerUnverified, Error::None,
         nullptr},
        {"server name with a NUL after a valid name", "node1-nul", M, "node2", 1, Error::TlsPeerUnverified,
         Error::None, nullptr},
        {"server from a foreign CA", "foreign-node1", M, "node2", std::nullopt, Error::TlsHandshakeFailed,
         Error::TlsHandshakeFailed, nullptr},
        {"client name of 63 bytes", "node1", M, "cn63", std::nullopt, Error::None, Error::None, cn63.c_str()},
        {"client name of 64 bytes", "node1", M, "cn64", std::nullopt, std::nullopt, Error::TlsPeerUnverified,
         nullptr},
        {"client with two common names", "node1", M, "two-cn", std::nullopt, std::nullopt,
         Error::TlsPeerUnverified, nullptr},
        {"client name with a NUL after a valid name", "node1", M, "admin-nul", std::nullopt, std::nullopt,
         Error::TlsPeerUnverified, nullptr},
        {"client from a foreign CA", "node1", M, "foreign-node1", std::nullopt, std::nullopt,
         Error::TlsHandshakeFailed, nullptr},
    };
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Certificates signed by the foreign CA are told apart only by the "foreign" prefix of
        // their fixture name.
        bool foreign_server = std::string(c.server_cert).starts_with("foreign");
        auto server_ctx = tls_context_create(c.server_role, files_of(c.server_cert, foreign_server));
        // An ASSERT here ends the whole test, not just this case.
        ASSERT_TRUE(server_ctx) << error_name(server_ctx.error());
        std::optional<TlsContext> client_ctx;
        if (c.client_cert != nullptr) {
            bool foreign_client = std::string(c.client_cert).starts_with("foreign");
            auto made = tls_client_context(files_of(c.client_cert, foreign_client));
            ASSERT_TRUE(made) << error_name(made.error());
            client_ctx.emplace(std::move(*made));
        } else {
            client_ctx.emplace(certificateless_client());
        }

        ServerSeen seen;
        // The lambda captures by reference, so seen, server_ctx and c must outlive the server
        // thread, which join() below ensures. The client certificate is required only for the
        // server_mutual role.
        test::OneShotServer server([&](std::unique_ptr<Connection> conn) {
            Status st = conn->start_tls(*server_ctx, TlsSide::accept, c.server_role == M);
            if (!st) {
                seen.error = st.error();
                return;
            }
            // Reached only after a successful handshake, so a peer name is expected to be present.
            seen.peer_name = *conn->peer_name();
            (void)read_frame(conn->reader());  // the client's hello
        });
        ASSERT_TRUE(server.listening());
        // Pinning a node id makes the client refuse a server certificate that names any other
        // node, as in the "another node" row.
        DialTarget endpoint{"127.0.0.1", std::nullopt, c.expected_node_id, server.port()};
        // The client context is passed by address and stays alive in client_ctx until the next
        // case.
        ConnectOptions options{5000, {}, &*client_ctx};
        auto dialled = connect_endpoint(endpoint, options, nullptr, std::nullopt);
        if (c.client_error) {
            if (*c.client_error == Error::None) {
                ASSERT_TRUE(dialled) << error_name(dialled.error());
                // With no pinned id the expected name is taken from the fixture: node 7 for
                // "node7", otherwise node 1. For example, "any node when none is pinned" expects
                // the name of node 7.
                EXPECT_EQ(*(*dialled)->peer_name(), format_node_cert_name(c.expected_node_id.value_or(
                                                        std::string(c.server_cert) == "node7" ? 7 : 1)));
            } else {
                ASSERT_FALSE(dialled);
                EXPECT_EQ(error_name(dialled.error()), error_name(*c.client_error));
            }
        }
        dialled = fail(Error::None);  // close our end so the server's read ends
        // Must come before seen is read, because the handler writes seen on its own thread.
        server.join();
        EXPECT_EQ(error_name(seen.error), error_name(c.server_error));
        if (c.server_sees != nullptr) {
            EXPECT_EQ(seen.peer_name, c.server_sees);
        }
    }
}

// Each test gets a fresh directory for its files, which TearDown deletes.
class TlsCredentialFiles : public ::testing::Test {
protected:
    void SetUp() override { dir_ = test::make_temp_dir(); }
    void TearDown() override { test::run_command("rm -rf '" + dir_ + "'"); }
    std::string dir_;
};

TEST_F(TlsCredentialFiles, ContextCreationChecksEveryFile) {
    const auto& f = tls_fixtures();
    std::string open_key = dir_ + "/open.key";
    // A copy of node1's real key with mode 0644. Only its permissions are wrong, so the error must
    // be UnsafePrivateFile and nothing else.
    test::run_command("cp " + f.key("node1") + " " + open_key + " && chmod 0644 " + open_key);
    struct Case {
        const char* name;
        TlsFiles files;
        Error error;
    };
    const Case cases[] = {
        {"matching files", files_of("node1"), Error::None},
        {"key of another certificate", {f.crt("node1"), f.key("node2"), f.ca}, Error::TlsCredentials},
        {"key readable by others", {f.crt("node1"), open_key, f.ca}, Error::UnsafePrivateFile},
        {"missing chain", {dir_ + "/none.crt", f.key("node1"), f.ca}, Error::TlsCredentials},
        {"missing key", {f.crt("node1"), dir_ + "/none.key", f.ca}, Error::TlsCredentials},
        {"missing CA", {f.crt("node1"), f.key("node1"), dir_ + "/none.crt"}, Error::TlsCredentials},
        {"key file given as chain", {f.key("node1"), f.key("node1"), f.ca}, Error::TlsCredentials},
        {"path beyond the limit", {std::string(98302, 'p'), f.key("node1"), f.ca}, Error::NameTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case runs for all three roles, so each role must apply the same file checks.
        // ASSERT_FALSE stops the test at the first context that is made when it should not be.
        for (TlsContextRole role :
             {TlsContextRole::client, TlsContextRole::server_mutual, TlsContextRole::server_optional}) {
            auto ctx = tls_context_create(role, c.files);
            if (c.error == Error::None) {
                EXPECT_TRUE(ctx);
            } else {
                ASSERT_FALSE(ctx);
                EXPECT_EQ(error_name(ctx.error()), error_name(c.error));
            }
        }
    }
}

TEST_F(TlsCredentialFiles, CheckTlsCredentialsPairsCertificateAndKey) {
    const auto& f = tls_fixtures();
    std::string open_key = dir_ + "/open.key";
    // The CA's own key, made readable by others. Its pair with f.ca is valid in every other way.
    test::run_command("cp " + f.key("ca") + " " + open_key + " && chmod 0644 " + open_key);
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        Error error;
    };
    // "not a certificate" passes a key file as the certificate. "mismatched" pairs the CA
    // certificate with node1's key.
    const Case cases[] = {
        {"CA pair", f.ca, f.key("ca"), Error::None},
        {"node pair", f.crt("node1"), f.key("node1"), Error::None},
        {"mismatched", f.ca, f.key("node1"), Error::TlsCredentials},
        {"missing certificate", dir_ + "/none.crt", f.key("ca"), Error::TlsCredentials},
        {"not a certificate", f.key("ca"), f.key("ca"), Error::TlsCredentials},
        {"key readable by others", f.ca, open_key, Error::UnsafePrivateFile},
        {"path beyond the limit", std::string(98302, 'p'), f.key("ca"), Error::NameTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status st = check_tls_credentials(c.cert, c.key);
        if (c.error == Error::None) {
            EXPECT_TRUE(st) << error_name(st.error());
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(error_name(st.error()), error_name(c.error));
        }
    }
}

}  // namespace
}  // namespace qv
