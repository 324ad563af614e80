/*
 * Tests how enrollment certificate requests are signed against one-use tokens. IssuerFixture opens
 * a temporary data directory, issues there a token for node 7 that lives 600 seconds, and builds
 * each request in its wire layout, parsed back by parse_enroll_request. It then hands the request,
 * with the Hello's node and database, to sign_enrollment_request at the same fixed clock. The
 * tests check three things. One token yields one certificate carrying the node's key. Refusals
 * over identity or CSR content leave the token usable, while a failure with the CA key spends it.
 * Two threads racing on one token get one certificate and one TokenUsed.
 */
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <latch>
#include <string>

#include <gtest/gtest.h>

#include "node/enrollment/enrollment_signing.h"
#include "node/enrollment/enrollment_tokens.h"
#include "platform/thread.h"
#include "tests/node/support/enrollment_test_support.h"
#include "tests/platform/temp_dir.h"
#include "util/hex.h"
#include "util/le.h"

namespace qv {
namespace {

constexpr uint32_t kIssuer = 1;
constexpr uint32_t kNode = 7;
// A fixed clock shared by issue and sign, so the token issued at kNow with a 600-second lifetime
// is always well inside its lifetime when signed.
constexpr uint64_t kNow = 1'700'000'000;
constexpr DatabaseId kDatabase = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// An issuer over a fresh data directory, signing with the ECDSA test CA.
struct IssuerFixture {
    // The body runs after every default member initializer, so ca_cert and ca_key are already
    // loaded and dir is open when they are copied into issuer.
    IssuerFixture() {
        dir = *fs.open_dir_path(tmp.path(), false);
        issuer = {&fs, dir, kIssuer, kDatabase, ca_cert, ca_key};
    }
    // The destructor body runs before the members are destroyed, so the directory handle is closed
    // before tmp removes the directory.
    ~IssuerFixture() { fs.close(dir); }

    EnrollmentToken issue_token() {
        // The order names kNode as target and kIssuer as issuer, with a 600-second lifetime; these
        // are the identities that sign later compares against the request and the Hello.
        auto issued = issue_enrollment_token(fs, dir, {kNode, kIssuer, kDatabase, 600}, kNow);
        EXPECT_TRUE(issued);
        EnrollmentToken token{};
        // The token comes back as hex text; its bytes are viewed as characters for the hex parser,
        // which fills the binary token in order.
        std::string_view hex(reinterpret_cast<const char*>(issued->token_hex.view().data()), issued->token_hex.size());
        EXPECT_TRUE(parse_hex_bytes_in_order(hex, token));
        return token;
    }
    // The request as it arrives on the wire, parsed by the frame reader.
    EnrollRequest request(const EnrollmentToken& token, const std::string& csr, uint32_t node_id = kNode) {
        // Layout: the token bytes, the u32 node id, the database id, the u32 CSR length, then the
        // CSR itself; node_id may differ from the name in the CSR to test that mismatch.
        std::vector<uint8_t> payload;
        ByteWriter w(payload);
        w.bytes(token);
        w.u32(node_id);
        w.bytes(kDatabase);
        w.u32(uint32_t(csr.size()));
        w.bytes(csr);
        return *parse_enroll_request(payload);
    }
    // The Hello's node and database are passed apart from the request's own, so a test can make
    // the connection's Hello disagree with an otherwise valid request.
    Result<std::string> sign(const EnrollRequest& r, uint32_t hello_node = kNode,
                             const DatabaseId& hello_database = kDatabase) {
        return sign_enrollment_request(issuer, r, hello_node, hello_database, kNow);
    }

