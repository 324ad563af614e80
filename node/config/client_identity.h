// Who a client connection is, from its verified TLS certificate's common
// name, and the host's server for classified client connections.
#pragma once

#include <cstdint>
#include <string_view>

#include "transport/cert_names.h"

namespace qv {

struct NodeRuntime;
class Connection;

enum class ClientIdentityKind : uint8_t { none = 0, node = 1, administrator = 2 };

struct ClientIdentity {
    ClientIdentityKind kind = ClientIdentityKind::none;
    uint32_t node_id = 0;  // kind node
    BoundedName administrator;  // kind administrator

    std::string_view administrator_name() const {
        return {reinterpret_cast<const char*>(administrator.bytes.data()), administrator.length};
    }
};

// "qavel-node-<non-zero u32 in canonical decimal>" is a node certificate,
// "qavel-admin-" and 1 to 32 of a-z, 0-9, "-" an administrator; anything
// else is none.
ClientIdentity client_identity_from_common_name(std::string_view name);

// Serves one classified client connection until it ends; set by the host in
// the node settings before start (the node itself does not speak the client
// protocol). Null: client connections are closed after their hello.
using ClientConnectionServer = void (*)(NodeRuntime& node, Connection& connection, const ClientIdentity& identity);

}  // namespace qv
