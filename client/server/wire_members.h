// Readers of one member value of a request object, by the protocol's rules:
// JSON null means the member is not given; a numeric member takes a JSON
// number or a string that holds exactly one; an integer member takes a
// fraction or exponent when the value is whole and in range. Each reads the
// value at the reader's position and fails (without a partial value) on
// anything else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json_reader.h"
#include "util/result.h"

namespace qv {

Status read_optional_string(JsonReader& reader, std::optional<std::string>& out);
Status read_optional_bool(JsonReader& reader, std::optional<bool>& out);
Status read_optional_u64(JsonReader& reader, std::optional<uint64_t>& out);
Status read_optional_u32(JsonReader& reader, std::optional<uint32_t>& out);
Status read_optional_i64(JsonReader& reader, std::optional<int64_t>& out);
Status read_optional_f64(JsonReader& reader, std::optional<double>& out);
// An array of strings (null elements are not strings).
Status read_optional_string_array(JsonReader& reader, std::optional<std::vector<std::string>>& out);

}  // namespace qv
