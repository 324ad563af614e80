/*
 * Checks a node's PEM certificate signing request and issues it a certificate signed by a CA that
 * is loaded from files. Checking parses the request, verifies the request's own signature, and
 * requires exactly one common name equal to the name formatted for the node ID. Issuing runs the
 * same check, then loads the CA certificate and key and requires that they match. It then builds a
 * version-3 leaf certificate around the request's public key and returns it as PEM. Both public
 * entry points clear the thread's OpenSSL error queue on entry and on every exit.
 */
#include "node/enrollment/certificate_signing.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/clock.h"
#include "transport/cert_names.h"
#include "transport/tls_context.h"

namespace qv {
namespace {

// Deleters that let unique_ptr free each OpenSSL object on every return path.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct ReqFree {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct NameFree {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;

// Leaves the thread's OpenSSL error queue empty however the call ends.
struct ClearErrors {
    ClearErrors() { ERR_clear_error(); }
    ~ClearErrors() { ERR_clear_error(); }
};

// Answering with a zero-length passphrase makes any encrypted PEM fail to load, instead of falling
// back to OpenSSL's default terminal prompt.
int no_passphrase(char*, int, int, void*) { return 0; }

ReqPtr parse_request(std::string_view pem) {
    // BIO_new_mem_buf takes an int length, so a larger input is refused. The read-only BIO borrows
    // pem's bytes and is freed before this function returns.
    if (pem.size() > size_t(INT_MAX)) return nullptr;
    BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    if (!bio) return nullptr;
    return ReqPtr(PEM_read_bio_X509_REQ(bio.get(), nullptr, no_passphrase, nullptr));
}

// The one common name of the subject; none when there are several, or when
// any entry carries a NUL byte that a reader of C strings would cut at.
const ASN1_STRING* single_common_name(const X509_NAME* subject) {
    const ASN1_STRING* common_name = nullptr;
    int count = X509_NAME_entry_count(subject);
    for (int i = 0; i < count; i++) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        int length = ASN1_STRING_length(data);
        // The NUL test runs on every entry, not only on common names, so a NUL anywhere in the
        // subject rejects it.
        if (length > 0 && std::memchr(ASN1_STRING_get0_data(data), 0, size_t(length)) != nullptr)
            return nullptr;
        if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) continue;
        if (common_name != nullptr) return nullptr;
        common_name = data;
    }
    return common_name;
}

Status check_request(X509_REQ* req, uint32_t node_id) {
    // Verifying with the request's own key shows that the requester holds the matching private
    // key.
    EVP_PKEY* key = X509_REQ_get0_pubkey(req);
    if (key == nullptr || X509_REQ_verify(req, key) != 1) return fail(Error::InvalidCertificateRequest);
    const ASN1_STRING* common_name = single_common_name(X509_REQ_get_subject_name(req));
    if (common_name == nullptr) return fail(Error::InvalidCertificateRequest);
    int length = ASN1_STRING_length(common_name);
    // The length is bounded before the view is built, so an empty name or a name over
    // kMaxPeerNameBytes is refused.
    if (length < 1 || size_t(length) > kMaxPeerNameBytes) return fail(Error::InvalidCertificateRequest);
    std::string_view name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(common_name)),
                          size_t(length));
    // The comparison is byte for byte, so a request naming another node's ID is refused.
    if (name != format_node_cert_name(node_id)) return fail(Error::InvalidCertificateRequest);
    return ok();
}

bool add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    // X509_add_ext keeps its own copy, so the extension built here is freed either way.
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool set_subject(X509* cert, uint32_t node_id) {
    std::string common_name = format_node_cert_name(node_id);
    NamePtr name(X509_NAME_new());
    // X509_set_subject_name copies the name, so the local name is freed on return.
    return name &&
           X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(common_name.data()),
                                      int(common_name.size()), -1, 0) == 1 &&
           X509_set_subject_name(cert, name.get()) == 1;
}

