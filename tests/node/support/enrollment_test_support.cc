/*
 * Builds what the enrollment tests feed a node: shell commands run with their output captured,
 * fresh keys, PEM private keys, and certificate requests whose subject entries are added as raw
 * UTF8String bytes. make_request signs the request with the given key and, when the shape asks,
 * then swaps in a different public key so that the signature no longer matches. ca_fixtures makes
 * one self-signed CA for each entry of kAuthorities by running the openssl command, once per
 * process on first use, into a static temporary directory, and the CaFixtures path helpers point
 * into that directory.
 */
#include "tests/node/support/enrollment_test_support.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>

#include "tests/platform/temp_dir.h"

namespace qv::test {

// Standard error is merged into the captured output; exit_code stays -1 when popen fails or the
// command ended without a normal exit, for instance when killed by a signal.
CommandResult run_capture(const std::string& command) {
    CommandResult r;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
    int status = ::pclose(pipe);
    // pclose returns the wait status, and only a normal exit sets exit_code from it.
    if (status != -1 && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    return r;
}

std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

PkeyPtr generate_key(const char* type) {
    std::string_view t(type);
    // "EC" and "RSA" get explicit parameters (curve P-256, 2048 bits); any other type string goes
    // to the keygen call with no parameters, as "ED25519" needs.
    if (t == "EC") return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (t == "RSA") return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
}

namespace {

// Takes ownership of a memory BIO, copies its bytes into a string and frees it.
std::string drain(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, size_t(n));
    BIO_free(bio);
    return out;
}

}  // namespace

std::string private_key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // Written without a cipher, so the PEM key is unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(bio);
}

// One common-name entry, with no CA request and an intact signature.
RequestShape node_subject(const std::string& common_name) { return {{{NID_commonName, common_name}}}; }

std::string make_request(EVP_PKEY* key, const RequestShape& shape) {
    X509_REQ* req = X509_REQ_new();
    X509_REQ_set_version(req, 0);
    X509_NAME* name = X509_REQ_get_subject_name(req);
    // Each entry is appended as a new RDN, and its length comes from the string's size, so
    // embedded NULs survive and a repeated NID (two common names) becomes two entries.
    for (const NameEntry& e : shape.subject)
        X509_NAME_add_entry_by_NID(name, e.nid, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(e.value.data()), int(e.value.size()), -1,
                                   0);
    X509_REQ_set_pubkey(req, key);
    if (shape.ask_for_ca) {
        STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
        sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE"));
        sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:evil.example"));
        X509_REQ_add_extensions(req, exts);
        // The extensions are encoded into the request by X509_REQ_add_extensions, so the stack and
        // its entries are freed here.
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    }
    // Ed25519 and Ed448 sign without a separate digest and need a null one; every other key type
    // signs over SHA-256.
    bool pure = EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448");
    X509_REQ_sign(req, key, pure ? nullptr : EVP_sha256());
    // The key is swapped after signing, so the request carries a public key its signature does not
    // verify against.
    if (shape.break_signature) {
        PkeyPtr other = generate_key("EC");
        X509_REQ_set_pubkey(req, other.get());
    }
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_REQ(bio, req);
    X509_REQ_free(req);
    return drain(bio);
}

X509Ptr parse_certificate(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    // Yields a null X509Ptr when the text holds no PEM certificate.
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return X509Ptr(cert);
}

const CaFixtures& ca_fixtures() {
    // Function-local statics: the directory is made first and outlives the fixtures, and both are
    // built once, on the first call.
    static TempDir dir;
    static const CaFixtures fixtures = [] {
        CaFixtures f{dir.path()};
        for (const CertificateAuthority& ca : kAuthorities) {
            std::string key = f.key(ca.label);
            // For the "rsa" entry this runs openssl req -x509 -new -newkey rsa:2048 -nodes,
            // writing ca-rsa.key and ca-rsa.crt, valid for 3 days.
            CommandResult made = run_capture(std::string("openssl req -x509 -new -newkey ") + ca.newkey +
                                             " -nodes -keyout " + shell_quote(key) + " -out " +
                                             shell_quote(f.cert(ca.label)) +
                                             " -days 3 -subj '/O=qvbase tests/CN=qavel-test-ca-" + ca.label + "'");
            // A throw leaves the static uninitialised, so a later call tries again.
            if (made.exit_code != 0) throw std::runtime_error("openssl failed: " + made.output);
            ::chmod(key.c_str(), 0600);
        }
        return f;
    }();
    return fixtures;
}

}  // namespace qv::test
