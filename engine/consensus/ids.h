// The 16-byte identifiers that values carry: the database a write belongs to
// and the batch that produced it.
#pragma once

#include <array>
#include <cstdint>

namespace qv {

using DatabaseId = std::array<uint8_t, 16>;
using BatchId = std::array<uint8_t, 16>;

}  // namespace qv
