/*
 * Writes the node identity of a data directory durably and reads it back, using encode_identity
 * and decode_identity for the text.
 */
#include "engine/store/identity_file.h"

#include "engine/store/data_dir.h"
#include "engine/store/durable_file.h"

namespace qv {

Status write_identity_file(platform::Fs& fs, platform::Dir data_dir, const DatabaseId& database_id,
                           uint64_t configuration_id, uint32_t node_id, NodeRole role) {
    std::string text = encode_identity({database_id, configuration_id, node_id, role});
    return write_file_durably(fs, data_dir, data_dir_name::kIdentity,
                              {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

Result<std::optional<NodeIdentity>> read_identity_file(platform::Fs& fs, platform::Dir data_dir) {
    auto bytes = read_small_file(fs, data_dir, data_dir_name::kIdentity, read_limit::kIdentity);
    if (!bytes) {
        // A missing file means a fresh directory, so it comes back as an empty optional instead of
        // an error. Decode errors pass through unchanged.
        if (bytes.error() == Error::FileNotFound) return std::optional<NodeIdentity>{};
        return fail(bytes.error());
    }
    QV_ASSIGN_OR_RETURN(NodeIdentity identity, decode_identity(*bytes));
    return std::optional<NodeIdentity>(identity);
}

}  // namespace qv
