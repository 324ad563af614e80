// The registry's files in a data directory: one blob per configuration under
// `registries/` and the `REGISTRY` pointer naming the decided one. Writers
// write the blob first and the pointer second, so the pointer never names a
// missing blob.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/store/registry.h"
#include "platform/fs.h"
#include "util/result.h"

namespace qv {

// "registries/" and the configuration id in 16 lower-case hex digits.
std::string registry_path(uint64_t configuration_id);

// Creates `registries/` when missing and writes the blob durably.
Status write_registry_blob(platform::Fs& fs, platform::Dir data_dir, const Registry& registry);
Status write_registry_pointer(platform::Fs& fs, platform::Dir data_dir, uint64_t configuration_id);

// The decided registry, or none when `REGISTRY` is absent. A missing blob
// or any other read error is returned as it is; a blob that fails its digest,
// does not decode or names another configuration is CorruptRegistry.
Result<std::optional<Registry>> read_decided_registry(platform::Fs& fs, platform::Dir data_dir);

}  // namespace qv
