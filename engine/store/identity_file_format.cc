/*
 * Turns a NodeIdentity into the key=value text of the identity file and back.
 */
#include "engine/store/identity_file_format.h"

#include "engine/store/text_fields.h"

namespace qv {

std::string encode_identity(const NodeIdentity& id) {
    std::string s;
    s += "format=";
    // The format is written first. The decoder checks it before it parses any other value.
    s += kIdentityFormat;
    s += "\nnode_id=" + std::to_string(id.node_id);
    s += "\ndatabase_id=" + database_id_text(id.database_id);
    s += "\nconfiguration_id=" + std::to_string(id.configuration_id);
    s += "\nrole=";
    s += node_role_name(id.role);
    s += "\n";
    return s;
}

Result<NodeIdentity> decode_identity(std::span<const uint8_t> bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto format = find_key_value(text, "format");
    auto node_id = find_key_value(text, "node_id");
    auto database_id = find_key_value(text, "database_id");
    auto configuration_id = find_key_value(text, "configuration_id");
    auto role = find_key_value(text, "role");
    // Presence is checked before the format, so a file that lacks a key is CorruptIdentity even
    // when its format is a different one.
    if (!format || !node_id || !database_id || !configuration_id || !role) {
        return fail(Error::CorruptIdentity);
    }
    if (*format != kIdentityFormat) return fail(Error::UnsupportedIdentityVersion);

    auto nid = parse_decimal_u32(*node_id);
    auto did = parse_database_id_text(*database_id);
    auto cid = parse_decimal_u64(*configuration_id);
    auto r = parse_node_role_name(*role);
    // Any value that fails to parse, an unknown role name included, gives the same
    // CorruptIdentity.
    if (!nid || !did || !cid || !r) return fail(Error::CorruptIdentity);
    // The fields follow NodeIdentity's order: database id, configuration id, node id, role.
    return NodeIdentity{*did, *cid, *nid, *r};
}

}  // namespace qv
