/*
 * Owns a socket and the layers stacked on it: the plain socket stream, an optional TLS session,
 * and the buffered reader and writer over whichever of the two carries bytes. Frames are read and
 * written plain, or sealed once an auth session is valid.
 */
#include "transport/connection.h"

#include <new>

namespace qv {

// plain_ is declared before reader_ and writer_, so it exists when they take a reference to it.
Connection::Connection(platform::Socket socket)
    : socket_(socket),
      plain_(socket),
      reader_(std::make_unique<BufferedReader>(plain_)),
      writer_(std::make_unique<BufferedWriter>(plain_)) {}

// Plain new is used because the constructor is private, which make_unique cannot reach.
std::unique_ptr<Connection> Connection::over_socket(platform::Socket socket) {
    return std::unique_ptr<Connection>(new Connection(socket));
}

Connection::~Connection() {
    // Joined first: its thread may shut the socket down until it stops.
    exchange_watchdog_.reset();
    // Shut down first: the close notify below must not block on a peer that
    // stopped reading.
    platform::shutdown_socket(socket_);
    reader_.reset();
    writer_.reset();
    tls_.reset();
    platform::close_socket(socket_);
}

Result<ExchangeWatchdog*> Connection::exchange_watchdog() {
    if (!exchange_watchdog_) {
        // The nothrow new leaves the pointer null on allocation failure, and that is reported as
        // OutOfMemory.
        exchange_watchdog_.reset(new (std::nothrow) ExchangeWatchdog(socket_));
        if (!exchange_watchdog_) return fail(Error::OutOfMemory);
    }
    return exchange_watchdog_.get();
}

Status Connection::start_tls(const TlsContext& context, TlsSide side, bool require_peer_certificate) {
    QV_ASSIGN_OR_RETURN(tls_, tls_stream_open(context, socket_, side, require_peer_certificate));
    // The old reader and writer are destroyed here, so references from reader() or writer() taken
    // before start_tls must not be used afterwards.
    reader_ = std::make_unique<BufferedReader>(*tls_);
    writer_ = std::make_unique<BufferedWriter>(*tls_);
    return ok();
}

Result<ReceivedFrame> read_connection_frame(Connection& connection, const FrameProgress& progress) {
    if (connection.authenticated()) return read_auth_frame(connection.auth(), connection.reader(), progress);
    return read_frame(connection.reader(), progress);
}

Status write_connection_frame(Connection& connection, FrameKind kind, std::span<const uint8_t> payload) {
    if (connection.authenticated()) return write_auth_frame(connection.auth(), connection.writer(), kind, payload);
    return write_frame(connection.writer(), kind, payload);
}

}  // namespace qv
