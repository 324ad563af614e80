#include "engine/store/payload_validation.h"

namespace qv {

Result<PayloadView> validate_payload(const DatabaseId& engine_database_id, uint32_t engine_page_size,
                                     const WriteEntry& entry, std::span<const uint8_t> bytes) {
    if (entry.database_id != engine_database_id) return fail(Error::DatabaseMismatch);
    if (bytes.size() != entry.payload_length) return fail(Error::PayloadCorrupt);
    QV_ASSIGN_OR_RETURN(PayloadView view, check_payload_shape(bytes));
    if (view.database_id != entry.database_id) return fail(Error::DatabaseMismatch);
    if (view.range_count != entry.range_count || view.page_count != entry.page_count ||
        view.page_size != engine_page_size) {
        return fail(Error::PayloadDescriptorMismatch);
    }
    return view;
}

}  // namespace qv
