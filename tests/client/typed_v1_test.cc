/*
 * Tests the typed-v1 parameter path from end to end. parse_client_request turns request text into
 * wire values, decode_typed_params turns those into owned TypedValues, check_request_format gates
 * the request, and write_typed_cell writes answers back one cell at a time. Parsing rejects
 * malformed JSON shapes, and decoding rejects well-formed objects whose members do not fit their
 * type; either failure loses the whole list.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "client/server/client_request.h"
#include "client/server/request_format.h"
#include "client/server/typed_v1.h"
#include "util/json_number.h"

namespace qv {
namespace {

// The "params" of a request text, or nothing when the request does not read.
std::optional<WireTypedValues> params_of(const std::string& params_json) {
    // Wraps the list in a bare request object so that the request parser's own rules apply. A
    // parse failure and a request without params both give nullopt.
    Result<ClientRequest> r = parse_client_request("{\"params\":" + params_json + "}");
    if (!r || !r->params) return std::nullopt;
    return std::move(*r->params);
}

// Reads the payload bytes as characters, so the same helper serves both text and blob values.
std::string_view text_of(const TypedValue& v) {
    return {reinterpret_cast<const char*>(v.payload.bytes.data), v.payload.bytes.length};
}

TEST(TypedV1Test, DecodesEachType) {
    std::optional<WireTypedValues> wire = params_of(
        R"([{"t":"null","i":"x1"},{"t":"int","i":-9223372036854775808},{"t":"int","i":"5e0","v":"x"},)"
        R"({"t":"real","r":0.5},{"t":"real","r":"3"},{"t":"text","v":"h\u00e9"},{"t":"text","v":""},)"
        R"({"t":"blob","v":"AQ=="},{"t":"blob","v":""},{"t":"blob","v":"AAEC"},{"t":"int","i":1,"extra":[{}]}])");
    // A "null" whose "i" is a string without a number does not read at all.
    ASSERT_FALSE(wire);
    wire = params_of(
        R"([{"t":"null","i":"1"},{"t":"int","i":-9223372036854775808},{"t":"int","i":"5e0","v":"x"},)"
        R"({"t":"real","r":0.5},{"t":"real","r":"3"},{"t":"text","v":"h\u00e9"},{"t":"text","v":""},)"
        R"({"t":"blob","v":"AQ=="},{"t":"blob","v":""},{"t":"blob","v":"AAEC"},{"t":"int","i":1,"extra":[{}]}])");
    ASSERT_TRUE(wire);
    Result<TypedParams> decoded = decode_typed_params(*wire);
    ASSERT_TRUE(decoded);
    std::span<const TypedValue> v = decoded->values();
    ASSERT_EQ(v.size(), 11u);
    EXPECT_EQ(v[0].tag, ValueType::Null);
    EXPECT_EQ(v[1].payload.integer, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(v[2].tag, ValueType::Integer);
    // A numeric string such as "5e0" is accepted for "i" and read as 5, and the stray "v" is
    // ignored for an int.
    EXPECT_EQ(v[2].payload.integer, 5);
    EXPECT_EQ(v[3].payload.real, 0.5);
    EXPECT_EQ(v[4].tag, ValueType::Real);
    // Likewise, "3" given as a string is accepted for "r" and becomes 3.0.
    EXPECT_EQ(v[4].payload.real, 3.0);
    EXPECT_EQ(v[5].tag, ValueType::Text);
    EXPECT_EQ(text_of(v[5]), "h\xc3\xa9");
    EXPECT_EQ(v[6].tag, ValueType::Text);
    EXPECT_EQ(v[6].payload.bytes.length, 0u);
    // An empty text keeps a non-null data pointer; only its length is zero.
    EXPECT_NE(v[6].payload.bytes.data, nullptr);
    EXPECT_EQ(v[7].tag, ValueType::Blob);
    EXPECT_EQ(text_of(v[7]), std::string("\x01", 1));
    EXPECT_EQ(v[8].tag, ValueType::Blob);
    EXPECT_EQ(v[8].payload.bytes.length, 0u);
    EXPECT_EQ(text_of(v[9]), std::string("\x00\x01\x02", 3));
    // Unknown members such as "extra" are skipped, whatever their value.
    EXPECT_EQ(v[10].payload.integer, 1);

    // Blob bytes stay put when the owning list is moved.
    TypedParams moved = std::move(*decoded);
    EXPECT_EQ(text_of(moved.values()[9]), std::string("\x00\x01\x02", 3));
    // An empty wire list decodes successfully to an empty list.
    EXPECT_TRUE(decode_typed_params({}).value().values().empty());
}

TEST(TypedV1Test, BadParamsFailTheWholeList) {
    // Every entry parses as a request but fails decoding. The cases are a type without its member,
    // an int or real given the other type's member, and base64 with short, misplaced or excess
    // padding or with nonzero leftover bits. The rest are type names that are not exactly the
    // lowercase full names, and a bad element after a valid one.
    const std::string bad[] = {
        R"([{"t":"text"}])", R"([{"t":"int"}])", R"([{"t":"int","r":1}])", R"([{"t":"real","i":1}])",
        R"([{"t":"blob"}])", R"([{"t":"blob","v":"AQ="}])", R"([{"t":"blob","v":"AQ=a"}])",
        R"([{"t":"blob","v":"A==="}])", R"([{"t":"blob","v":"AR=="}])", R"([{"t":"INT","i":1}])",
        R"([{"t":"i","i":1}])", R"([{"t":""}])", R"([{"t":"null"},{"t":"float","r":1}])",
    };
    for (const std::string& params : bad) {
        std::optional<WireTypedValues> wire = params_of(params);
        ASSERT_TRUE(wire) << params;
        Result<TypedParams> decoded = decode_typed_params(*wire);
        ASSERT_FALSE(decoded) << params;
        EXPECT_EQ(decoded.error(), Error::BadParam) << params;
    }
}

TEST(TypedV1Test, ParamObjectsFollowTheReadingRules) {
    // Each of these is refused by parse_client_request itself. The cases are a "t" that is missing
    // or not a string, duplicate keys, an "i" that is fractional or above the int64 maximum, and a
    // real that overflows. The rest are a "v" of the wrong JSON type, elements that are not
    // objects, params that is not an array, and param_batch elements that are not lists of typed
    // objects.
    const std::string malformed[] = {
        R"({"params":[{}]})",                        // no "t"
        R"({"params":[{"t":null}]})",
        R"({"params":[{"t":1}]})",
        R"({"params":[{"t":"int","i":1,"i":1}]})",   // duplicate inside a typed object
        R"({"params":[{"t":"int","t":"int","i":1}]})",
        R"({"params":[{"t":"int","i":1.5}]})",
        R"({"params":[{"t":"int","i":9223372036854775808}]})",
        R"({"params":[{"t":"real","r":1e400}]})",
        R"({"params":[{"t":"text","v":5}]})",
        R"({"params":[null]})",
        R"({"params":[[]]})",
        R"({"params":{}})",
        R"({"param_batch":[null]})",
        R"({"param_batch":[{"t":"null"}]})",
        R"({"param_batch":[[null]]})",
    };
    for (const std::string& text : malformed) EXPECT_FALSE(parse_client_request(text)) << text;
    // Null members of a typed object are absent; "t" is what decides.
    std::optional<WireTypedValues> wire = params_of(R"([{"t":"int","i":2,"r":null,"v":null}])");
    ASSERT_TRUE(wire);
    // The null "r" and "v" neither fail the int nor change its value of 2.
    EXPECT_EQ(decode_typed_params(*wire).value().values()[0].payload.integer, 2);
}

TEST(TypedV1Test, RequestFormatGate) {
    struct Case { std::string text; bool proceed; bool typed; std::string answer; };
    // Only the exact lowercase "typed-v1" turns typing on. An absent or null format goes on
    // untyped. An unknown format, or params or param_batch without the format, stops the request
    // with a bad_request answer.
    const Case cases[] = {
        {R"({"format":"typed-v1"})", true, true, ""},
        {R"({"format":"typed-v1","params":[]})", true, true, ""},
        {R"({})", true, false, ""},
        {R"({"params":null,"format":null})", true, false, ""},
        {R"({"format":"TYPED-V1"})", false, false,
         R"({"ok":false,"error":"bad_request","message":"unknown format"})"},
        {R"({"params":[]})", false, false,
         R"({"ok":false,"error":"bad_request","message":"params require format typed-v1"})"},
        {R"({"param_batch":[]})", false, false,
         R"({"ok":false,"error":"bad_request","message":"params require format typed-v1"})"},
    };
    for (const Case& c : cases) {
        ClientRequest request = parse_client_request(c.text).value();
        AnswerWriter writer;
        // The gate itself succeeds even when it refuses; the refusal shows only as proceed being
        // false and in the written answer.
        RequestFormat format = check_request_format(request, writer).value();
        EXPECT_EQ(format.proceed, c.proceed) << c.text;
        EXPECT_EQ(format.typed, c.typed) << c.text;
        EXPECT_EQ(writer.text(), c.answer) << c.text;
    }
}

// A failed write marks the test as failed without stopping it, and whatever text was written is
// still returned.
std::string cell(const TypedValue& v) {
    AnswerWriter writer;
    EXPECT_TRUE(write_typed_cell(writer, v));
    return std::string(writer.text());
}

TEST(TypedV1Test, AnswerCells) {
    const uint8_t blob[] = {0xff, 0x00, 0x10};
    // Answer cells use one-letter tags instead of the request's full names, and a null is a bare
    // JSON null rather than an object.
    EXPECT_EQ(cell(TypedValue::null()), "null");
    EXPECT_EQ(cell(TypedValue::of_integer(-42)), R"({"t":"i","i":-42})");
    EXPECT_EQ(cell(TypedValue::of_integer(std::numeric_limits<int64_t>::min())),
              R"({"t":"i","i":-9223372036854775808})");
    // Integral reals carry no fraction, and no value uses an exponent: 1e21 is written as 1
    // followed by 21 zeros.
    EXPECT_EQ(cell(TypedValue::of_real(1.0)), R"({"t":"r","r":1})");
    EXPECT_EQ(cell(TypedValue::of_real(0.1)), R"({"t":"r","r":0.1})");
    EXPECT_EQ(cell(TypedValue::of_real(-2.5)), R"({"t":"r","r":-2.5})");
    EXPECT_EQ(cell(TypedValue::of_real(1e21)), R"({"t":"r","r":1000000000000000000000})");
    EXPECT_EQ(cell(TypedValue::of_real(1e-7)), R"({"t":"r","r":0.0000001})");
    // Infinities and NaNs have no JSON number, so they go in "x" as the 16 hex digits of their bit
    // pattern, which keeps a NaN's payload bits.
    EXPECT_EQ(cell(TypedValue::of_real(std::numeric_limits<double>::infinity())),
              R"({"t":"r","x":"7ff0000000000000"})");
    EXPECT_EQ(cell(TypedValue::of_real(-std::numeric_limits<double>::infinity())),
              R"({"t":"r","x":"fff0000000000000"})");
    EXPECT_EQ(cell(TypedValue::of_real(std::bit_cast<double>(uint64_t{0x7ff8000000000001}))),
              R"({"t":"r","x":"7ff8000000000001"})");
    EXPECT_EQ(cell(TypedValue::of_text("a\"\n\x01", 4)), R"({"t":"t","v":"a\"\n\u0001"})");
    // A null pointer with zero length is written as an empty string.
    EXPECT_EQ(cell(TypedValue::of_text(nullptr, 0)), R"({"t":"t","v":""})");
    EXPECT_EQ(cell(TypedValue::of_blob(blob, 3)), R"({"t":"b","v":"/wAQ"})");
    EXPECT_EQ(cell(TypedValue::of_blob(blob, 1)), R"({"t":"b","v":"/w=="})");
}

TEST(TypedV1Test, RealsReadBackExactly) {
    const double samples[] = {0.0, -0.0, 1.0, 0.1, 1.0 / 3, 123456789.125, 1e300, -1e-300,
                              std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                              std::numeric_limits<double>::denorm_min(),
                              -std::numeric_limits<double>::denorm_min(), 9007199254740993.0};
    for (double d : samples) {
        char buffer[kJsonRealMaxLength];
        std::string_view text = format_json_real(d, buffer);
        EXPECT_EQ(text.find_first_of("eE"), std::string_view::npos) << text;
        Result<double> back = json_number_to_f64(text);
        ASSERT_TRUE(back) << text;
        // Comparing bits rather than values tells -0.0 apart from 0.0.
        EXPECT_EQ(std::bit_cast<uint64_t>(*back), std::bit_cast<uint64_t>(d)) << text;
    }
    char buffer[kJsonRealMaxLength];
    // -denorm_min is written as "-0." followed by 323 zeros and a 5, which is 327 characters, and
    // kJsonRealMaxLength must hold that.
    EXPECT_EQ(format_json_real(-std::numeric_limits<double>::denorm_min(), buffer).size(), 327u);
}

}  // namespace
}  // namespace qv
