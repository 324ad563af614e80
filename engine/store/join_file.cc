/*
 * Reads the optional JOIN file and decodes it, keeping an absent file apart from one that fails to
 * decode.
 */
#include "engine/store/join_file.h"

#include "engine/store/data_dir.h"
#include "engine/store/durable_file.h"

namespace qv {

Result<std::optional<JoinDescriptor>> read_join_file(platform::Fs& fs, platform::Dir data_dir) {
    auto bytes = read_small_file(fs, data_dir, data_dir_name::kJoin, read_limit::kJoin);
    if (!bytes) {
        // No JOIN file yields an empty optional.
        if (bytes.error() == Error::FileNotFound) return std::optional<JoinDescriptor>{};
        return fail(bytes.error());
    }
    QV_ASSIGN_OR_RETURN(JoinDescriptor join, decode_join_descriptor(*bytes));
    return std::optional<JoinDescriptor>(join);
}

}  // namespace qv
