// The cryptographically secure random source (getrandom): batch ids,
// database ids, nonces, tokens, serials and temporary names.
#pragma once

#include <cstdint>
#include <span>

#include "util/result.h"

namespace qv::platform {

Status random_bytes(std::span<uint8_t> out);
Result<uint64_t> random_u64();

// The same bytes, for callers that draw often and little (SQL's random()):
// small draws come from a store of getrandom output kept by each thread, so
// that each costs no system call, and nothing is shared between threads.
// The store lives in memory the kernel empties in a forked child, so that
// parent and child never hand out the same bytes. Large draws go straight to
// getrandom.
Status random_bytes_buffered(std::span<uint8_t> out);

}  // namespace qv::platform
