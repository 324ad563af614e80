/*
 * Classifies an accepted client connection and hands it to the host. Under TLS, the verified
 * certificate's common name gives the identity, and a revoked node is refused. With a transport
 * secret, the PSK handshake must succeed, and its session is attached. The socket is then bound to
 * the peer identity before the host's client server, if set, takes over; each failed step simply
 * returns.
 */
#include "node/client_hooks/client_connection.h"

#include <mutex>

#include "node/config/client_identity.h"
#include "node/runtime/inbound_auth.h"
#include "node/runtime/node_runtime.h"
#include "transport/psk_handshake.h"

namespace qv {

void serve_client_class_connection(NodeRuntime& node, Connection& connection, const ReceivedHello& hello) {
    ClientIdentity identity;
    if (node.server_tls) {
        // A client over TLS must present a verified certificate.
        const std::string* name = connection.peer_name();
        if (name == nullptr || name->empty()) return;
        identity = client_identity_from_common_name(*name);
        if (identity.kind == ClientIdentityKind::node) {
            // The revocation list is read under the node mutex, which is released before the
            // handshake.
            std::lock_guard lock(node.mutex);
            if (node.revoked(identity.node_id)) return;
        }
    }
    if (!node.settings.transport_secret.empty()) {
        auto session = psk_authenticate_server(connection.reader(), connection.writer(),
                                               node.settings.transport_secret.view(), hello.bytes);
        if (!session) return;
        connection.set_auth_session(std::move(*session));
    }
    if (!bind_connection_peer(node, connection.socket(), ConnectionIdentity{identity.node_id, false})) return;
    if (node.settings.client_server != nullptr) node.settings.client_server(node, connection, identity);
}

}  // namespace qv
