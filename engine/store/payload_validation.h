// Checking a loaded payload against the write entry that names it, before
// its pages may touch the database image.
#pragma once

#include <cstdint>
#include <span>

#include "engine/consensus/paxos_value.h"
#include "engine/store/payload_format.h"
#include "util/result.h"

namespace qv {

// What a payload must match: the write entry that names it, in the engine's
// database and page size.
struct PayloadExpectation {
    const DatabaseId& database_id;
    uint32_t page_size;
    const WriteEntry& entry;
};

// Checks in order, the first failure deciding: DatabaseMismatch (entry),
// PayloadCorrupt (length), the shape checks of check_payload_shape,
// DatabaseMismatch (payload), PayloadDescriptorMismatch (counts, page size).
Result<PayloadView> validate_payload(const PayloadExpectation& expected, std::span<const uint8_t> bytes);

// The same checks in two steps, for a payload read from its file in pieces:
// first those the header (the first min(36, length) bytes) and the payload's
// length decide, then, once the view's `bytes` hold the fixed part
// (payload_fixed_size), the rest.
Result<PayloadView> validate_payload_header(const PayloadExpectation& expected, std::span<const uint8_t> header,
                                            uint64_t length);
Status validate_payload_tables(const PayloadExpectation& expected, const PayloadView& view);

}  // namespace qv
