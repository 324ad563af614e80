// The revocation list: node ids this node refuses to deal with, read from a
// text file of one decimal id per line ("#" starts a comment).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace qv {

struct NodeRuntime;

inline constexpr size_t kRevocationFileLimit = 16 * 1024;
inline constexpr size_t kMaxRevokedIds = 36;

// InvalidRevocationFile for a line that is not a decimal 32-bit id, for 0,
// this node's id, a repeated id or a 37th id. An id need not be a member:
// a revoked node that was replaced stays revoked.
Result<std::vector<uint32_t>> parse_revocation_list(std::string_view text, uint32_t own_id);

// Node mutex held (or no other thread yet). The list in force changes only
// when the whole file passed.
Status load_revocation_file(NodeRuntime& node);

// Node mutex held: cuts the inbound connections of revoked peers and drops
// the links to them; a link then waits while its peer stays revoked.
void cut_revoked_peers(NodeRuntime& node);

}  // namespace qv
