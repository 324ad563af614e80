// JSON numbers: the grammar, and exact conversions of a number's text to the
// integer and float types that JSON messages carry. Integers are converted
// exactly from the decimal text (never through a double), so "5e0", "5.0" and
// "18446744073709551615" read as the exact integers they denote. Everything
// is locale-independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace qv {

// The length of the JSON number at the start of `text`
// (-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, longest match), 0 when
// none starts there.
size_t scan_json_number(std::string_view text);

// Whether `text` is exactly one JSON number and nothing else.
inline bool is_json_number(std::string_view text) {
    return !text.empty() && scan_json_number(text) == text.size();
}

// The whole number that `number` (a JSON number's text) denotes: a fraction
// or exponent is fine when the value is whole, and -0 is 0. A value that is
// not whole or outside the type's range gives JsonNumberOutOfRange; text that
// is no JSON number gives InvalidJson.
Result<uint64_t> json_number_to_u64(std::string_view number);
Result<int64_t> json_number_to_i64(std::string_view number);

// The nearest double. A magnitude too large or too small for a double gives
// JsonNumberOutOfRange rather than infinity or zero.
Result<double> json_number_to_f64(std::string_view number);

}  // namespace qv
