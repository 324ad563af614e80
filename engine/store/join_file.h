// Reading the `JOIN` file of a data directory.
#pragma once

#include <optional>

#include "engine/store/join_file_format.h"
#include "platform/fs.h"
#include "util/result.h"

namespace qv {

// None when `JOIN` is absent (the node is not joining); any other read error
// as it is; malformed content is CorruptJoinDescriptor.
Result<std::optional<JoinDescriptor>> read_join_file(platform::Fs& fs, platform::Dir data_dir);

}  // namespace qv
