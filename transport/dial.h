// Dialling a node with a deadline, and the request exchange on the result.
//
// A dial opens the socket (non-blocking connect polled until the deadline),
// then a watchdog shuts the socket down if the deadline passes during TLS,
// the hello or the shared-secret handshake, so no step can hang its caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "transport/connection.h"
#include "transport/inflight_registry.h"
#include "transport/tls_context.h"
#include "util/result.h"

namespace qv {

// Where a dial goes: an address (or a Unix socket) and the node expected
// there. Not a registry endpoint, which is checked text.
struct DialTarget {
    std::string host;                         // IPv4 or IPv6 literal; never resolved
    std::optional<std::string> unix_path;     // when set, host and port are unused
    std::optional<uint32_t> expected_node_id; // the node the server's certificate must name
    uint16_t port = 0;
};

struct ConnectOptions {
    std::optional<uint64_t> connect_timeout_ms;  // budget of the whole dial
    std::span<const uint8_t> shared_secret;      // empty: no challenge/response
    const TlsContext* tls = nullptr;             // a client context, or plain TCP
};

// The deadline is the earlier of now + connect timeout and the caller's
// (monotonic ns). Timeout when it passes before or during the dial, even if
// every step then succeeded; Canceled when the registry began closing.
Result<std::unique_ptr<Connection>> connect_endpoint(const DialTarget& endpoint, const ConnectOptions& options,
                                                     InflightRegistry* registry,
                                                     std::optional<uint64_t> caller_deadline_ns);

// Sends one client request and reads its answer. With a deadline the
// connection's exchange watchdog guards it: Timeout, and the connection is
// left shut down. InvalidFrame when the answer is not a client response.
// After any error the caller closes the connection.
Result<std::string> exchange_request(Connection& connection, std::string_view request,
                                     std::optional<uint64_t> deadline_ns);

void connection_close(std::unique_ptr<Connection> connection);

Result<platform::Socket> connect_ip_with_deadline(const platform::SocketAddress& address,
                                                  std::optional<uint64_t> deadline_ns);
// NameTooLong for a path that does not fit a Unix socket address.
Result<platform::Socket> connect_unix_with_deadline(std::string_view path, std::optional<uint64_t> deadline_ns);

}  // namespace qv
