/*
 * Recognises JSON number text and converts it exactly to integers and to the nearest double.
 * Integer conversion splits the text into sign, significant digits and a power of ten, then
 * rebuilds the magnitude with overflow checks, so "1.5e1" reads as 15 while "1.5" is refused as
 * not whole. Both split_number and json_number_to_f64 first pass the text through is_json_number,
 * so the code after that can rely on well-formed text.
 */
#include "util/json_number.h"

#include <charconv>
#include <limits>
#include <string>

namespace qv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A JSON number split into its parts; the value is
// (-1 if negative) x digits x 10^exponent, `digits` without leading zeros.
struct DecimalParts {
    bool negative = false;
    std::string digits;
    // The power of ten applied to digits: each fraction digit lowers it by one, each stripped
    // trailing zero raises it by one.
    int64_t exponent = 0;
};

// Exponents are saturated here: no whole value of 64 bits needs more than 20
// digits, and the number text is at most a frame long, so the limit only
// keeps the arithmetic below from overflowing.
constexpr int64_t kExponentLimit = int64_t(1) << 40;

// Integer and fraction digits go into one string: "12.50e2" gives digits "1250" and exponent 2 - 2
// = 0, then stripping the trailing zero leaves "125" with exponent 1, i.e. 1250.
Result<DecimalParts> split_number(std::string_view text) {
    if (!is_json_number(text)) return fail(Error::InvalidJson);
    DecimalParts parts;
    size_t i = 0;
    if (text[i] == '-') {
        parts.negative = true;
        i++;
    }
    try {
        size_t fraction_digits = 0;
        for (; i < text.size() && is_digit(text[i]); i++) parts.digits.push_back(text[i]);
        if (i < text.size() && text[i] == '.') {
            for (i++; i < text.size() && is_digit(text[i]); i++) {
                parts.digits.push_back(text[i]);
                fraction_digits++;
            }
        }
        int64_t exponent = 0;
        // The text was validated, so anything left after the digits can only be an exponent.
        if (i < text.size()) {  // 'e' or 'E'
            i++;
            bool exponent_negative = text[i] == '-';
            if (text[i] == '-' || text[i] == '+') i++;
            for (; i < text.size(); i++) {
                // Accumulation stops once the exponent reaches kExponentLimit, so a huge exponent
                // saturates instead of overflowing; its remaining digits are still consumed.
                if (exponent < kExponentLimit) exponent = exponent * 10 + (text[i] - '0');
            }
            if (exponent_negative) exponent = -exponent;
        }
        parts.exponent = exponent - static_cast<int64_t>(fraction_digits);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    size_t lead = parts.digits.find_first_not_of('0');
    // All-zero digits, as in "-0.00", leave an empty string, which whole_magnitude reads as 0.
    parts.digits.erase(0, lead == std::string::npos ? parts.digits.size() : lead);
    while (!parts.digits.empty() && parts.digits.back() == '0') {
        parts.digits.pop_back();
        parts.exponent++;
    }
    return parts;
}

// The magnitude of a whole number, or JsonNumberOutOfRange when it is not
// whole or does not fit in 64 bits.
Result<uint64_t> whole_magnitude(const DecimalParts& parts) {
    // Zero is whole whatever its exponent.
    if (parts.digits.empty()) return uint64_t{0};
    // With trailing zeros stripped, a negative exponent means a non-zero fractional part.
    if (parts.exponent < 0) return fail(Error::JsonNumberOutOfRange);
    // More than 20 digits in total cannot fit in 64 bits; at exactly 20, from_chars or the
    // multiply loop catches values above 18446744073709551615.
    if (parts.digits.size() + static_cast<uint64_t>(parts.exponent) > 20)
        return fail(Error::JsonNumberOutOfRange);
    uint64_t value = 0;
    const char* begin = parts.digits.data();
    const char* end = begin + parts.digits.size();
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end) return fail(Error::JsonNumberOutOfRange);
    // Each factor of ten is checked before multiplying: 1844674407370955162e1 fails because the
    // value exceeds max/10 = 1844674407370955161.
    for (int64_t k = 0; k < parts.exponent; k++) {
        if (value > std::numeric_limits<uint64_t>::max() / 10) return fail(Error::JsonNumberOutOfRange);
        value *= 10;
    }
    return value;
}

}  // namespace

// Takes the longest valid prefix: a '.' or exponent marker without digits after it ends the number
// before it, so "1." and "1e+" both scan as length 1. A leading 0 takes no further digits, so
// "012" scans only "0".
size_t scan_json_number(std::string_view text) {
    size_t i = 0;
    auto digits = [&] {
        size_t start = i;
        while (i < text.size() && is_digit(text[i])) i++;
        return i - start;
    };
    if (i < text.size() && text[i] == '-') i++;
    if (i >= text.size() || !is_digit(text[i])) return 0;
    if (text[i] == '0') {
        i++;
    } else {
        digits();
    }
    size_t end = i;
    if (i < text.size() && text[i] == '.') {
        i++;
        if (digits() == 0) return end;
        end = i;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        i++;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
        if (digits() == 0) return end;
        end = i;
    }
    return end;
}

Result<uint64_t> json_number_to_u64(std::string_view number) {
    QV_ASSIGN_OR_RETURN(DecimalParts parts, split_number(number));
    QV_ASSIGN_OR_RETURN(uint64_t magnitude, whole_magnitude(parts));
    // -0 is accepted as 0; any other negative value is refused.
    if (parts.negative && magnitude != 0) return fail(Error::JsonNumberOutOfRange);
    return magnitude;
}

Result<int64_t> json_number_to_i64(std::string_view number) {
    QV_ASSIGN_OR_RETURN(DecimalParts parts, split_number(number));
    QV_ASSIGN_OR_RETURN(uint64_t magnitude, whole_magnitude(parts));
    constexpr uint64_t kMaxPositive = uint64_t(std::numeric_limits<int64_t>::max());
    if (!parts.negative) {
        if (magnitude > kMaxPositive) return fail(Error::JsonNumberOutOfRange);
        return static_cast<int64_t>(magnitude);
    }
    // A negative magnitude may be one more than INT64_MAX, which is -2^63.
    if (magnitude > kMaxPositive + 1) return fail(Error::JsonNumberOutOfRange);
    // Two's complement negation of the magnitude, done unsigned so that
    // -2^63 does not overflow.
    return static_cast<int64_t>(uint64_t{0} - magnitude);
}

Result<double> json_number_to_f64(std::string_view number) {
    if (!is_json_number(number)) return fail(Error::InvalidJson);
    double value = 0;
    const char* end = number.data() + number.size();
    // The text was validated first, so from_chars sees only JSON grammar, read without regard to
    // locale.
    auto [ptr, ec] = std::from_chars(number.data(), end, value, std::chars_format::general);
    // from_chars reports a value outside double's range as result_out_of_range, which becomes
    // JsonNumberOutOfRange.
    if (ec == std::errc::result_out_of_range) return fail(Error::JsonNumberOutOfRange);
    if (ec != std::errc() || ptr != end) return fail(Error::InvalidJson);
    return value;
}

}  // namespace qv
