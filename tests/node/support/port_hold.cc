/*
 * Binds a socket to port 0 on the given host with SO_REUSEADDR and never listens on it, returning
 * the socket so that the port the kernel chose stays held.
 */
#include "tests/node/support/port_hold.h"

#include <sys/socket.h>

namespace qv::test {

Result<platform::Socket> reserve_port(const char* host) {
    QV_ASSIGN_OR_RETURN(platform::SocketAddress address, platform::ip_address(host, 0));
    const int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(Error::Unexpected);
    const platform::Socket held{fd};
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(address.raw.data()), address.length) != 0) {
        platform::close_socket(held);
        return fail(Error::Unexpected);
    }
    return held;
}

}  // namespace qv::test
