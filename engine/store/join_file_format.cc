/*
 * Parses the text of the JOIN descriptor into a JoinDescriptor.
 */
#include "engine/store/join_file_format.h"

#include "engine/store/text_fields.h"

namespace qv {

Result<JoinDescriptor> decode_join_descriptor(std::span<const uint8_t> bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto format = find_key_value(text, "format");
    auto database_id = find_key_value(text, "database_id");
    auto configuration_id = find_key_value(text, "configuration_id");
    auto digest = find_key_value(text, "registry_digest");
    // A format other than "1" counts as corrupt here; it has no separate version error.
    if (!format || *format != "1" || !database_id || !configuration_id || !digest) {
        return fail(Error::CorruptJoinDescriptor);
    }
    JoinDescriptor join;
    auto did = parse_database_id_text(*database_id);
    auto cid = parse_decimal_u64(*configuration_id);
    // The digest is parsed straight into the descriptor. Any failure returns before the descriptor
    // is used, so a partly filled digest does no harm.
    if (!did || !cid || !parse_hex_bytes_either_case(*digest, join.registry_digest)) {
        return fail(Error::CorruptJoinDescriptor);
    }
    join.database_id = *did;
    join.configuration_id = *cid;
    return join;
}

}  // namespace qv
