/*
 * Converts the caller's CValue array into a ParamList of TypedValue, checking each value's type
 * and byte bounds. convert_c_values first checks the array as a whole: a null pointer, or a count
 * above kMaxParamValues. It then sizes the list with of_size and converts one value at a time.
 * Conversion stops at the first bad value.
 */
#include "engine/api/param_list.h"

#include <new>

namespace qv {
namespace {

Result<TypedValue> convert_one(const CValue& v) {
    switch (v.type) {
        case 0: return TypedValue::null();
        case 1: return TypedValue::of_integer(v.integer);
        case 2: return TypedValue::of_real(v.real);
        case 3:
        case 4:
            // Text and blob share these checks: a length above kMaxValueBytes is refused first,
            // and a null pointer is allowed only with length 0.
            if (v.length > kMaxValueBytes) return fail(Error::ValueTooLarge);
            if (v.data == nullptr && v.length > 0) return fail(Error::NullValueBytes);
            return v.type == 3 ? TypedValue::of_text(v.data, v.length)
                               : TypedValue::of_blob(v.data, v.length);
        default: return fail(Error::InvalidValueType);
    }
}

}  // namespace

Result<ParamList> ParamList::of_size(uint64_t count) {
    ParamList list;
    // Up to kInline values need no allocation; only a larger list takes a heap array.
    if (count > kInline) {
        list.heap_.reset(new (std::nothrow) TypedValue[count]);
        if (!list.heap_) return fail(Error::OutOfMemory);
    }
    list.count_ = count;
    return list;
}

Result<ParamList> convert_c_values(const CValue* values, uint64_t count) {
    // A zero count returns an empty list even when values is null.
    if (count == 0) return ParamList();
    if (values == nullptr) return fail(Error::NullValues);
    if (count > kMaxParamValues) return fail(Error::TooManyValues);
    QV_ASSIGN_OR_RETURN(ParamList list, ParamList::of_size(count));
    std::span<TypedValue> out = list.values();
    for (uint64_t i = 0; i < count; i++) {
        QV_ASSIGN_OR_RETURN(out[i], convert_one(values[i]));
    }
    return list;
}

}  // namespace qv
