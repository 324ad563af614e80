/*
 * Appends to the one answer buffer. Allocation and length failures of std::string become
 * OutOfMemory, so a handler sees a Status instead of an exception. Numbers go through
 * std::to_chars and free text through write_json_string.
 */
#include "client/server/answer_writer.h"

#include <charconv>
#include <stdexcept>

#include "util/json_string.h"

namespace qv {

Status AnswerWriter::append(std::string_view text) {
    try {
        buffer_.append(text);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    } catch (const std::length_error&) {
        return fail(Error::OutOfMemory);
    }
    return ok();
}

Status AnswerWriter::append_string(std::string_view bytes) {
    return write_json_string([this](std::string_view s) { return append(s); }, bytes);
}

Status AnswerWriter::append_u64(uint64_t value) {
    char digits[24];
    // 24 bytes hold any 64-bit value, since the largest unsigned has 20 digits and the most
    // negative signed has 19 digits plus a sign, so to_chars has room here.
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return append(std::string_view(digits, static_cast<size_t>(end - digits)));
}

Status AnswerWriter::append_i64(int64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return append(std::string_view(digits, static_cast<size_t>(end - digits)));
}

Status AnswerWriter::append_bool(bool value) { return append(value ? "true" : "false"); }

}  // namespace qv
