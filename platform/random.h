// The cryptographically secure random source (getrandom): batch ids,
// database ids, nonces, tokens, serials and temporary names.
#pragma once

#include <cstdint>
#include <span>

#include "util/result.h"

namespace qv::platform {

Status random_bytes(std::span<uint8_t> out);
Result<uint64_t> random_u64();

}  // namespace qv::platform
