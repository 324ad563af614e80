/*
 * Dials a node under one deadline, the earlier of the connect timeout and the caller's. The socket
 * is opened with that deadline, and a ConnectWatchdog then guards TLS, the hello and the
 * shared-secret handshake. Cancellation by the registry outranks a fired deadline, which outranks
 * a setup error. On a connection, exchange_request sends one request and reads its response,
 * guarded by the connection's exchange watchdog when a deadline is given.
 */
#include "transport/dial.h"

#include "platform/clock.h"
#include "transport/cert_names.h"
#include "transport/connect_watchdog.h"
#include "transport/frame_format.h"
#include "transport/hello_format.h"
#include "transport/psk_handshake.h"

namespace qv {

namespace {

std::optional<uint64_t> dial_deadline(std::optional<uint64_t> timeout_ms, std::optional<uint64_t> caller_ns) {
    if (!timeout_ms) return caller_ns;
    uint64_t now = platform::monotonic_ns();
    // The clamp keeps now + budget from wrapping, so a very large timeout gives UINT64_MAX. A 5000
    // ms timeout at now N gives N + 5e9, and a caller deadline below that wins.
    uint64_t budget = *timeout_ms > (UINT64_MAX - now) / 1000000u ? UINT64_MAX - now : *timeout_ms * 1000000u;
    uint64_t own = now + budget;
    if (caller_ns && *caller_ns < own) return caller_ns;
    return own;
}

bool deadline_reached(std::optional<uint64_t> deadline_ns) {
    return deadline_ns && platform::monotonic_ns() >= *deadline_ns;
}

Result<platform::Socket> open_socket(const DialTarget& endpoint, std::optional<uint64_t> deadline_ns) {
    if (endpoint.unix_path) return connect_unix_with_deadline(*endpoint.unix_path, deadline_ns);
    QV_ASSIGN_OR_RETURN(platform::SocketAddress address, platform::ip_address(endpoint.host, endpoint.port));
    return connect_ip_with_deadline(address, deadline_ns);
}

// The server must name a node, in exactly the form that node's certificate
// name takes, and the expected node when the endpoint pins one.
Status check_server_name(const std::string& name, std::optional<uint32_t> expected_node_id) {
    // The round trip through format_node_cert_name refuses spellings the parser accepts:
    // "qavel-node-007" and "qavel-node-+7" both parse to 7 but differ from "qavel-node-7".
    auto id = node_id_from_common_name(name);
    if (!id || name != format_node_cert_name(*id)) return fail(Error::TlsPeerUnverified);
    if (expected_node_id && *id != *expected_node_id) return fail(Error::TlsPeerUnverified);
    return ok();
}

// TLS, the hello and the handshake: every step the watchdog guards.
Status set_up(Connection& connection, const DialTarget& endpoint, const ConnectOptions& options) {
    if (options.tls != nullptr) {
        QV_TRY(connection.start_tls(*options.tls, TlsSide::connect, true));
        // peer_name() is non-null here because start_tls has just succeeded.
        QV_TRY(check_server_name(*connection.peer_name(), endpoint.expected_node_id));
    }
    QV_ASSIGN_OR_RETURN(HelloBytes hello, client_hello_bytes());
    QV_TRY(write_frame(connection.writer(), FrameKind::hello, hello));
    // The flush puts the hello on the wire before the handshake starts, and the same hello bytes
    // are passed to psk_client_handshake.
    QV_TRY(connection.writer().flush());
    if (!options.shared_secret.empty()) {
        QV_ASSIGN_OR_RETURN(AuthSession session, psk_client_handshake(connection.reader(), connection.writer(),
                                                                      options.shared_secret, hello));
        connection.set_auth_session(std::move(session));
    }
    return ok();
}

Result<std::string> exchange(Connection& connection, std::string_view request) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(request.data()), request.size());
    QV_TRY(write_connection_frame(connection, FrameKind::client_request, bytes));
    QV_TRY(connection.writer().flush());
    QV_ASSIGN_OR_RETURN(ReceivedFrame answer, read_connection_frame(connection));
    if (answer.kind != FrameKind::client_response) return fail(Error::InvalidFrame);
    return std::string(answer.payload.begin(), answer.payload.end());
}

}  // namespace

Result<platform::Socket> connect_ip_with_deadline(const platform::SocketAddress& address,
                                                  std::optional<uint64_t> deadline_ns) {
    return platform::connect_socket(address, deadline_ns);
}

Result<platform::Socket> connect_unix_with_deadline(std::string_view path, std::optional<uint64_t> deadline_ns) {
    QV_ASSIGN_OR_RETURN(platform::SocketAddress address, platform::unix_address(path));
    return platform::connect_socket(address, deadline_ns);
}

Result<std::unique_ptr<Connection>> connect_endpoint(const DialTarget& endpoint, const ConnectOptions& options,
                                                     InflightRegistry* registry,
                                                     std::optional<uint64_t> caller_deadline_ns) {
    std::optional<uint64_t> deadline = dial_deadline(options.connect_timeout_ms, caller_deadline_ns);
    if (deadline_reached(deadline)) return fail(Error::Timeout);
    if (registry != nullptr && registry->closing()) return fail(Error::Canceled);

    QV_ASSIGN_OR_RETURN(platform::Socket socket, open_socket(endpoint, deadline));
    // The connection owns the socket from here, so every later return closes it through the
    // Connection destructor.
    std::unique_ptr<Connection> connection = Connection::over_socket(socket);
    if (registry != nullptr) QV_TRY(registry->inflight_register(socket));

    Status set_up_result;
    bool fired = false;
    {
        ConnectWatchdog watchdog;
        Status started = watchdog.start(socket, deadline);
        if (!started) {
            // This undoes the registration above, which unregister_and_check_closing would
            // otherwise undo.
            if (registry != nullptr) registry->inflight_unregister();
            return fail(started.error());
        }
        set_up_result = set_up(*connection, endpoint, options);
        // The watchdog's scope ends before the registry is told, so its thread is joined before
        // the socket can be closed.
        fired = watchdog.stop();
    }
    bool closing = registry != nullptr && registry->unregister_and_check_closing();

    // Canceled wins over Timeout, and a fired deadline turns even a successful set_up into
    // Timeout, because the socket has been shut down.
    if (closing) return fail(Error::Canceled);
    if (fired) return fail(Error::Timeout);
    if (!set_up_result) return fail(set_up_result.error());
    return connection;
}

Result<std::string> exchange_request(Connection& connection, std::string_view request,
                                     std::optional<uint64_t> deadline_ns) {
    if (!deadline_ns) return exchange(connection, request);
    QV_ASSIGN_OR_RETURN(ExchangeWatchdog * watchdog, connection.exchange_watchdog());
    QV_TRY(watchdog->arm(*deadline_ns));
    Result<std::string> answer = exchange(connection, request);
    // This is checked before the answer, so a passed deadline gives Timeout even when the exchange
    // returned a response.
    if (watchdog->disarm()) return fail(Error::Timeout);
    return answer;
}

// Destroying the connection runs its destructor, which stops the exchange watchdog before it
// closes the socket.
void connection_close(std::unique_ptr<Connection> connection) { connection.reset(); }

}  // namespace qv
