#include "node/config/client_identity.h"

namespace qv {

ClientIdentity client_identity_from_common_name(std::string_view name) {
    ClientIdentity identity;
    // Only the canonical spelling names a node: the id must print back to
    // the very name, so no two names stand for one node.
    if (std::optional<uint32_t> id = node_id_from_common_name(name); id && format_node_cert_name(*id) == name) {
        identity.kind = ClientIdentityKind::node;
        identity.node_id = *id;
        return identity;
    }
    if (std::optional<std::string_view> admin = admin_cert_suffix(name)) {
        identity.kind = ClientIdentityKind::administrator;
        identity.administrator = copy_bounded_name(*admin);
    }
    return identity;
}

}  // namespace qv
