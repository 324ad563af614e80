// The 16-byte database id and its text form: 32 lower-case hex digits of the
// id read as one little-endian 128-bit number, most significant digit first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/consensus/ids.h"

namespace qv {

std::string database_id_text(const DatabaseId& id);

// Readers accept 1 to 32 hex digits of either case (a shorter text is the
// same number with leading zeros dropped).
std::optional<DatabaseId> parse_database_id_text(std::string_view text);

}  // namespace qv
