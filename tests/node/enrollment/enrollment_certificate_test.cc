/*
 * Tests node certificate signing end to end. check_certificate_request accepts a request only when
 * its subject has exactly one common name, "qavel-node-<id>", for the given node, and the
 * request's self-signature holds. issue_node_certificate runs that same check, then signs with
 * each test CA kind. The issued certificate carries only the fixed node profile, whatever extra
 * the request asks for. Each certificate is checked through the openssl command, through the
 * OpenSSL API, and by loading it as a mutual TLS identity. The last tests cover the serial edge
 * case and the ways bad CA material is refused.
 */
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node/enrollment/certificate_signing.h"
#include "platform/clock.h"
#include "tests/node/support/enrollment_test_support.h"
#include "tests/platform/temp_dir.h"
#include "transport/tls_context.h"

namespace qv {
namespace {

using test::ca_fixtures;
using test::kAuthorities;
using test::make_request;
using test::node_subject;
using test::RequestShape;

// Thin wrappers so the tests name CA material and scratch files by fixture label or file name
// instead of full paths.
std::string ca_cert(const std::string& label) { return ca_fixtures().cert(label); }
std::string ca_key(const std::string& label) { return ca_fixtures().key(label); }
std::string path(const std::string& name) { return ca_fixtures().path(name); }

TEST(CertificateSigning, RequestChecks) {
    PkeyPtr key = test::generate_key("EC");
    // The part before the NUL is node 7's exact name, so only a check over the whole stored length
    // can refuse it.
    const std::string nul_name = std::string("qavel-node-7") + '\0' + "x";
    struct Case {
        const char* what;
        std::string csr;
        uint32_t node_id;
        bool accepted;
    };
    // One name given twice is still refused, so the rule is exactly one common name, not merely
    // one distinct value.
    RequestShape two_names = {{{NID_commonName, "qavel-node-7"}, {NID_commonName, "qavel-node-7"}}};
    // The node's name comes second here, so a check that finds the right name anywhere in the
    // subject would wrongly accept it.
    RequestShape other_then_node = {{{NID_commonName, "intruder"}, {NID_commonName, "qavel-node-7"}}};
    // The explicit length 5 keeps the embedded NUL; the two-argument constructor is needed because
    // one taking a C string would stop at it.
    RequestShape nul_elsewhere = {{{NID_organizationName, std::string("org\0x", 5)}, {NID_commonName, "qavel-node-7"}}};
    RequestShape no_common_name = {{{NID_organizationName, "qavel-node-7"}}};
    // Entries other than the common name are allowed in a request; the issued certificate drops
    // them, as the next test checks.
    RequestShape with_org = {{{NID_organizationName, "anyone"}, {NID_commonName, "qavel-node-7"}}};
    RequestShape bad_signature = node_subject("qavel-node-7");
    bad_signature.break_signature = true;
    // Only the first two cases pass. The name must be the node id in plain decimal, so "07" fails.
    // "qavel-node-" is 11 bytes, and 11 + 53 gives the 64-byte name that is refused.
    const Case cases[] = {
        {"the node's name", make_request(key.get(), node_subject("qavel-node-7")), 7, true},
        {"an organisation beside it", make_request(key.get(), with_org), 7, true},
        {"another node's name", make_request(key.get(), node_subject("qavel-node-7")), 8, false},
        {"a leading zero", make_request(key.get(), node_subject("qavel-node-07")), 7, false},
        {"two common names", make_request(key.get(), two_names), 7, false},
        {"a second name first", make_request(key.get(), other_then_node), 7, false},
        {"a NUL in the common name", make_request(key.get(), node_subject(nul_name)), 7, false},
        {"a NUL in another entry", make_request(key.get(), nul_elsewhere), 7, false},
        {"no common name", make_request(key.get(), no_common_name), 7, false},
        {"a 64-byte name", make_request(key.get(), node_subject("qavel-node-" + std::string(53, '7'))), 7, false},
        {"a broken self-signature", make_request(key.get(), bad_signature), 7, false},
        {"not PEM", "hello", 7, false},
        {"empty", "", 7, false},
    };
    for (const Case& c : cases) {
        // Acceptance is tested with the id each case gives, so the same CSR passes for node 7 and
        // fails for node 8.
        Status st = check_certificate_request(c.csr, c.node_id);
        if (c.accepted) {
            EXPECT_TRUE(st) << c.what << ": " << error_name(st.error());
        } else {
            // Every refusal must carry InvalidCertificateRequest specifically; another error would
            // fail the case.
            EXPECT_EQ(st.error(), Error::InvalidCertificateRequest) << c.what;
        }
    }
}

// Returns extension NIDs in the order they appear in the certificate, so the comparison below
// checks order as well as membership.
std::vector<int> extension_nids(X509* cert) {
    std::vector<int> out;
    for (int i = 0; i < X509_get_ext_count(cert); i++)
        out.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert, i))));
    return out;
}

