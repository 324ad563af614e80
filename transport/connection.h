// One framed connection: a socket, its optional TLS session, the buffered
// reader and writer over whichever of the two carries the bytes, and the
// shared-secret session once the handshake has run. Used by one thread at a
// time; owned by whoever dialled or accepted it.
#pragma once

#include <memory>
#include <string>

#include "platform/socket.h"
#include "transport/auth_frame_format.h"
#include "transport/buffered_io.h"
#include "transport/exchange_watchdog.h"
#include "transport/frame_format.h"
#include "transport/socket_stream.h"
#include "transport/tls_stream.h"
#include "util/result.h"

namespace qv {

class Connection {
public:
    // Takes ownership of a connected socket; the connection starts plain.
    static std::unique_ptr<Connection> over_socket(platform::Socket socket);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Shuts the socket down, ends the TLS session and closes the socket.
    ~Connection();

    // Runs the TLS handshake; from then on the reader and writer go through
    // the session. On failure the connection is only fit to be closed.
    Status start_tls(const TlsContext& context, TlsSide side, bool require_peer_certificate);
    void set_auth_session(AuthSession session) { auth_ = std::move(session); }

    BufferedReader& reader() { return *reader_; }
    BufferedWriter& writer() { return *writer_; }
    AuthSession& auth() { return auth_; }
    bool authenticated() const { return auth_.valid; }
    platform::Socket socket() const { return socket_; }
    // The TLS peer's common name; null on a plain connection.
    const std::string* peer_name() const { return tls_ ? &tls_->peer_name() : nullptr; }
    // Guards this connection's request exchanges; made on first use.
    Result<ExchangeWatchdog*> exchange_watchdog();

private:
    explicit Connection(platform::Socket socket);

    platform::Socket socket_;
    SocketStream plain_;
    std::unique_ptr<TlsStream> tls_;
    std::unique_ptr<BufferedReader> reader_;
    std::unique_ptr<BufferedWriter> writer_;
    AuthSession auth_;
    std::unique_ptr<ExchangeWatchdog> exchange_watchdog_;
};

// One frame in the connection's current form: sealed once the shared-secret
// handshake has run, plain before. Writing does not flush.
Result<ReceivedFrame> read_connection_frame(Connection& connection, const FrameProgress& progress = {});
Status write_connection_frame(Connection& connection, FrameKind kind, std::span<const uint8_t> payload);

}  // namespace qv
