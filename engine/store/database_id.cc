/*
 * Converts database ids to and from hex text. Parsing lowercases the text and pads it on the left
 * with zeros to 32 digits before decoding, so "1F" is read as 30 zeros followed by "1f".
 */
#include "engine/store/database_id.h"

#include "engine/store/text_fields.h"
#include "util/hex.h"

namespace qv {

std::string database_id_text(const DatabaseId& id) { return hex_le_number(id); }

std::optional<DatabaseId> parse_database_id_text(std::string_view text) {
    if (text.empty() || text.size() > 32) return std::nullopt;
    std::string padded(32 - text.size(), '0');
    padded += ascii_lower(text);
    DatabaseId id{};
    if (!parse_hex_le_number(padded, id)) return std::nullopt;
    return id;
}

}  // namespace qv