// Every CA key type signs a certificate of the node profile that the
// openssl command verifies against the CA for both TLS roles. The request
// asks for more (a CA flag, a subject alternative name, an organisation) and
// gets none of it.
TEST(CertificateSigning, IssuedCertificateVerifiesAndCarriesTheNodeProfile) {
    // Each authority brings its own fixture label and the signature NID its key type should
    // produce.
    for (const test::CertificateAuthority& ca : kAuthorities) {
        SCOPED_TRACE(ca.label);
        PkeyPtr node_key = test::generate_key("EC");
        // Besides the organisation, the trailing flag makes the request ask for the extras the
        // test heading names; the text checks below require that evil.example and the organisation
        // never appear.
        RequestShape greedy = {{{NID_organizationName, "anyone"}, {NID_commonName, "qavel-node-7"}}, true};
        std::string csr = make_request(node_key.get(), greedy);
        // The signer's clock: time() reads a coarser one, which can still
        // show the last second after the signer has seen the next.
        const time_t before = time_t(platform::wall_ms() / 1000);
        // Node 7 with a fixed serial, so the serial can be compared exactly further down.
        auto pem = issue_node_certificate(csr, 7, ca_cert(ca.label), ca_key(ca.label), 0x1234abcd5678ef00);
        ASSERT_TRUE(pem) << error_name(pem.error());
        const time_t after = time_t(platform::wall_ms() / 1000);
        // Issued PEM must fit the size limit the enrollment reply allows for a certificate.
        ASSERT_LE(pem->size(), kMaxNodeCertificateBytes);

        const std::string cert_path = path(std::string("node-7-") + ca.label + ".crt");
        test::write_text(cert_path, *pem);
        // Verification must pass for both TLS roles, because nodes both accept and open
        // connections with one certificate.
        for (const char* purpose : {"sslserver", "sslclient"}) {
            test::CommandResult verified = test::run_capture("openssl verify -purpose " + std::string(purpose) + " -CAfile " +
                                         test::shell_quote(ca_cert(ca.label)) + " " + test::shell_quote(cert_path));
            EXPECT_EQ(verified.exit_code, 0) << verified.output;
            EXPECT_NE(verified.output.find(": OK"), std::string::npos) << verified.output;
        }

        test::CommandResult text = test::run_capture("openssl x509 -noout -text -in " + test::shell_quote(cert_path));
        ASSERT_EQ(text.exit_code, 0) << text.output;
        for (const char* expected :
             {"Version: 3 (0x2)", "Subject: CN = qavel-node-7\n", "X509v3 Basic Constraints: critical",
              "CA:FALSE", "X509v3 Key Usage: critical", "Digital Signature\n",
              "X509v3 Extended Key Usage: \n                TLS Web Server Authentication, TLS Web Client "
              "Authentication"})
            EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
        EXPECT_EQ(text.output.find("evil.example"), std::string::npos);
        EXPECT_EQ(text.output.find("anyone"), std::string::npos);

        X509Ptr cert = test::parse_certificate(*pem);
        ASSERT_TRUE(cert);
        X509Ptr ca_certificate = *load_certificate_file(ca_cert(ca.label));
        EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
        uint64_t serial = 0;
        // ASN1_INTEGER_get_uint64 returns 1 only when the serial is non-negative and fits in 64
        // bits.
        ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(cert.get())), 1);
        EXPECT_EQ(serial, 0x1234abcd5678ef00u);
        EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca_certificate.get())), 0);
        X509_NAME* subject = X509_get_subject_name(cert.get());
        // A single subject entry shows the requested organisation was dropped, not just left out
        // of the printed text.
        ASSERT_EQ(X509_NAME_entry_count(subject), 1);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_commonName);
        // The certified public key must be the request's key, so the node's private key matches
        // the certificate.
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), node_key.get()), 1);
        EXPECT_EQ(X509_get_signature_nid(cert.get()), ca.signature_nid);

        // Exactly the three extensions of the profile, in this order.
        EXPECT_EQ(extension_nids(cert.get()), (std::vector<int>{NID_basic_constraints, NID_key_usage, NID_ext_key_usage}));
        // Checks the parsed flags as well as the printed text: the requested CA flag must not have
        // been granted.
        EXPECT_EQ(X509_get_extension_flags(cert.get()) & EXFLAG_CA, 0u);
        EXPECT_EQ(X509_get_key_usage(cert.get()), uint32_t(KU_DIGITAL_SIGNATURE));
        EXPECT_EQ(X509_get_extended_key_usage(cert.get()), uint32_t(XKU_SSL_SERVER | XKU_SSL_CLIENT));

        // Valid from a minute before the call until 365 days after it.
        int days = 0, seconds = 0;
        // ASN1_TIME_diff splits the span into days and seconds. With a 365-day lifetime of
        // 31,536,000 s, the total must be 31,536,060.
        ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
        EXPECT_EQ(int64_t(days) * 86400 + seconds, 60 + int64_t(kNodeCertificateLifetimeSeconds));
        // X509_cmp_time: -1 when the certificate's time is at or before the
        // given one, 1 when after.
        time_t just_before = before - 61, latest = after - 60;
        EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert.get()), &just_before), 1);
        EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert.get()), &latest), -1);

        // The node can use it as its TLS identity.
        const std::string key_path = path(std::string("node-7-") + ca.label + ".key");
        // The key goes to an owner-only file next to the certificate, and the three paths then
        // build a mutual TLS context as a node would.
        test::write_text(key_path, test::private_key_pem(node_key.get()));
        ::chmod(key_path.c_str(), 0600);
        EXPECT_TRUE(tls_server_context_mutual({cert_path, key_path, ca_cert(ca.label)}));
    }
}

