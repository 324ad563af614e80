/*
 * Reads typed-v1 parameter objects from a request into WireTypedValue records, then decodes them
 * into TypedValues ready to bind. It also writes result cells back as tagged JSON objects. Parsing
 * checks only the shape and member types; decode_typed_params checks that each type name has the
 * member it needs. Decoded blob bytes are owned by TypedParams, while decoded text points into the
 * wire strings. Finite reals are written as fixed-point decimals, and infinities and NaNs as the
 * hex digits of their bits.
 */
#include "client/server/typed_v1.h"

#include <bit>
#include <charconv>
#include <cmath>

#include "client/server/wire_members.h"
#include "util/base64.h"

namespace qv {
namespace {

// Fills out's i, r and v as members are met, so a failure part-way, or a missing "t", leaves out
// partly filled. Members other than these four are skipped.
Status parse_typed_value(JsonReader& reader, WireTypedValue& out) {
    QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
    if (kind != JsonKind::Object) return fail(Error::MalformedRequest);
    QV_TRY(reader.begin_object());
    std::optional<std::string> t;
    std::string name;
    for (;;) {
        QV_ASSIGN_OR_RETURN(bool more, reader.next_member(name));
        if (!more) break;
        if (name == "t") {
            // Required: null is not a type.
            QV_ASSIGN_OR_RETURN(JsonKind t_kind, reader.peek());
            if (t_kind != JsonKind::String) return fail(Error::MalformedRequest);
            QV_TRY(read_optional_string(reader, t));
        } else if (name == "i") {
            QV_TRY(read_optional_i64(reader, out.i));
        } else if (name == "r") {
            QV_TRY(read_optional_f64(reader, out.r));
        } else if (name == "v") {
            QV_TRY(read_optional_string(reader, out.v));
        } else {
            QV_TRY(reader.skip_value());
        }
    }
    // Checked after the whole object is read, so "t" may come in any position.
    if (!t) return fail(Error::MalformedRequest);
    out.t = std::move(*t);
    return ok();
}

// An array at the reader's position, each element read by `read_element`.
template <class T, class ReadElement>
Status parse_array(JsonReader& reader, std::vector<T>& out, ReadElement read_element) {
    QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
    if (kind != JsonKind::Array) return fail(Error::MalformedRequest);
    QV_TRY(reader.begin_array());
    out.clear();
    for (;;) {
        QV_ASSIGN_OR_RETURN(bool more, reader.next_element());
        if (!more) return ok();
        try {
            out.emplace_back();
        } catch (const std::bad_alloc&) {
            return fail(Error::OutOfMemory);
        }
        QV_TRY(read_element(reader, out.back()));
    }
}

Status write_real_cell(AnswerWriter& writer, double value) {
    if (std::isfinite(value)) {
        char buffer[kJsonRealMaxLength];
        QV_TRY(writer.append("{\"t\":\"r\",\"r\":"));
        QV_TRY(writer.append(format_json_real(value, buffer)));
        return writer.append("}");
    }
    // The bits, zero-padded to 16 digits, most significant first.
    char digits[16];
    // The loop fills digits from the last one back, taking the low four bits each step. For
    // example, positive infinity, with bits 0x7ff0000000000000, is written as "7ff0000000000000".
    uint64_t bits = std::bit_cast<uint64_t>(value);
    for (int k = 15; k >= 0; k--, bits >>= 4) digits[k] = "0123456789abcdef"[bits & 15];
    QV_TRY(writer.append("{\"t\":\"r\",\"x\":\""));
    QV_TRY(writer.append(std::string_view(digits, sizeof digits)));
    return writer.append("\"}");
}

}  // namespace

Status parse_typed_value_array(JsonReader& reader, WireTypedValues& out) {
    return parse_array(reader, out, parse_typed_value);
}

// Parses into a local vector, so a failed array leaves out as it was. A null sets out to empty.
Status parse_params(JsonReader& reader, std::optional<WireTypedValues>& out) {
    QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
    if (kind == JsonKind::Null) {
        out.reset();
        return reader.read_null();
    }
    WireTypedValues values;
    QV_TRY(parse_typed_value_array(reader, values));
    out = std::move(values);
    return ok();
}

Status parse_param_batch(JsonReader& reader, std::optional<std::vector<WireTypedValues>>& out) {
    QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
    if (kind == JsonKind::Null) {
        out.reset();
        return reader.read_null();
    }
    std::vector<WireTypedValues> rows;
    // Each inner element goes through parse_typed_value_array, which demands an array, so an inner
    // null fails the batch.
    QV_TRY(parse_array(reader, rows, parse_typed_value_array));
    out = std::move(rows);
    return ok();
}

// Type names must match exactly. Members the type does not use are ignored, so
// {"t":"int","i":1,"v":"x"} decodes as the integer 1. On any failure the partly built params are
// dropped.
Result<TypedParams> decode_typed_params(std::span<const WireTypedValue> wire) {
    TypedParams params;
    try {
        params.values_.reserve(wire.size());
        for (const WireTypedValue& w : wire) {
            if (w.t == "null") {
                params.values_.push_back(TypedValue::null());
            } else if (w.t == "int") {
                if (!w.i) return fail(Error::BadParam);
                params.values_.push_back(TypedValue::of_integer(*w.i));
            } else if (w.t == "real") {
                if (!w.r) return fail(Error::BadParam);
                params.values_.push_back(TypedValue::of_real(*w.r));
            } else if (w.t == "text") {
                if (!w.v) return fail(Error::BadParam);
                // Points at the wire string's bytes without copying, which is why the wire list
                // must outlive the result.
                params.values_.push_back(TypedValue::of_text(w.v->data(), w.v->size()));
            } else if (w.t == "blob") {
                if (!w.v) return fail(Error::BadParam);
                std::optional<std::vector<uint8_t>> bytes = base64_decode(*w.v);
                if (!bytes) return fail(Error::BadParam);
                // The vector's buffer stays where it is when blobs_ grows.
                params.blobs_.push_back(std::move(*bytes));
                const std::vector<uint8_t>& blob = params.blobs_.back();
                params.values_.push_back(TypedValue::of_blob(blob.data(), blob.size()));
            } else {
                return fail(Error::BadParam);
            }
        }
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    return params;
}

std::string_view format_json_real(double value, std::span<char, kJsonRealMaxLength> buffer) {
    // With no precision given, to_chars in fixed format writes the shortest digits that read back
    // to the same value. The buffer is sized above the longest such text.
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                std::chars_format::fixed);
    return std::string_view(buffer.data(), static_cast<size_t>(result.ptr - buffer.data()));
}

// Answer tags are single letters, unlike the words used in requests. Null is a bare null, not an
// object. Text goes through the escaper. Base64 output uses no character that JSON needs to
// escape, so blobs are appended plainly. A tag outside the switch gives InvalidValueType.
Status write_typed_cell(AnswerWriter& writer, const TypedValue& value) {
    switch (value.tag) {
        case ValueType::Null: return writer.append("null");
        case ValueType::Integer:
            QV_TRY(writer.append("{\"t\":\"i\",\"i\":"));
            QV_TRY(writer.append_i64(value.payload.integer));
            return writer.append("}");
        case ValueType::Real: return write_real_cell(writer, value.payload.real);
        case ValueType::Text: {
            const TypedValue::Bytes& b = value.payload.bytes;
            QV_TRY(writer.append("{\"t\":\"t\",\"v\":"));
            QV_TRY(writer.append_string(std::string_view(reinterpret_cast<const char*>(b.data), b.length)));
            return writer.append("}");
        }
        case ValueType::Blob: {
            const TypedValue::Bytes& b = value.payload.bytes;
            std::string encoded;
            try {
                encoded = base64_encode(std::span<const uint8_t>(b.data, b.length));
            } catch (const std::bad_alloc&) {
                return fail(Error::OutOfMemory);
            }
            QV_TRY(writer.append("{\"t\":\"b\",\"v\":\""));
            QV_TRY(writer.append(encoded));
            return writer.append("\"}");
        }
    }
    return fail(Error::InvalidValueType);
}

}  // namespace qv
