// Stream sockets: TCP over IPv4 and IPv6 literals, and Unix-domain sockets.
// Every descriptor is close-on-exec, every send uses MSG_NOSIGNAL (a peer
// that went away must fail the write, not kill the process), and TCP sockets
// run with TCP_NODELAY because frames are flushed whole.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace qv::platform {

struct Socket {
    int fd = -1;
    bool valid() const { return fd >= 0; }
};

// A connect or bind target, already parsed. Host names are never resolved.
struct SocketAddress {
    std::array<uint8_t, 128> raw{};  // a sockaddr of the family below
    uint32_t length = 0;
    int family = 0;
};

// An IPv4 literal (four decimal parts 0..255, no leading zeros) or, failing
// that, an IPv6 literal. Anything else is InvalidAddress.
Result<SocketAddress> ip_address(std::string_view host, uint16_t port);
// NameTooLong when the path does not fit sun_path with its terminator.
Result<SocketAddress> unix_address(std::string_view path);

// Connects, polling a non-blocking connect until the monotonic deadline (ns);
// without a deadline it waits as long as the system does. Timeout when the
// deadline passes first, or has passed by the time the connect completes.
// The socket returned is blocking.
Result<Socket> connect_socket(const SocketAddress& address, std::optional<uint64_t> deadline_ns);

// Binds and listens. A Unix socket is made owner-only (0600) before it
// listens; an existing path is replaced only when it is a socket nobody
// listens on (PathAlreadyExists for any other file, AddressInUse for a live one).
Result<Socket> listen_socket(const SocketAddress& address, int backlog);
// EINTR is retried; every other failure is returned as its error.
Result<Socket> accept_socket(Socket listener);
// Tests: the next accept on any listener fails with this errno value
// (classified like a real failure) instead of accepting. 0 clears it.
void inject_accept_failure(int error_number);
// The port a bound TCP socket got (for listeners bound to port 0).
Result<uint16_t> local_port(Socket s);
// Two connected Unix stream sockets.
Result<std::pair<Socket, Socket>> socket_pair();

// Reads what is available, at least one byte; 0 means the peer closed.
Result<size_t> recv_some(Socket s, std::span<uint8_t> out);
Status send_all(Socket s, std::span<const uint8_t> data);
// One send call: the count sent (at least one byte unless data is empty).
Result<size_t> send_some(Socket s, std::span<const uint8_t> data);

// Whether a socket that this side only writes to has something to read, was
// closed or failed: for such a socket any of these means the peer ended the
// connection. Does not wait.
bool socket_peer_hung_up(Socket s);

// Ends both directions: a thread blocked on the socket wakes with an error or
// end of stream. The descriptor stays open until close_socket.
void shutdown_socket(Socket s);
void close_socket(Socket s);

}  // namespace qv::platform
