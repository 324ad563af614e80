/*
 * Builds OpenSSL contexts that accept only TLS 1.3 and loads a certificate chain, a private key
 * and a CA file into them, with peer verification set by role. The private key is read through the
 * private-file checks and parsed from memory, while the chain, the CA and a standalone certificate
 * are opened by path. TlsContext owns the SSL_CTX and frees it on destruction or when a move
 * overwrites it. OpenSSL's error queue is cleared around each build and check, so a failure leaves
 * no stale entries for later calls.
 */
#include "transport/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "transport/credential_files.h"

namespace qv {

static constexpr size_t kMaxCredentialPathBytes = 98301;

// The current context is freed before taking other's, and other is left null so its destructor
// frees nothing.
TlsContext& TlsContext::operator=(TlsContext&& other) noexcept {
    if (this != &other) {
        SSL_CTX_free(ctx_);
        ctx_ = other.ctx_;
        role_ = other.role_;
        other.ctx_ = nullptr;
    }
    return *this;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

namespace {

Result<std::string> credential_path(std::string_view path) {
    if (path.size() > kMaxCredentialPathBytes) return fail(Error::NameTooLong);
    // A path with an embedded NUL is refused because the C calls below read only up to the first
    // NUL and would open a different file.
    if (path.find('\0') != std::string_view::npos) return fail(Error::TlsCredentials);
    return std::string(path);
}

// Never prompt on a terminal for the passphrase of an encrypted key.
int no_passphrase(char*, int, int, void*) { return 0; }

Status load_credentials(SSL_CTX* ctx, TlsContextRole role, const TlsFiles& files) {
    QV_ASSIGN_OR_RETURN(std::string chain, credential_path(files.certificate_chain));
    QV_ASSIGN_OR_RETURN(std::string ca, credential_path(files.ca));
    if (SSL_CTX_use_certificate_chain_file(ctx, chain.c_str()) != 1) return fail(Error::TlsCredentials);
    QV_ASSIGN_OR_RETURN(PkeyPtr key, load_private_key_file(files.private_key));
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return fail(Error::TlsCredentials);
    // Checks the key against the chain's certificate, so it must come after both loads.
    if (SSL_CTX_check_private_key(ctx) != 1) return fail(Error::TlsCredentials);
    if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) return fail(Error::TlsCredentials);
    int mode = SSL_VERIFY_PEER;
    // Every role verifies a peer certificate that is presented; only server_optional accepts a
    // peer that sends none.
    if (role != TlsContextRole::server_optional) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, nullptr);
    return ok();
}

}  // namespace

void PkeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
void X509Free::operator()(X509* c) const { X509_free(c); }

// The key file passes the private-file checks and reaches OpenSSL from memory.
Result<PkeyPtr> load_private_key_file(std::string_view path) {
    // The key path gets the same length and NUL checks as the other files before it is opened.
    QV_TRY(credential_path(path));
    auto bytes = read_private_file(path, kPrivateKeyFileLimit);
    if (!bytes) {
        Error e = bytes.error();
        // Only the path-related errors pass through; any other read failure becomes
        // TlsCredentials.
        return fail(e == Error::UnsafePrivateFile || e == Error::NameTooLong ? e : Error::TlsCredentials);
    }
    // The BIO reads straight from the loaded bytes and is freed right after parsing. From then on
    // the key is owned by the PkeyPtr.
    BIO* bio = BIO_new_mem_buf(bytes->view().data(), int(bytes->size()));
    if (bio == nullptr) return fail(Error::TlsCredentials);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, no_passphrase, nullptr);
    BIO_free(bio);
    if (key == nullptr) return fail(Error::TlsCredentials);
    return PkeyPtr(key);
}

Result<X509Ptr> load_certificate_file(std::string_view path) {
    QV_ASSIGN_OR_RETURN(std::string cert_path, credential_path(path));
    BIO* bio = BIO_new_file(cert_path.c_str(), "r");
    if (bio == nullptr) return fail(Error::TlsCredentials);
    // Only the first certificate in the file is read.
    X509* cert = PEM_read_bio_X509(bio, nullptr, no_passphrase, nullptr);
    BIO_free(bio);
    if (cert == nullptr) return fail(Error::TlsCredentials);
    return X509Ptr(cert);
}

Result<TlsContext> tls_context_create(TlsContextRole role, const TlsFiles& files) {
    ERR_clear_error();
    const SSL_METHOD* method = role == TlsContextRole::client ? TLS_client_method() : TLS_server_method();
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (ctx == nullptr) return fail(Error::TlsInit);
    // Wrapping ctx at once means every failing return below frees it.
    TlsContext context(ctx, role);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) return fail(Error::TlsInit);
    Status loaded = load_credentials(ctx, role, files);
    // Cleared whether loading succeeded or not.
    ERR_clear_error();
    if (!loaded) return fail(loaded.error());
    return context;
}

Result<TlsContext> tls_client_context(const TlsFiles& files) {
    return tls_context_create(TlsContextRole::client, files);
}

Result<TlsContext> tls_server_context_mutual(const TlsFiles& files) {
    return tls_context_create(TlsContextRole::server_mutual, files);
}

Result<TlsContext> tls_server_context_optional(const TlsFiles& files) {
    return tls_context_create(TlsContextRole::server_optional, files);
}

Status check_tls_credentials(std::string_view certificate_path, std::string_view key_path) {
    ERR_clear_error();
    auto cert = load_certificate_file(certificate_path);
    if (!cert) {
        ERR_clear_error();
        return fail(cert.error());
    }
    auto key = load_private_key_file(key_path);
    // matched is computed before the error queue is cleared. A key load failure is reported ahead
    // of a mismatch.
    bool matched = key && X509_check_private_key(cert->get(), key->get()) == 1;
    ERR_clear_error();
    if (!key) return fail(key.error());
    if (!matched) return fail(Error::TlsCredentials);
    return ok();
}

}  // namespace qv
