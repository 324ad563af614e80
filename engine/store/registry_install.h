// A registry fetched from a peer by a member waiting to join a later
// configuration: checked against the JOIN descriptor, then installed as
// blob, pointer and identity, in that order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/engine.h"
#include "util/result.h"

namespace qv {

// The whole file registries/<16 hex> of a configuration (at most 4,646
// bytes); FileNotFound when absent.
Result<std::vector<uint8_t>> read_registry_blob_file(platform::Fs& fs, platform::Dir data_dir,
                                                     uint64_t configuration_id);

// Whether the engine waits to join a configuration it does not serve yet.
bool awaits_join_registry(const Engine& engine);

// `blob` is the file content: the encoded registry, then its SHA-256.
// RegistryMismatch unless the blob is at least 33 bytes, its digest holds and
// equals the JOIN's registry digest, it decodes, passes validate_registry and
// names the engine's database and the JOIN's configuration. Then the blob
// (failpoint "after_registry_blob"), the pointer ("after_registry_pointer"),
// the configuration id in memory and in the identity file, then the
// registry as the decided one; its voters are the caller's to load. An
// error after the configuration id changed in memory leaves the engine at
// the new id with its files behind: the caller must stop the member, so
// that after the restart it fetches and installs the registry again.
Status install_registry_blob(Engine& engine, std::span<const uint8_t> blob);

}  // namespace qv
