// A TLS session over a connected socket, as a byte stream. The peer's
// certificate has been verified against the context's CA when the stream
// opens; its common name is kept for the identity checks of the caller.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "platform/socket.h"
#include "transport/byte_stream.h"
#include "transport/tls_context.h"
#include "util/result.h"

namespace qv {

enum class TlsSide : uint8_t { connect, accept };

class TlsStream final : public ByteSource, public ByteSink {
public:
    explicit TlsStream(SSL* ssl, std::string peer_name) : ssl_(ssl), peer_name_(std::move(peer_name)) {}
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    // Sends the close notify and releases the session; the socket is the
    // caller's.
    ~TlsStream() override;

    // 0 (end of stream) when the peer closed the session cleanly; ReadFailed
    // for any other failure.
    Result<size_t> read_some(std::span<uint8_t> out) override;
    // WriteFailed for any failure.
    Status write_all(std::span<const uint8_t> data) override;

    // The peer certificate's common name, 1..63 bytes; empty when a peer
    // that need not present a certificate sent none.
    const std::string& peer_name() const { return peer_name_; }

private:
    SSL* ssl_;
    std::string peer_name_;
};

// TlsInit when the session cannot be made; TlsHandshakeFailed when the
// handshake does not complete; TlsPeerUnverified when the peer's certificate
// did not verify, is missing while required, or its common name is missing,
// repeated, longer than 63 bytes or holds a NUL. After a failure the socket
// is the caller's to shut down and close.
Result<std::unique_ptr<TlsStream>> tls_stream_open(const TlsContext& context, platform::Socket socket,
                                                   TlsSide side, bool require_peer_certificate);

}  // namespace qv
