// TypedValue: one value inside the engine (parameters, result cells, rows a
// write returned). The tag uses the same codes as CValue's type.
#pragma once

#include <cstdint>

namespace qv {

enum class ValueType : uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };

// What every empty text or blob points at, so that a text or blob payload
// never holds a null pointer and an empty string never reads as NULL.
inline constexpr uint8_t kEmptyBytes[1] = {0};

struct TypedValue {
    struct Bytes {
        const uint8_t* data;
        uint64_t length;
    };
    union Payload {
        int64_t integer;
        double real;
        Bytes bytes;
    };
    static_assert(sizeof(Payload) == 16);

    Payload payload;
    ValueType tag;

    static TypedValue null() { return TypedValue{.payload = {.bytes = {nullptr, 0}}, .tag = ValueType::Null}; }
    static TypedValue of_integer(int64_t v) { return TypedValue{.payload = {.integer = v}, .tag = ValueType::Integer}; }
    static TypedValue of_real(double v) { return TypedValue{.payload = {.real = v}, .tag = ValueType::Real}; }
    static TypedValue of_text(const void* data, uint64_t length) { return of_bytes(ValueType::Text, data, length); }
    static TypedValue of_blob(const void* data, uint64_t length) { return of_bytes(ValueType::Blob, data, length); }

private:
    static TypedValue of_bytes(ValueType tag, const void* data, uint64_t length) {
        const uint8_t* p = length == 0 ? kEmptyBytes : static_cast<const uint8_t*>(data);
        return TypedValue{.payload = {.bytes = {p, length}}, .tag = tag};
    }
};

}  // namespace qv
