/*
 * Writes request parameters as typed-v1 JSON objects, one per value, with type names spelled out
 * as words and reals formatted through format_json_real into a stack buffer.
 */
#include "client/remote/typed_params.h"

#include <cmath>

#include "client/server/typed_v1.h"
#include "util/base64.h"
#include "util/json_string.h"

namespace qv {

void append_json_real(std::string& out, double value) {
    char buffer[kJsonRealMaxLength];
    out.append(format_json_real(value, buffer));
}

Status write_typed_params(std::string& out, std::span<const TypedValue> params) {
    out.push_back('[');
    for (size_t i = 0; i < params.size(); i++) {
        if (i > 0) out.push_back(',');
        const TypedValue& value = params[i];
        switch (value.tag) {
            case ValueType::Null: out.append(R"({"t":"null"})"); break;
            case ValueType::Integer:
                // Integers go out as plain decimal via to_string, so the full int64 range appears
                // exactly in the text.
                out.append(R"({"t":"int","i":)").append(std::to_string(value.payload.integer)).push_back('}');
                break;
            case ValueType::Real:
                // Checked before this parameter's first byte, but earlier parameters and the
                // opening bracket are already in `out`.
                if (!std::isfinite(value.payload.real)) return fail(Error::NonFiniteReal);
                out.append(R"({"t":"real","r":)");
                append_json_real(out, value.payload.real);
                out.push_back('}');
                break;
            case ValueType::Text:
                out.append(R"({"t":"text","v":)");
                // Text bytes pass through append_json_string for quoting and escaping.
                append_json_string(out, std::string_view(reinterpret_cast<const char*>(value.payload.bytes.data),
                                                         value.payload.bytes.length));
                out.push_back('}');
                break;
            case ValueType::Blob:
                // Base64 output contains no quote or backslash, so it is wrapped in quotes without
                // escaping.
                out.append(R"({"t":"blob","v":")")
                    .append(base64_encode({value.payload.bytes.data, value.payload.bytes.length}))
                    .append("\"}");
                break;
        }
    }
    out.push_back(']');
    return ok();
}

}  // namespace qv
