/*
 * Reads and writes a data directory's registry files. write_registry_blob stores one
 * configuration's encoded blob in the registries folder, and write_registry_pointer names the
 * decided configuration in REGISTRY. read_decided_registry follows that pointer back to its blob
 * and decodes it. Callers write the blob before the pointer so the pointer names a blob that
 * exists.
 */
#include "engine/store/registry_file.h"

#include "engine/store/data_dir.h"
#include "engine/store/durable_file.h"
#include "engine/store/registry_format.h"
#include "util/hex.h"

namespace qv {

namespace {

// Views the text's bytes in place, without copying them.
std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string registry_path(uint64_t configuration_id) {
    return std::string(data_dir_name::kRegistries) + "/" + hex_u64(configuration_id);
}

Status write_registry_blob(platform::Fs& fs, platform::Dir data_dir, const Registry& registry) {
    // The folder takes the platform's default mode; the data directory above
    // it is already owner-only.
    QV_ASSIGN_OR_RETURN(platform::Dir dir, fs.open_dir_at(data_dir, data_dir_name::kRegistries, true, 0777));
    std::vector<uint8_t> blob = encode_registry_blob(registry);
    // The file name is the id in hex, the same name read_decided_registry opens.
    Status st = write_file_durably(fs, dir, hex_u64(registry.configuration_id), blob);
    // The folder handle is closed whether or not the write succeeded, and the write's status is
    // returned.
    fs.close(dir);
    return st;
}

Status write_registry_pointer(platform::Fs& fs, platform::Dir data_dir, uint64_t configuration_id) {
    std::string text = encode_registry_pointer(configuration_id);
    return write_file_durably(fs, data_dir, data_dir_name::kRegistry, as_bytes(text));
}

Result<std::optional<Registry>> read_decided_registry(platform::Fs& fs, platform::Dir data_dir) {
    auto pointer = read_small_file(fs, data_dir, data_dir_name::kRegistry, read_limit::kRegistry);
    if (!pointer) {
        // A missing pointer means no registry has been decided yet, so it is reported as none
        // rather than as an error.
        if (pointer.error() == Error::FileNotFound) return std::optional<Registry>{};
        return fail(pointer.error());
    }
    QV_ASSIGN_OR_RETURN(uint64_t configuration_id, decode_registry_pointer(*pointer));

    QV_ASSIGN_OR_RETURN(platform::Dir dir, fs.open_dir_at(data_dir, data_dir_name::kRegistries, false));
    auto blob = read_small_file(fs, dir, hex_u64(configuration_id), read_limit::kRegistryBlob);
    fs.close(dir);
    if (!blob) return fail(blob.error());
    QV_ASSIGN_OR_RETURN(Registry registry, decode_registry_blob(*blob));
    // Refuses a blob stored under another configuration's name.
    if (registry.configuration_id != configuration_id) return fail(Error::CorruptRegistry);
    return std::optional<Registry>(registry);
}

}  // namespace qv
