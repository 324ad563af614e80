// CValue: one value at the native interface, in parameters and in cells read
// from a result set. The layout is the interface: 40 bytes, natural alignment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

struct CValue {
    uint32_t type;        // 0 null, 1 integer, 2 real, 3 text, 4 blob
    int64_t integer;      // type 1
    double real;          // type 2
    const uint8_t* data;  // types 3 and 4; text is UTF-8 without a NUL
    uint64_t length;      // byte length of types 3 and 4
};

static_assert(sizeof(CValue) == 40);
static_assert(offsetof(CValue, integer) == 8 && offsetof(CValue, real) == 16 &&
              offsetof(CValue, data) == 24 && offsetof(CValue, length) == 32);

}  // namespace qv
