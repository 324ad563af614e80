/*
 * Builds parsed socket addresses from IPv4, IPv6 and Unix-path text, then opens, connects,
 * listens, accepts and moves bytes over stream sockets, turning each errno into the program's
 * Error values through socket_error. connect_socket opens a non-blocking socket so that
 * connect_nonblocking and await_connect can hold a monotonic deadline with ppoll, then switches
 * the socket back to blocking. listen_socket first removes a stale Unix socket file found by a
 * probe connect, and tightens the file's mode before listen. A process-wide atomic lets tests make
 * the next accept fail. Reads and sends retry EINTR, and send_all repeats send_some until every
 * byte is out.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/clock.h"

namespace qv::platform {

// Maps an errno value to the closest Error; codes not listed, including 0, become Unexpected.
// EPIPE counts as a reset because sends use MSG_NOSIGNAL and so get EPIPE instead of a signal.
static Error socket_error(int e) {
    switch (e) {
        case ECONNREFUSED: return Error::ConnectionRefused;
        case ECONNRESET:
        case EPIPE: return Error::ConnectionResetByPeer;
        case ECONNABORTED:
        case EPROTO: return Error::ConnectionAborted;
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case EHOSTDOWN:
        case ENONET:
        case ENOPROTOOPT:
        case EOPNOTSUPP: return Error::NetworkUnreachable;
        case EADDRINUSE: return Error::AddressInUse;
        case EADDRNOTAVAIL: return Error::InvalidAddress;
        case EAFNOSUPPORT: return Error::AddressFamilyUnsupported;
        case ETIMEDOUT: return Error::Timeout;
        case EMFILE:
        case ENFILE: return Error::TooManyOpenFiles;
        case ENOMEM:
        case ENOBUFS: return Error::SystemResources;
        case EACCES:
        case EPERM: return Error::AccessDenied;
        case ENOENT: return Error::FileNotFound;
        case ENAMETOOLONG: return Error::NameTooLong;
        case ENOTDIR: return Error::NotDir;
        default: return Error::Unexpected;
    }
}

// The raw bytes hold a sockaddr_in, sockaddr_in6 or sockaddr_un written by the builders below, so
// the cast reads them through their common header.
static const sockaddr* as_sockaddr(const SocketAddress& a) {
    return reinterpret_cast<const sockaddr*>(a.raw.data());
}

// Four decimal parts of 0..255; a part with a leading zero is not IPv4.
static bool parse_ipv4(std::string_view text, uint8_t out[4]) {
    size_t pos = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            pos++;
        }
        size_t start = pos;
        unsigned value = 0;
        // At most three digits are read per part, so the value stays below 1000; for "1234.0.0.0"
        // the first part stops at 123 and the next character, '4', is not a dot, so parsing fails.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + unsigned(text[pos] - '0');
            pos++;
        }
        size_t digits = pos - start;
        // Example: "01" has two digits starting with 0 and fails, "0" alone passes, and "256"
        // fails on its value.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        out[part] = uint8_t(value);
    }
    return pos == text.size();
}

Result<SocketAddress> ip_address(std::string_view host, uint16_t port) {
    SocketAddress a;
    uint8_t v4[4];
    if (parse_ipv4(host, v4)) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        std::memcpy(&sin.sin_addr, v4, 4);
        std::memcpy(a.raw.data(), &sin, sizeof sin);
        a.length = sizeof sin;
        a.family = AF_INET;
        return a;
    }
    // The NUL check matters because c_str() would end the text at an embedded NUL, so "::1"
    // followed by a NUL and more bytes would otherwise parse as ::1.
    if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return fail(Error::InvalidAddress);
    std::string text(host);
    if (text.find('\0') != std::string::npos) return fail(Error::InvalidAddress);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    if (inet_pton(AF_INET6, text.c_str(), &sin6.sin6_addr) != 1) return fail(Error::InvalidAddress);
    std::memcpy(a.raw.data(), &sin6, sizeof sin6);
    a.length = sizeof sin6;
    a.family = AF_INET6;
    return a;
}

Result<SocketAddress> unix_address(std::string_view path) {
    sockaddr_un sun{};
    // sun_path must hold the path plus its terminating NUL, so a path of exactly sizeof sun_path
    // bytes already fails.
    if (path.size() >= sizeof sun.sun_path) return fail(Error::NameTooLong);
    if (path.empty() || path.find('\0') != std::string_view::npos) return fail(Error::InvalidAddress);
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path.data(), path.size());
    SocketAddress a;
    std::memcpy(a.raw.data(), &sun, sizeof sun);
    // The length counts the family header, the path and its NUL: a 13-byte path gives
    // offsetof(sun_path) + 14, not the whole sockaddr_un.
    a.length = uint32_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    a.family = AF_UNIX;
    return a;
}

static bool deadline_reached(std::optional<uint64_t> deadline_ns) {
    // An absent deadline is never reached.
    return deadline_ns && monotonic_ns() >= *deadline_ns;
}

// Waits until a non-blocking connect completes or the deadline passes.
static Status await_connect(int fd, std::optional<uint64_t> deadline_ns) {
    for (;;) {
        timespec wait{};
        timespec* limit = nullptr;
        if (deadline_ns) {
            uint64_t now = monotonic_ns();
            if (now >= *deadline_ns) return fail(Error::Timeout);
            // The remaining time is recomputed on every pass, so an EINTR or early wake-up
            // shortens the next wait instead of restarting the full span.
            uint64_t left = *deadline_ns - now;
            wait.tv_sec = time_t(left / 1000000000u);
            wait.tv_nsec = long(left % 1000000000u);
            limit = &wait;
        }
        pollfd p{fd, POLLOUT, 0};
        int rc = ppoll(&p, 1, limit, nullptr);
        if (rc < 0 && errno != EINTR) return fail(socket_error(errno));
        // An rc of 0 means ppoll timed out; looping returns control to the deadline check, which
        // then returns Timeout. A negative rc reaching here is EINTR.
        if (rc <= 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        // Writability only says the connect finished; SO_ERROR tells whether it succeeded, so a
        // refused connect becomes ConnectionRefused here.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(socket_error(errno));
        if (err != 0) return fail(socket_error(err));
        return ok();
    }
}

static void set_nodelay(int fd) {
    int domain = 0;
    socklen_t len = sizeof domain;
    // TCP_NODELAY applies only to TCP, so Unix sockets and descriptors whose domain cannot be read
    // are left as they are; a failing setsockopt is ignored.
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return;
    if (domain != AF_INET && domain != AF_INET6) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

static Status connect_nonblocking(int fd, const SocketAddress& a, std::optional<uint64_t> deadline_ns) {
    for (;;) {
        if (::connect(fd, as_sockaddr(a), a.length) == 0) return ok();
        int e = errno;
        // An interrupted connect goes on in the background, so it is awaited like EINPROGRESS
        // rather than issued again.
        if (e == EINPROGRESS || e == EINTR) return await_connect(fd, deadline_ns);
        // A Unix listener with a full backlog refuses a non-blocking connect
        // with EAGAIN instead of queueing it: try again until the deadline.
        if (e == EAGAIN && a.family == AF_UNIX) {
            if (deadline_reached(deadline_ns)) return fail(Error::Timeout);
            // Retries every 5 ms; without a deadline this goes on until the listener has room or
            // connect fails another way.
            sleep_ms(5);
            continue;
        }
        return fail(socket_error(e));
    }
}

Result<Socket> connect_socket(const SocketAddress& a, std::optional<uint64_t> deadline_ns) {
    if (deadline_reached(deadline_ns)) return fail(Error::Timeout);
    // SOCK_NONBLOCK makes connect return at once so the deadline can be held; the flag is cleared
    // again after a successful connect.
    int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(socket_error(errno));
    Status st = connect_nonblocking(fd, a, deadline_ns);
    // A connect that completes after the deadline is still late.
    if (st && deadline_reached(deadline_ns)) st = fail(Error::Timeout);
    if (st) {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) st = fail(socket_error(errno));
    }
    // On any failure the descriptor is closed here, so the caller gets either a connected blocking
    // socket or an error, never a half-open descriptor.
    if (!st) {
        ::close(fd);
        return fail(st.error());
    }
    set_nodelay(fd);
    return Socket{fd};
}

// An existing socket file is replaced only when nothing listens on it.
static Status clear_stale_unix_path(const SocketAddress& a) {
    // The address must come from unix_address, whose sun_path is NUL-terminated, because lstat,
    // connect and unlink read it as a C string.
    const auto* sun = reinterpret_cast<const sockaddr_un*>(a.raw.data());
    struct stat st;
    if (lstat(sun->sun_path, &st) != 0) {
        if (errno == ENOENT) return ok();
        return fail(socket_error(errno));
    }
    // lstat does not follow links, so a symlink at the path counts as another file and gives
    // PathAlreadyExists.
    if (!S_ISSOCK(st.st_mode)) return fail(Error::PathAlreadyExists);
    // A non-blocking probe: a live listener with a full backlog answers
    // EAGAIN at once instead of making us wait for room.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return fail(socket_error(errno));
    int rc = ::connect(probe, as_sockaddr(a), a.length);
    // errno is saved before close, which may overwrite it.
    int e = errno;
    ::close(probe);
    // Success or EAGAIN shows a live listener; only ECONNREFUSED marks the file as left over, and
    // any other errno is returned without unlinking.
    if (rc == 0 || e == EAGAIN) return fail(Error::AddressInUse);
    if (e != ECONNREFUSED) return fail(socket_error(e));
    // ENOENT is tolerated because another process may remove the file between the probe and the
    // unlink.
    if (unlink(sun->sun_path) != 0 && errno != ENOENT) return fail(socket_error(errno));
    return ok();
}

Result<Socket> listen_socket(const SocketAddress& a, int backlog) {
    if (a.family == AF_UNIX) QV_TRY(clear_stale_unix_path(a));
    int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(socket_error(errno));
    // Every failure after socket() goes through this lambda, so the descriptor is closed on each
    // error path.
    auto fail_closed = [fd](int e) {
        ::close(fd);
        return fail(socket_error(e));
    };
    if (a.family != AF_UNIX) {
        int one = 1;
        // SO_REUSEADDR lets a TCP listener bind a port whose earlier connections still linger in
        // TIME_WAIT; Unix sockets skip it.
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail_closed(errno);
    }
    if (::bind(fd, as_sockaddr(a), a.length) != 0) return fail_closed(errno);
    if (a.family == AF_UNIX) {
        // Nobody can connect before listen(), so the mode is in place before
        // the first client can reach the socket.
        const auto* sun = reinterpret_cast<const sockaddr_un*>(a.raw.data());
        if (chmod(sun->sun_path, 0600) != 0) {
            int e = errno;
            // The file bind created is removed, so a later listen_socket on the same path does not
            // meet it.
            unlink(sun->sun_path);
            return fail_closed(e);
        }
    }
    if (::listen(fd, backlog) != 0) {
        int e = errno;
        // The bind made the socket file, and nothing will ever listen on it.
        if (a.family == AF_UNIX) unlink(reinterpret_cast<const sockaddr_un*>(a.raw.data())->sun_path);
        return fail_closed(e);
    }
    return Socket{fd};
}

// One pending errno for the next accept, shared by every listener in the process; 0 means none.
static std::atomic<int> injected_accept_failure{0};

void inject_accept_failure(int error_number) { injected_accept_failure.store(error_number); }

Result<Socket> accept_socket(Socket listener) {
    // exchange consumes the injected value, so exactly one accept fails, on whichever listener
    // comes first, and no connection is taken from the queue.
    if (int injected = injected_accept_failure.exchange(0); injected != 0) return fail(socket_error(injected));
    for (;;) {
        // accept4 sets close-on-exec in the same call; without SOCK_NONBLOCK the accepted socket
        // is blocking.
        int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            set_nodelay(fd);
            return Socket{fd};
        }
        if (errno != EINTR) return fail(socket_error(errno));
    }
}

Result<uint16_t> local_port(Socket s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(s.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(socket_error(errno));
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    // A Unix socket has no port, so it gets AddressFamilyUnsupported.
    return fail(Error::AddressFamilyUnsupported);
}

Result<std::pair<Socket, Socket>> socket_pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail(socket_error(errno));
    return std::pair<Socket, Socket>{Socket{fds[0]}, Socket{fds[1]}};
}

Result<size_t> recv_some(Socket s, std::span<uint8_t> out) {
    for (;;) {
        // With an empty out, recv returns 0, which reads the same as the peer closing.
        ssize_t n = ::recv(s.fd, out.data(), out.size(), 0);
        if (n >= 0) return size_t(n);
        if (errno != EINTR) return fail(socket_error(errno));
    }
}

Result<size_t> send_some(Socket s, std::span<const uint8_t> data) {
    for (;;) {
        // MSG_NOSIGNAL turns a send to a vanished peer into EPIPE, mapped to
        // ConnectionResetByPeer, instead of raising SIGPIPE.
        ssize_t n = ::send(s.fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) return size_t(n);
        if (errno != EINTR) return fail(socket_error(errno));
    }
}

Status send_all(Socket s, std::span<const uint8_t> data) {
    while (!data.empty()) {
        // send_some sends at least one byte of non-empty data, so each pass shrinks the span; on
        // the first error the bytes already sent stay sent.
        QV_ASSIGN_OR_RETURN(size_t n, send_some(s, data));
        data = data.subspan(n);
    }
    return ok();
}

bool socket_peer_hung_up(Socket s) {
    pollfd p{s.fd, POLLIN | POLLRDHUP, 0};
    for (;;) {
        int n = poll(&p, 1, 0);
        // A zero timeout makes poll only check; any revents (data, POLLRDHUP, or the error and
        // hang-up bits poll always reports) counts as the peer having ended.
        if (n >= 0) return n > 0 && p.revents != 0;
        // A poll failure other than EINTR is also reported as hung up.
        if (errno != EINTR) return true;
    }
}

void shutdown_socket(Socket s) {
    // The validity check makes this a no-op on a default Socket with fd -1, as in close_socket.
    if (s.valid()) ::shutdown(s.fd, SHUT_RDWR);
}

void close_socket(Socket s) {
    if (s.valid()) ::close(s.fd);
}

}  // namespace qv::platform
