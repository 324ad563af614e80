/*
 * Checks a payload against the write entry that names it, either whole or in two steps for a
 * payload read in pieces. The first step uses the header and the length, and the second uses the
 * tables once the view's bytes hold the fixed part. validate_payload runs both steps over one
 * buffer, and the first failure decides.
 */
#include "engine/store/payload_validation.h"

#include <algorithm>

namespace qv {

Result<PayloadView> validate_payload_header(const PayloadExpectation& expected, std::span<const uint8_t> header,
                                            uint64_t length) {
    // The entry must belong to the engine's database before anything of the payload is looked at,
    // and the length must match before check_payload_header runs.
    if (expected.entry.database_id != expected.database_id) return fail(Error::DatabaseMismatch);
    if (length != expected.entry.payload_length) return fail(Error::PayloadCorrupt);
    return check_payload_header(header, length);
}

Status validate_payload_tables(const PayloadExpectation& expected, const PayloadView& view) {
    QV_TRY(check_payload_tables(view));
    const WriteEntry& entry = expected.entry;
    if (view.database_id != entry.database_id) return fail(Error::DatabaseMismatch);
    if (view.range_count != entry.range_count || view.page_count != entry.page_count ||
        view.page_size != expected.page_size) {
        return fail(Error::PayloadDescriptorMismatch);
    }
    return ok();
}

Result<PayloadView> validate_payload(const PayloadExpectation& expected, std::span<const uint8_t> bytes) {
    // The header span is at most kPayloadHeaderSize bytes, and the full size still goes as the
    // length: a 10-byte payload passes all 10 bytes as the header and 10 as the length.
    QV_ASSIGN_OR_RETURN(PayloadView view, validate_payload_header(
                                              expected, bytes.first(std::min(bytes.size(), kPayloadHeaderSize)),
                                              bytes.size()));
    // The tables step reads the view's bytes, so they are set to the whole payload first.
    view.bytes = bytes;
    QV_TRY(validate_payload_tables(expected, view));
    return view;
}

}  // namespace qv
