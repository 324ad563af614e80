/*
 * Reads one optional member value at the JsonReader's position. JSON null empties the optional,
 * and a value of the wrong kind fails with MalformedRequest. Each public reader calls take_null
 * first, then checks the peeked kind before it consumes anything. The numeric readers share
 * read_number_member, which takes a JSON number or a string holding one and converts its text to
 * the target type. `out` is assigned only after the whole value is read and converted, so any
 * failure leaves `out` as it was before the call.
 */
#include "client/server/wire_members.h"

#include <limits>

#include "util/json_number.h"

namespace qv {
namespace {

// True when the member is null (consumed), false when a value follows.
Result<bool> take_null(JsonReader& reader) {
    // peek does not consume anything, so a non-null value stays in place for the caller's typed
    // read.
    QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
    if (kind != JsonKind::Null) return false;
    QV_TRY(reader.read_null());
    return true;
}

// The text of a number given as a JSON number or as a string holding one.
// `scratch` keeps the string's bytes alive while the text is converted.
Result<std::string_view> number_text(JsonReader& reader, std::string& scratch) {
    QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
    // A JSON number's text comes straight from the reader and `scratch` stays unused.
    if (kind == JsonKind::Number) return reader.read_number();
    if (kind != JsonKind::String) return fail(Error::MalformedRequest);
    QV_TRY(reader.read_string(scratch));
    // A string such as "12" passes on to conversion, while "12px" fails here as MalformedRequest.
    if (!is_json_number(scratch)) return fail(Error::MalformedRequest);
    return std::string_view(scratch);
}

// `convert` maps the number text to T or returns an error, such as an out-of-range value. That
// error passes through unchanged.
template <class T, class Convert>
Status read_number_member(JsonReader& reader, std::optional<T>& out, Convert convert) {
    QV_ASSIGN_OR_RETURN(bool absent, take_null(reader));
    if (absent) {
        out.reset();
        return ok();
    }
    // `scratch` lives in this frame so that the string_view from number_text still points at valid
    // bytes when convert runs.
    std::string scratch;
    QV_ASSIGN_OR_RETURN(std::string_view text, number_text(reader, scratch));
    QV_ASSIGN_OR_RETURN(T value, convert(text));
    out = value;
    return ok();
}

}  // namespace

Status read_optional_string(JsonReader& reader, std::optional<std::string>& out) {
    QV_ASSIGN_OR_RETURN(bool absent, take_null(reader));
    if (absent) {
        out.reset();
        return ok();
    }
    QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
    if (kind != JsonKind::String) return fail(Error::MalformedRequest);
    std::string value;
    QV_TRY(reader.read_string(value));
    out = std::move(value);
    return ok();
}

Status read_optional_bool(JsonReader& reader, std::optional<bool>& out) {
    QV_ASSIGN_OR_RETURN(bool absent, take_null(reader));
    if (absent) {
        out.reset();
        return ok();
    }
    QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
    if (kind != JsonKind::Bool) return fail(Error::MalformedRequest);
    QV_ASSIGN_OR_RETURN(bool value, reader.read_bool());
    out = value;
    return ok();
}

Status read_optional_u64(JsonReader& reader, std::optional<uint64_t>& out) {
    return read_number_member(reader, out, json_number_to_u64);
}

Status read_optional_u32(JsonReader& reader, std::optional<uint32_t>& out) {
    // The u32 reader narrows the u64 conversion. "4294967295" passes, while "4294967296" converts
    // to 2^32 as a u64, exceeds the u32 maximum and fails with JsonNumberOutOfRange.
    return read_number_member(reader, out, [](std::string_view text) -> Result<uint32_t> {
        QV_ASSIGN_OR_RETURN(uint64_t value, json_number_to_u64(text));
        if (value > std::numeric_limits<uint32_t>::max()) return fail(Error::JsonNumberOutOfRange);
        return static_cast<uint32_t>(value);
    });
}

Status read_optional_i64(JsonReader& reader, std::optional<int64_t>& out) {
    return read_number_member(reader, out, json_number_to_i64);
}

Status read_optional_f64(JsonReader& reader, std::optional<double>& out) {
    return read_number_member(reader, out, json_number_to_f64);
}

Status read_optional_string_array(JsonReader& reader, std::optional<std::vector<std::string>>& out) {
    QV_ASSIGN_OR_RETURN(bool absent, take_null(reader));
    if (absent) {
        out.reset();
        return ok();
    }
    QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
    if (kind != JsonKind::Array) return fail(Error::MalformedRequest);
    // Elements are collected locally, so a bad element partway through leaves `out` untouched. An
    // empty array gives an engaged optional holding an empty vector.
    std::vector<std::string> values;
    QV_TRY(reader.begin_array());
    for (;;) {
        QV_ASSIGN_OR_RETURN(bool more, reader.next_element());
        if (!more) break;
        QV_ASSIGN_OR_RETURN(JsonKind element, reader.peek());
        // A null element peeks as Null rather than String, so it fails the whole member.
        if (element != JsonKind::String) return fail(Error::MalformedRequest);
        // If emplace_back throws bad_alloc, the failure is returned as an OutOfMemory status
        // instead of escaping as an exception. The new empty string is then filled in place by
        // read_string.
        try {
            values.emplace_back();
        } catch (const std::bad_alloc&) {
            return fail(Error::OutOfMemory);
        }
        QV_TRY(reader.read_string(values.back()));
    }
    out = std::move(values);
    return ok();
}

}  // namespace qv