    test::TempDir tmp;
    platform::Fs& fs = platform::posix_fs();
    platform::Dir dir;
    std::string ca_cert = test::ca_fixtures().cert("ecdsa");
    std::string ca_key = test::ca_fixtures().key("ecdsa");
    EnrollmentIssuer issuer;
    PkeyPtr node_key = test::generate_key("EC");
    // The CSR is signed by node_key and names node 7, matching kNode, so the default request is
    // one the issuer accepts.
    std::string csr = test::make_request(node_key.get(), test::node_subject("qavel-node-7"));
};

TEST(EnrollmentSigning, TokenBuysOneCertificate) {
    IssuerFixture f;
    EnrollmentToken token = f.issue_token();
    auto pem = f.sign(f.request(token, f.csr));
    ASSERT_TRUE(pem) << error_name(pem.error());
    X509Ptr cert = test::parse_certificate(*pem);
    ASSERT_TRUE(cert);
    // EVP_PKEY_eq returns 1 only when the keys match, so the certificate must carry the public key
    // from the CSR.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), f.node_key.get()), 1);
    // The same request again is refused because the first signing consumed the token, not for
    // anything in the request.
    EXPECT_EQ(f.sign(f.request(token, f.csr)).error(), Error::TokenUsed);
}

// Refusals before the token is consumed leave it usable; a signing failure
// after it leaves it used.
TEST(EnrollmentSigning, RefusalsBeforeTheTokenKeepItAndSigningFailuresSpendIt) {
    IssuerFixture f;
    EnrollmentToken token = f.issue_token();
    DatabaseId other_database = kDatabase;
    // Flipping one bit of the last byte gives a database id that differs from kDatabase in that
    // byte alone.
    other_database[15] ^= 1;
    // Same key as the default CSR, but named for node 8.
    const std::string csr_for_8 = test::make_request(f.node_key.get(), test::node_subject("qavel-node-8"));
    struct Case {
        const char* what;
        EnrollRequest request;
        uint32_t hello_node;
        DatabaseId hello_database;
        Error expected;
    };
    // Each case must be refused before the token is consumed; if any one spent it, the later cases
    // would report TokenUsed instead.
    Case cases[] = {
        {"a Hello of another node", f.request(token, f.csr), 8, kDatabase, Error::NodeIdMismatch},
        {"a Hello of another database", f.request(token, f.csr), kNode, other_database, Error::DatabaseMismatch},
        {"a request for node 7 carrying node 8's name", f.request(token, csr_for_8), kNode, kDatabase,
         Error::InvalidCertificateRequest},
        {"node 8 asking with node 7's name", f.request(token, f.csr, 8), 8, kDatabase,
         Error::InvalidCertificateRequest},
    };
    for (const Case& c : cases)
        EXPECT_EQ(f.sign(c.request, c.hello_node, c.hello_database).error(), c.expected) << c.what;

    // A copy of the issuer whose CA key is RSA while its certificate stays ECDSA: every identity
    // check passes, the token is consumed, and only the signing fails.
    EnrollmentIssuer wrong_key = f.issuer;
    wrong_key.ca_key_path = test::ca_fixtures().key("rsa");
    EXPECT_EQ(sign_enrollment_request(wrong_key, f.request(token, f.csr), kNode, kDatabase, kNow).error(),
              Error::CertificateIssueFailed);
    // The failed signing above still used the token up.
    EXPECT_EQ(f.sign(f.request(token, f.csr)).error(), Error::TokenUsed);
}

TEST(EnrollmentSigning, TwoConcurrentEnrollmentsWithOneTokenGetOneCertificate) {
    IssuerFixture f;
    EnrollmentToken token = f.issue_token();
    // Both threads build their requests first, then the latch releases them together so their sign
    // calls overlap.
    std::latch start(2);
    std::atomic<int> certificates{0};
    std::atomic<int> used{0};
    auto enroll = [&] {
        EnrollRequest request = f.request(token, f.csr);
        start.arrive_and_wait();
        auto pem = f.sign(request);
        // Any error other than TokenUsed is counted in neither total, so the two checks below also
        // rule out any third outcome.
        if (pem) certificates++;
        else if (pem.error() == Error::TokenUsed) used++;
    };
    auto a = platform::Thread::spawn(enroll);
    auto b = platform::Thread::spawn(enroll);
    // Both spawns must have succeeded before either handle is joined.
    ASSERT_TRUE(a && b);
    a->join();
    b->join();
    EXPECT_EQ(certificates.load(), 1);
    EXPECT_EQ(used.load(), 1);
}

}  // namespace
}  // namespace qv