// Ed25519 and Ed448 sign the message itself; every other key type signs a
// SHA-256 digest of it.
const EVP_MD* signing_digest(EVP_PKEY* key) {
    // X509_sign needs a null digest for these key types.
    if (EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448")) return nullptr;
    return EVP_sha256();
}

X509Ptr build_certificate(X509_REQ* req, uint32_t node_id, X509* ca, EVP_PKEY* ca_key,
                          uint64_t serial) {
    X509Ptr cert(X509_new());
    if (!cert) return nullptr;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The CA as issuer and the new certificate as subject are the context the extensions below are
    // built in; nodb means no configuration database backs them.
    X509V3_set_ctx(&ctx, ca, cert.get(), nullptr, nullptr, 0);
    // One reading of the clock for both ends, so the period is exactly the
    // lifetime plus the minute of slack even when a second ticks over.
    time_t now = time_t(platform::wall_ms() / 1000);
    // The chain stops at the first failing step. A serial of 0 becomes 1. If the lifetime were
    // 86400 seconds, the validity would run from now−60 to now+86400. The extensions make the
    // certificate a non-CA leaf for signatures only, valid for both TLS server and client use.
    bool built =
        X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial == 0 ? 1 : serial) == 1 &&
        X509_time_adj(X509_getm_notBefore(cert.get()), -60, &now) != nullptr &&
        X509_time_adj(X509_getm_notAfter(cert.get()), long(kNodeCertificateLifetimeSeconds), &now) != nullptr &&
        X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)) == 1 && set_subject(cert.get(), node_id) &&
        X509_set_pubkey(cert.get(), X509_REQ_get0_pubkey(req)) == 1 &&
        add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
        add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") &&
        add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth") &&
        X509_sign(cert.get(), ca_key, signing_digest(ca_key)) > 0;
    if (!built) return nullptr;
    return cert;
}

Result<std::string> write_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Every failure to write the PEM is reported as OutOfMemory.
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return fail(Error::OutOfMemory);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    // The bytes are copied out because the BIO's memory is freed with the BIO. Output that is
    // empty or longer than kMaxNodeCertificateBytes is refused.
    if (length < 1 || size_t(length) > kMaxNodeCertificateBytes) return fail(Error::OutOfMemory);
    return std::string(data, size_t(length));
}

// The error of a CA file: the path's own when it cannot be passed on.
Error ca_file_error(Error e) { return e == Error::NameTooLong ? e : Error::CertificateIssueFailed; }

}  // namespace

Status check_certificate_request(std::string_view csr_pem, uint32_t node_id) {
    ClearErrors clear;
    ReqPtr req = parse_request(csr_pem);
    if (!req) return fail(Error::InvalidCertificateRequest);
    return check_request(req.get(), node_id);
}

Result<std::string> issue_node_certificate(std::string_view csr_pem, uint32_t node_id,
                                           std::string_view ca_certificate_path,
                                           std::string_view ca_key_path, uint64_t serial) {
    ClearErrors clear;
    ReqPtr req = parse_request(csr_pem);
    if (!req) return fail(Error::InvalidCertificateRequest);
    // The request is checked before either CA file is read, so a bad request never causes the CA
    // key to be loaded.
    QV_TRY(check_request(req.get(), node_id));
    auto ca = load_certificate_file(ca_certificate_path);
    if (!ca) return fail(ca_file_error(ca.error()));
    auto ca_key = load_private_key_file(ca_key_path);
    if (!ca_key) return fail(ca_file_error(ca_key.error()));
    // A key that does not match the CA certificate is refused before anything is signed.
    if (X509_check_private_key(ca->get(), ca_key->get()) != 1) return fail(Error::CertificateIssueFailed);
    X509Ptr cert = build_certificate(req.get(), node_id, ca->get(), ca_key->get(), serial);
    if (!cert) return fail(Error::CertificateIssueFailed);
    return write_pem(cert.get());
}

}  // namespace qv
