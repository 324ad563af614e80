// The `identity` file: which node, database, configuration and role a data
// directory belongs to. Written exactly as
//   format=3\nnode_id=<u32>\ndatabase_id=<32 hex>\nconfiguration_id=<u64>\nrole=<name>\n
// Read with the key=value rules of text_fields.h; other keys are ignored.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/store/database_id.h"
#include "engine/store/node_role.h"
#include "util/result.h"

namespace qv {

inline constexpr std::string_view kIdentityFormat = "3";

struct NodeIdentity {
    DatabaseId database_id{};
    uint64_t configuration_id = 0;
    uint32_t node_id = 0;
    NodeRole role = NodeRole::DataVoter;

    friend bool operator==(const NodeIdentity&, const NodeIdentity&) = default;
};

std::string encode_identity(const NodeIdentity& identity);

// CorruptIdentity when a key is missing or a value does not parse (an unknown
// role name included); UnsupportedIdentityVersion for another format.
Result<NodeIdentity> decode_identity(std::span<const uint8_t> bytes);

}  // namespace qv
