// typed-v1 values: statement parameters in requests ({"t":"int","i":5}, type
// names as words) and result cells in answers ({"t":"i","i":5}, one-letter
// tags). The two sets of names are not interchangeable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/server/answer_writer.h"
#include "engine/api/typed_value.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace qv {

// One parameter object as read from a request, before decoding.
struct WireTypedValue {
    std::string t;
    std::optional<int64_t> i;
    std::optional<double> r;
    std::optional<std::string> v;
};

using WireTypedValues = std::vector<WireTypedValue>;

// An array of parameter objects at the reader's position. Members other
// than "t", "i", "r" and "v" are skipped; each of those four must have its
// type even where "t" does not need it, and "t" is required.
Status parse_typed_value_array(JsonReader& reader, WireTypedValues& out);
// "params": null, or an array of parameter objects.
Status parse_params(JsonReader& reader, std::optional<WireTypedValues>& out);
// "param_batch": null, or an array of arrays of parameter objects (an inner
// null is refused).
Status parse_param_batch(JsonReader& reader, std::optional<std::vector<WireTypedValues>>& out);

// Decoded parameters. Text values point into the WireTypedValue list they
// were decoded from, which must outlive this; blob bytes are owned here.
class TypedParams {
public:
    TypedParams() = default;
    TypedParams(TypedParams&&) = default;
    TypedParams& operator=(TypedParams&&) = default;
    TypedParams(const TypedParams&) = delete;
    TypedParams& operator=(const TypedParams&) = delete;

    std::span<const TypedValue> values() const { return values_; }

private:
    friend Result<TypedParams> decode_typed_params(std::span<const WireTypedValue> wire);
    std::vector<TypedValue> values_;
    std::vector<std::vector<uint8_t>> blobs_;
};

// Decodes every parameter in order; the first that does not decode makes the
// whole list BadParam.
Result<TypedParams> decode_typed_params(std::span<const WireTypedValue> wire);

// A finite double in plain decimal notation, without an exponent, with the
// fewest digits that read back to the same double (1.0 is "1"). The longest
// such text (the smallest subnormal, negative) is 327 bytes.
inline constexpr size_t kJsonRealMaxLength = 400;
std::string_view format_json_real(double value, std::span<char, kJsonRealMaxLength> buffer);

// One answer cell: null, {"t":"i",...}, {"t":"r","r":...} or, for infinities
// and NaNs, {"t":"r","x":"<16 hex digits of the bits>"}, {"t":"t","v":...},
// {"t":"b","v":"<base64>"}.
Status write_typed_cell(AnswerWriter& writer, const TypedValue& value);

}  // namespace qv
