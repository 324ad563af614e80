/*
 * accept_status_answer reads a status answer's "ok", "typed_v1" and "database_id", turns the hex
 * id into 16 bytes, and hands them to DatabaseIdentity. Under its mutex, check_or_learn either
 * adopts the first id it is given or compares later ids with it. The identity is fixed either by
 * the open options or by the first answer checked.
 */
#include "client/remote/database_identity.h"

#include <string>

#include "client/remote/answer_reading.h"

namespace qv {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 marks any character outside 0-9, a-f, A-F, which makes the whole id unreadable.
    return -1;
}

// 1 to 32 hexadecimal digits, most significant first.
std::optional<DatabaseIdBytes> parse_database_id(std::string_view text) {
    // More than 32 digits would not fit 16 bytes.
    if (text.empty() || text.size() > 32) return std::nullopt;
    DatabaseIdBytes id{};
    for (size_t i = 0; i < text.size(); i++) {
        // Digits are taken from the right: digit i goes into byte 15 - i/2, in the low nibble for
        // even i and the high nibble for odd i. So "1a2" gives id[15] = 0xa2 and id[14] = 0x01,
        // and shorter text is zero-filled on the left.
        int digit = hex_digit(text[text.size() - 1 - i]);
        if (digit < 0) return std::nullopt;
        id[15 - i / 2] |= uint8_t(i % 2 == 0 ? digit : digit << 4);
    }
    return id;
}

}  // namespace

Status DatabaseIdentity::check_or_learn(const DatabaseIdBytes& reported) {
    std::lock_guard lock(mutex_);
    // Under the lock the first reported id fills an empty identity; a thread racing with it is
    // then checked against that id.
    if (!id_) {
        id_ = reported;
        return ok();
    }
    return *id_ == reported ? ok() : fail(Error::DatabaseMismatch);
}

Status accept_status_answer(std::string_view answer, DatabaseIdentity& identity) {
    std::optional<bool> ok_member;
    std::optional<bool> typed;
    std::optional<std::string> database_id;
    Status read = read_answer_members(answer, [&](const std::string& name, JsonReader& reader) -> Status {
        // A non-boolean value fails the whole read. A repeated member overwrites the earlier
        // value.
        if (name == "ok" || name == "typed_v1") {
            QV_ASSIGN_OR_RETURN(bool value, reader.read_bool());
            (name == "ok" ? ok_member : typed) = value;
            return ok();
        }
        if (name == "database_id") {
            std::string text;
            QV_TRY(reader.read_string(text));
            database_id = std::move(text);
            return ok();
        }
        return reader.skip_value();
    });
    // The order of checks decides the error: a bad answer, an "ok" that is not true, or a missing
    // id is InvalidResponse before "typed_v1" is looked at.
    if (!read || ok_member != true || !database_id) return fail(Error::InvalidResponse);
    std::optional<DatabaseIdBytes> id = parse_database_id(*database_id);
    if (!id) return fail(Error::InvalidResponse);
    // An unparseable id is rejected before typed-v1 support is checked.
    if (typed != true) return fail(Error::TypedV1Unsupported);
    return identity.check_or_learn(*id);
}

}  // namespace qv
