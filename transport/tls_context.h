// TLS 1.3 contexts built from PEM credential files, with peer verification
// against the given CA file.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qv {

struct TlsFiles {
    std::string certificate_chain;
    std::string private_key;
    std::string ca;
};

// client: the server must present a verified certificate.
// server_mutual: the client must present one.
// server_optional: a client certificate is verified when sent, not required.
enum class TlsContextRole : uint8_t { client, server_mutual, server_optional };

// Owns an SSL_CTX; shared read-only by every connection of its owner.
class TlsContext {
public:
    TlsContext(SSL_CTX* ctx, TlsContextRole role) : ctx_(ctx), role_(role) {}
    TlsContext(TlsContext&& other) noexcept : ctx_(other.ctx_), role_(other.role_) { other.ctx_ = nullptr; }
    TlsContext& operator=(TlsContext&& other) noexcept;
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    ~TlsContext();

    SSL_CTX* get() const { return ctx_; }
    TlsContextRole role() const { return role_; }

private:
    SSL_CTX* ctx_;
    TlsContextRole role_;
};

// TlsInit when the context or its TLS 1.3 minimum cannot be set up;
// TlsCredentials when a file cannot be loaded or key and certificate differ;
// UnsafePrivateFile for a key file that others could read; NameTooLong for
// a path beyond 98,301 bytes.
Result<TlsContext> tls_context_create(TlsContextRole role, const TlsFiles& files);
Result<TlsContext> tls_client_context(const TlsFiles& files);
Result<TlsContext> tls_server_context_mutual(const TlsFiles& files);
Result<TlsContext> tls_server_context_optional(const TlsFiles& files);

struct PkeyFree {
    void operator()(EVP_PKEY* k) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct X509Free {
    void operator()(X509* c) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The PEM private key of a file that passes the private-file checks.
// UnsafePrivateFile or NameTooLong for the path; TlsCredentials otherwise.
Result<PkeyPtr> load_private_key_file(std::string_view path);
// The first PEM certificate of a file. NameTooLong for the path;
// TlsCredentials otherwise.
Result<X509Ptr> load_certificate_file(std::string_view path);

// The certificate and the private key belong together (the enrollment
// issuer's CA pair is checked this way at start-up).
Status check_tls_credentials(std::string_view certificate_path, std::string_view key_path);

}  // namespace qv
