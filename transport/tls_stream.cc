/*
 * Opens a TLS session over a connected socket and exposes it as a byte stream. tls_stream_open
 * builds the SSL object, attaches the socket BIO, runs the handshake for the chosen side and
 * checks the peer's certificate; only then does a TlsStream take ownership of the session. On each
 * failure path the SSL object is freed, which also frees any BIO attached to it, and the socket is
 * left open for the caller. OpenSSL's per-thread error queue is cleared around each call, so an
 * error left by one operation is not read as another's.
 */
#include "transport/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "transport/cert_names.h"
#include "transport/tls_socket_bio.h"

namespace qv {

namespace {

// The subject's one common name, read with its length first: a name that
// would not fit, holds a NUL, or appears more than once is refused instead
// of being cut or picked from.
std::optional<std::string> single_common_name(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    if (subject == nullptr) return std::nullopt;
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return std::nullopt;
    // A second search, starting after the first match, finds any repeated common name; two names
    // are refused rather than picking one.
    if (X509_NAME_get_index_by_NID(subject, NID_commonName, index) >= 0) return std::nullopt;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    if (data == nullptr) return std::nullopt;
    int length = ASN1_STRING_length(data);
    // Empty names and names longer than kMaxPeerNameBytes are refused, not truncated.
    if (length < 1 || size_t(length) > kMaxPeerNameBytes) return std::nullopt;
    const unsigned char* bytes = ASN1_STRING_get0_data(data);
    // An ASN1 string carries a length, not a terminator, so an embedded NUL has to be looked for
    // explicitly.
    if (std::memchr(bytes, 0, size_t(length)) != nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes), size_t(length));
}

Result<std::string> verified_peer_name(SSL* ssl, bool require_peer_certificate) {
    // The verify result is X509_V_OK also when the peer sent no certificate, which is why the null
    // certificate is checked separately below.
    if (SSL_get_verify_result(ssl) != X509_V_OK) return fail(Error::TlsPeerUnverified);
    // get1 takes a reference, which X509_free releases once the name has been copied out.
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (cert == nullptr) {
        if (require_peer_certificate) return fail(Error::TlsPeerUnverified);
        // The empty name marks a peer that sent no certificate when none was required.
        return std::string();
    }
    auto name = single_common_name(cert);
    X509_free(cert);
    if (!name) return fail(Error::TlsPeerUnverified);
    return *name;
}

}  // namespace

TlsStream::~TlsStream() {
    // The queue is cleared before and after so shutdown neither sees stale errors nor leaves its
    // own; shutdown's result is ignored, as a destructor cannot report it.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ERR_clear_error();
}

Result<size_t> TlsStream::read_some(std::span<uint8_t> out) {
    ERR_clear_error();
    // SSL_read takes an int length, so a larger buffer is offered at most INT_MAX bytes per call.
    int want = int(std::min<size_t>(out.size(), INT_MAX));
    int n = SSL_read(ssl_, out.data(), want);
    if (n > 0) return size_t(n);
    int reason = SSL_get_error(ssl_, n);
    ERR_clear_error();
    // Only a clean close_notify from the peer reads as end of stream (0); any other failure,
    // including a dropped connection, is ReadFailed.
    if (reason == SSL_ERROR_ZERO_RETURN) return size_t(0);
    return fail(Error::ReadFailed);
}

Status TlsStream::write_all(std::span<const uint8_t> data) {
    while (!data.empty()) {
        ERR_clear_error();
        int piece = int(std::min<size_t>(data.size(), INT_MAX));
        // The loop advances by the count SSL_write reports, so a short write continues with the
        // remaining bytes.
        int n = SSL_write(ssl_, data.data(), piece);
        if (n < 1) {
            ERR_clear_error();
            return fail(Error::WriteFailed);
        }
        data = data.subspan(size_t(n));
    }
    return ok();
}

Result<std::unique_ptr<TlsStream>> tls_stream_open(const TlsContext& context, platform::Socket socket,
                                                   TlsSide side, bool require_peer_certificate) {
    ERR_clear_error();
    SSL* ssl = SSL_new(context.get());
    if (ssl == nullptr) return fail(Error::TlsInit);
    BIO* bio = new_socket_bio(socket);
    if (bio == nullptr) {
        SSL_free(ssl);
        return fail(Error::TlsInit);
    }
    // One BIO serves both directions; from here on SSL_free releases it together with the session.
    SSL_set_bio(ssl, bio, bio);
    // 1 is the only success result of either handshake call.
    int rc = side == TlsSide::connect ? SSL_connect(ssl) : SSL_accept(ssl);
    if (rc != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return fail(Error::TlsHandshakeFailed);
    }
    auto name = verified_peer_name(ssl, require_peer_certificate);
    if (!name) {
        SSL_free(ssl);
        ERR_clear_error();
        return fail(name.error());
    }
    // nothrow new turns a failed allocation into OutOfMemory instead of an exception; on success
    // the stream owns ssl.
    auto stream = std::unique_ptr<TlsStream>(new (std::nothrow) TlsStream(ssl, std::move(*name)));
    if (!stream) {
        SSL_free(ssl);
        return fail(Error::OutOfMemory);
    }
    return stream;
}

}  // namespace qv
