#include "node/inbound/inbound_session.h"

#include <mutex>

#include "node/inbound/accept_loop.h"
#include "node/client_hooks/client_connection.h"
#include "node/enrollment/enrollment_service.h"
#include "node/runtime/inbound_auth.h"
#include "node/runtime/node_runtime.h"
#include "node/inbound/peer_frames.h"
#include "transport/cert_names.h"
#include "transport/hello_format.h"
#include "transport/psk_handshake.h"

namespace qv {

namespace {

// A member's link: the hello's node id must not be revoked and, over TLS,
// must be the one its certificate names, byte for byte.
bool member_identity_holds(NodeRuntime& node, const Connection& connection, uint32_t node_id) {
    {
        std::lock_guard lock(node.mutex);
        if (node.revoked(node_id)) return false;
    }
    const std::string* name = connection.peer_name();
    return name == nullptr || *name == format_node_cert_name(node_id);
}

// Clients go to the host's client server, enrolling nodes to the
// enrollment service (no shared-secret handshake: they hold no secret yet).
void serve_incoming_connection(NodeRuntime& node, Connection& connection) {
    auto hello = read_hello(connection.reader());
    if (!hello) return;
    if (hello->hello.connection_class == ConnectionClass::client) {
        serve_client_class_connection(node, connection, *hello);
        return;
    }
    if (hello->hello.connection_class == ConnectionClass::enrollment) {
        serve_enrollment(node, connection, *hello);
        return;
    }
    if (hello->hello.connection_class != ConnectionClass::node) return;
    // Over TLS a member must present a certificate (the server context may
    // only request one when the node issues enrollment certificates).
    if (connection.peer_name() != nullptr && connection.peer_name()->empty()) return;
    const uint32_t peer_id = hello->hello.node_id;
    if (!member_identity_holds(node, connection, peer_id)) return;
    if (!node.settings.transport_secret.empty()) {
        auto session = psk_authenticate_server(connection.reader(), connection.writer(),
                                               node.settings.transport_secret.view(), hello->bytes);
        if (!session) return;
        connection.set_auth_session(std::move(*session));
    }
    if (!bind_connection_peer(node, connection.socket(), ConnectionIdentity{peer_id, true})) return;
    serve_peer_session(node, connection, hello->hello);
}

}  // namespace

void inbound_connection_main(NodeRuntime& node, platform::Socket stream) {
    std::unique_ptr<Connection> connection = Connection::over_socket(stream);
    bool served = true;
    if (node.server_tls) {
        const bool require_certificate = node.settings.enrollment_ca_key_path.empty();
        served = connection->start_tls(*node.server_tls, TlsSide::accept, require_certificate).has_value();
    }
    if (served) serve_incoming_connection(node, *connection);
    unregister_inbound_connection(node, stream);
    connection.reset();
    release_inbound_slot(node);
}

}  // namespace qv
