/*
 * Installs a registry fetched from a peer while this member waits to join a later configuration.
 * check_fetched tests the bytes against the JOIN descriptor and the engine's database.
 * install_registry_blob then writes the blob, the pointer and the identity, and updates the
 * engine. read_registry_blob_file returns a stored blob whole, without checking it.
 */
#include "engine/store/registry_install.h"

#include <algorithm>

#include "engine/store/data_dir.h"
#include "engine/store/durable_file.h"
#include "engine/store/identity_file.h"
#include "engine/store/registry_file.h"
#include "engine/store/registry_format.h"
#include "platform/failpoint.h"
#include "util/hex.h"

namespace qv {

Result<std::vector<uint8_t>> read_registry_blob_file(platform::Fs& fs, platform::Dir data_dir,
                                                     uint64_t configuration_id) {
    QV_ASSIGN_OR_RETURN(platform::Dir dir, fs.open_dir_at(data_dir, data_dir_name::kRegistries, false));
    auto blob = read_small_file(fs, dir, hex_u64(configuration_id), read_limit::kRegistryBlob);
    fs.close(dir);
    return blob;
}

// Once an install has moved configuration_id to the JOIN's id, this is false, so a repeated
// install returns ok without doing any work.
bool awaits_join_registry(const Engine& e) { return e.join && e.join->configuration_id != e.configuration_id; }

namespace {

Result<Registry> check_fetched(const Engine& e, std::span<const uint8_t> blob) {
    // 33 bytes is the smallest blob that has a nonempty body before the 32-byte digest.
    if (blob.size() < 33) return fail(Error::RegistryMismatch);
    auto body = blob.first(blob.size() - 32);
    Digest digest = sha256({body});
    if (!std::equal(digest.begin(), digest.end(), blob.end() - 32)) return fail(Error::RegistryMismatch);
    // Besides matching the blob's own bytes, the digest must equal the one the JOIN announced, so
    // a well-formed registry of a different configuration is refused.
    if (digest != e.join->registry_digest) return fail(Error::RegistryMismatch);
    auto registry = registry_decode(body);
    if (!registry || !validate_registry(*registry)) return fail(Error::RegistryMismatch);
    if (registry->database_id != e.database_id || registry->configuration_id != e.join->configuration_id) {
        return fail(Error::RegistryMismatch);
    }
    return *registry;
}

}  // namespace

Status install_registry_blob(Engine& e, std::span<const uint8_t> blob) {
    if (!awaits_join_registry(e)) return ok();
    QV_ASSIGN_OR_RETURN(Registry registry, check_fetched(e, blob));
    platform::Fs& fs = *e.fs;
    platform::Dir root = e.data_dir.root();
    QV_TRY(write_registry_blob(fs, root, registry));
    platform::check_failpoint(platform::failpoint::kAfterRegistryBlob);
    // The pointer is written after the blob so it never names a missing blob.
    QV_TRY(write_registry_pointer(fs, root, registry.configuration_id));
    platform::check_failpoint(platform::failpoint::kAfterRegistryPointer);

    // The id in memory changes only after both files have been written; the identity file is
    // written next.
    e.configuration_id = registry.configuration_id;
    e.applied.configuration_id = registry.configuration_id;
    QV_TRY(write_identity_file(fs, root, e.database_id, e.configuration_id, e.node_id, e.role));
    e.registry = std::move(registry);
    return ok();
}

}  // namespace qv
