/*
 * Tests the JSON number reader. scan_json_number gives the length of the longest prefix that
 * follows the strict JSON number grammar, and is_json_number needs the whole text to be one
 * number. The typed readers json_number_to_u64, json_number_to_i64 and json_number_to_f64 either
 * give the value exactly or refuse: InvalidJson when the grammar fails, JsonNumberOutOfRange when
 * the number is well formed but does not fit the type.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "util/json_number.h"

namespace qv {
namespace {

// A leading zero ends the digits ("01" gives 1), and a dot or exponent with no digit after it
// falls back to the shorter valid prefix ("1.e5" gives 1). A leading '+' or '.' gives 0.
TEST(JsonNumberTest, GrammarTakesTheLongestNumber) {
    struct Case { std::string_view text; size_t length; };
    const Case cases[] = {
        {"0", 1}, {"-0", 2}, {"12", 2}, {"01", 1}, {"1.5", 3}, {"1.", 1}, {"1.e5", 1},
        {"1e5", 3}, {"1E+5", 4}, {"1e-05", 5}, {"1e", 1}, {"1e+", 1}, {"-", 0}, {"+1", 0},
        {".5", 0}, {"-.5", 0}, {"1.5e3x", 5}, {"", 0}, {"a", 0}, {"-01", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(scan_json_number(c.text), c.length) << c.text;
    EXPECT_TRUE(is_json_number("5e0"));
    EXPECT_FALSE(is_json_number(" 5"));
    EXPECT_FALSE(is_json_number("5 "));
}

// Values are read exactly rather than through a double: 9007199254740993 is 2^53 + 1, which a
// double cannot hold. The exponent may move the point, as "1844674407370955161.5e1" does, and zero
// stays zero under any exponent.
TEST(JsonNumberTest, UnsignedValuesAreExact) {
    struct Case { std::string_view text; uint64_t value; };
    const Case cases[] = {
        {"0", 0}, {"-0", 0}, {"-0.0", 0}, {"-0e5", 0}, {"0e99999999999999999999", 0},
        {"5", 5}, {"5.0", 5}, {"5e0", 5}, {"5E+0", 5}, {"50e-1", 5}, {"0.5e1", 5},
        {"0.05e2", 5}, {"7.000", 7}, {"1e19", 10000000000000000000u},
        {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
        {"1844674407370955161.5e1", std::numeric_limits<uint64_t>::max()},
        {"18446744073709551615.000e0", std::numeric_limits<uint64_t>::max()},
        {"9007199254740993", 9007199254740993u},  // not a double: read exactly
    };
    for (const Case& c : cases) {
        Result<uint64_t> r = json_number_to_u64(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(*r, c.value) << c.text;
    }
}

// A fraction left after the exponent, a sign on a nonzero value, or a value above the maximum is
// out of range. Grammar faults, including a trailing space, are InvalidJson. The Error::None row
// must succeed, because its exponent brings 21 digits back within range.
TEST(JsonNumberTest, UnsignedRefusals) {
    struct Case { std::string_view text; Error error; };
    const Case cases[] = {
        {"7.5", Error::JsonNumberOutOfRange},
        {"-1", Error::JsonNumberOutOfRange},
        {"-1e0", Error::JsonNumberOutOfRange},
        {"5e-1", Error::JsonNumberOutOfRange},
        {"18446744073709551616", Error::JsonNumberOutOfRange},
        {"1e20", Error::JsonNumberOutOfRange},
        {"1e400", Error::JsonNumberOutOfRange},
        {"1e99999999999999999999999", Error::JsonNumberOutOfRange},
        {"1e-99999999999999999999999", Error::JsonNumberOutOfRange},
        {"184467440737095516150e-1", Error::None},  // exact: the max again
        {"", Error::InvalidJson},
        {"05", Error::InvalidJson},
        {"1.", Error::InvalidJson},
        {"0x10", Error::InvalidJson},
        {"1e5 ", Error::InvalidJson},
        {"NaN", Error::InvalidJson},
    };
    for (const Case& c : cases) {
        Result<uint64_t> r = json_number_to_u64(c.text);
        if (c.error == Error::None) {
            EXPECT_TRUE(r) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}

// Both bounds are inclusive, and the negative bound's magnitude is one more than the positive
// bound.
TEST(JsonNumberTest, SignedRange) {
    EXPECT_EQ(json_number_to_i64("-9223372036854775808").value(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(json_number_to_i64("9223372036854775807").value(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(json_number_to_i64("-5e0").value(), -5);
    EXPECT_EQ(json_number_to_i64("-0").value(), 0);
    EXPECT_FALSE(json_number_to_i64("9223372036854775808"));
    EXPECT_FALSE(json_number_to_i64("-9223372036854775809"));
    EXPECT_FALSE(json_number_to_i64("-1.5"));
}

// Results round to the nearest double. A magnitude past the largest double, or below the smallest
// subnormal as in "1e-400", is refused rather than read as infinity or zero. "-0" keeps its sign.
TEST(JsonNumberTest, FloatsReadToTheNearestDouble) {
    EXPECT_EQ(json_number_to_f64("0.1").value(), 0.1);
    EXPECT_EQ(json_number_to_f64("3").value(), 3.0);
    EXPECT_EQ(json_number_to_f64("1.7976931348623157e308").value(), std::numeric_limits<double>::max());
    EXPECT_EQ(json_number_to_f64("5e-324").value(), std::numeric_limits<double>::denorm_min());
    Result<double> negative_zero = json_number_to_f64("-0");
    ASSERT_TRUE(negative_zero);
    EXPECT_TRUE(std::signbit(*negative_zero));
    EXPECT_EQ(json_number_to_f64("1e400").error(), Error::JsonNumberOutOfRange);
    EXPECT_EQ(json_number_to_f64("-1e400").error(), Error::JsonNumberOutOfRange);
    EXPECT_EQ(json_number_to_f64("1e-400").error(), Error::JsonNumberOutOfRange);
    EXPECT_EQ(json_number_to_f64("inf").error(), Error::InvalidJson);
    EXPECT_EQ(json_number_to_f64("1,5").error(), Error::InvalidJson);
}

}  // namespace
}  // namespace qv
