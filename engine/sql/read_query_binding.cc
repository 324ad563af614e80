/*
 * Binds a list of TypedValues to a prepared statement's parameters in order, refusing the whole
 * list up front when its length differs from the statement's parameter count.
 */
#include "engine/sql/read_query_binding.h"

#include "engine/sql/sqlite_result.h"

namespace qv {

Status bind_values(sqlite3_stmt* statement, std::span<const TypedValue> values) {
    // Checked before any bind, so a mismatch leaves every parameter as it was; an empty list
    // matches only a statement with no parameters.
    if (values.size() != static_cast<size_t>(sqlite3_bind_parameter_count(statement))) {
        return fail(Error::ParameterCountMismatch);
    }
    for (size_t i = 0; i < values.size(); i++) {
        const TypedValue& v = values[i];
        const int index = static_cast<int>(i + 1);
        int rc = SQLITE_OK;
        switch (v.tag) {
            case ValueType::Null: rc = sqlite3_bind_null(statement, index); break;
            case ValueType::Integer: rc = sqlite3_bind_int64(statement, index, v.payload.integer); break;
            case ValueType::Real: rc = sqlite3_bind_double(statement, index, v.payload.real); break;
            case ValueType::Text:
                rc = sqlite3_bind_text64(statement, index, reinterpret_cast<const char*>(v.payload.bytes.data),
                                         v.payload.bytes.length, SQLITE_STATIC, SQLITE_UTF8);
                break;
            case ValueType::Blob:
                rc = sqlite3_bind_blob64(statement, index, v.payload.bytes.data, v.payload.bytes.length,
                                         SQLITE_STATIC);
                break;
        }
        // The first failing bind ends the loop; the values before it stay bound.
        QV_TRY(sqlite_result(rc));
    }
    return ok();
}

}  // namespace qv