// A requested serial of 0 is not written as 0: the Ed25519 CA issues serial 1 instead.
TEST(CertificateSigning, SerialZeroIsWrittenAsOne) {
    PkeyPtr key = test::generate_key("ED25519");
    auto pem = issue_node_certificate(make_request(key.get(), node_subject("qavel-node-12")), 12,
                                      ca_cert("ed25519"), ca_key("ed25519"), 0);
    ASSERT_TRUE(pem) << error_name(pem.error());
    X509Ptr cert = test::parse_certificate(*pem);
    uint64_t serial = 0;
    ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(cert.get())), 1);
    EXPECT_EQ(serial, 1u);
}

// Request faults map to InvalidCertificateRequest, faults in CA material to
// CertificateIssueFailed, and an oversized path to NameTooLong.
TEST(CertificateSigning, IssueRefusals) {
    PkeyPtr key = test::generate_key("EC");
    const std::string csr = make_request(key.get(), node_subject("qavel-node-7"));
    const std::string readable_key = path("readable.key");
    // A byte-for-byte copy of the good ECDSA CA key with mode 0644, so permission is the only
    // difference from a key that works.
    test::write_text(readable_key, test::read_text(ca_key("ecdsa")));
    ::chmod(readable_key.c_str(), 0644);
    struct Case {
        const char* what;
        std::string csr;
        std::string cert;
        std::string key;
        Error expected;
    };
    const Case cases[] = {
        {"a request for another node", make_request(key.get(), node_subject("qavel-node-8")), ca_cert("ecdsa"),
         ca_key("ecdsa"), Error::InvalidCertificateRequest},
        {"a key of another CA", csr, ca_cert("ecdsa"), ca_key("rsa"), Error::CertificateIssueFailed},
        {"no CA certificate", csr, path("missing.crt"), ca_key("ecdsa"), Error::CertificateIssueFailed},
        {"no CA key", csr, ca_cert("ecdsa"), path("missing.key"), Error::CertificateIssueFailed},
        {"a CA key others can read", csr, ca_cert("ecdsa"), readable_key, Error::CertificateIssueFailed},
        {"a certificate where the key should be", csr, ca_cert("ecdsa"), ca_cert("ecdsa"), Error::CertificateIssueFailed},
        {"a CA path too long to pass on", csr, std::string(98302, 'p'), ca_key("ecdsa"), Error::NameTooLong},
    };
    for (const Case& c : cases) {
        // Node 7 and serial 5 for every case, so only the inputs in the case vary.
        auto issued = issue_node_certificate(c.csr, 7, c.cert, c.key, 5);
        ASSERT_FALSE(issued) << c.what;
        EXPECT_EQ(issued.error(), c.expected) << c.what << ": " << error_name(issued.error());
    }
}

}  // namespace
}  // namespace qv
