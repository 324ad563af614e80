// The BIO that TLS sessions read and write their socket through. OpenSSL's
// own socket BIO writes with write(2), which raises SIGPIPE when the peer
// has gone; this one sends with MSG_NOSIGNAL like every other send.
#pragma once

#include <openssl/types.h>

#include "platform/socket.h"

namespace qv {

// A new BIO over the socket, which it neither shuts down nor closes.
// Null when OpenSSL cannot allocate it.
BIO* new_socket_bio(platform::Socket socket);

}  // namespace qv
