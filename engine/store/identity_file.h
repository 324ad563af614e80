// Reading and writing the `identity` file of a data directory.
#pragma once

#include <optional>

#include "engine/store/identity_file_format.h"
#include "platform/fs.h"
#include "util/result.h"

namespace qv {

Status write_identity_file(platform::Fs& fs, platform::Dir data_dir, const DatabaseId& database_id,
                           uint64_t configuration_id, uint32_t node_id, NodeRole role);

// None for a fresh directory (no `identity`); any other read error as it is.
Result<std::optional<NodeIdentity>> read_identity_file(platform::Fs& fs, platform::Dir data_dir);

}  // namespace qv
