// The client's half of typed-v1: parameters written into requests
// ({"t":"int","i":5}, type names as words).
#pragma once

#include <span>
#include <string>

#include "engine/api/typed_value.h"
#include "util/result.h"

namespace qv {

// Appends [<param>,...] to `out`. NonFiniteReal for an infinite or NaN real,
// which no request can carry; `out` is then left partly written.
Status write_typed_params(std::string& out, std::span<const TypedValue> params);

// A finite double as requests and answers write it.
void append_json_real(std::string& out, double value);

}  // namespace qv
