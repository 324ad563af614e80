/*
 * Checks a node ID against the revoked list by linear search.
 */
#include "node/runtime/node_runtime.h"

#include <algorithm>

namespace qv {

bool NodeRuntime::revoked(uint32_t node_id) const {
    return std::find(revoked_ids.begin(), revoked_ids.end(), node_id) != revoked_ids.end();
}

}  // namespace qv
