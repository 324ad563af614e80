// The `JOIN` file: placed in the data directory of an enrolled replacement
// data-voter before its first open; nothing here writes it. Keys: format
// ("1"), database_id (database id text), configuration_id (decimal u64),
// registry_digest (64 hex digits of either case, bytes in order).
#pragma once

#include <cstdint>
#include <span>

#include "engine/store/database_id.h"
#include "util/hash.h"
#include "util/result.h"

namespace qv {

struct JoinDescriptor {
    DatabaseId database_id{};
    uint64_t configuration_id = 0;
    Digest registry_digest{};

    friend bool operator==(const JoinDescriptor&, const JoinDescriptor&) = default;
};

// CorruptJoinDescriptor for a missing key, another format or a value that
// does not parse.
Result<JoinDescriptor> decode_join_descriptor(std::span<const uint8_t> bytes);

}  // namespace qv
