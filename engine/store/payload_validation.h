// Checking a loaded payload against the write entry that names it, before
// its pages may touch the database image.
#pragma once

#include <cstdint>
#include <span>

#include "engine/consensus/paxos_value.h"
#include "engine/store/payload_format.h"
#include "util/result.h"

namespace qv {

// Checks in order, the first failure deciding: DatabaseMismatch (entry),
// PayloadCorrupt (length), the shape checks of check_payload_shape,
// DatabaseMismatch (payload), PayloadDescriptorMismatch (counts, page size).
Result<PayloadView> validate_payload(const DatabaseId& engine_database_id, uint32_t engine_page_size,
                                     const WriteEntry& entry, std::span<const uint8_t> bytes);

}  // namespace qv
