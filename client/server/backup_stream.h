// The backup stream: on the leader, a compacted image of the database
// written beside current.db, then sent to the client as a header (size and
// SHA-256), chunks of at most 1 MiB and an end frame.
//
//   backup_header (16)  u64 image size, 32-byte SHA-256 of the image
//   backup_chunk  (17)  u64 offset of the first byte, 1 to 1,048,576 bytes
//   backup_end    (18)  empty
#pragma once

#include <cstdint>

#include "transport/connection.h"
#include "util/result.h"

namespace qv {

struct NodeRuntime;

inline constexpr size_t kBackupChunkBytes = 1'048'576;

// Serves one "backup" request. A refusal is answered as a client_response
// and the connection goes on; a failure once the header went out is
// returned, and the loop ends.
Status serve_backup(NodeRuntime& node, Connection& connection);

}  // namespace qv
