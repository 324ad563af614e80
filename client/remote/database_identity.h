// The database a remote pool talks to: given in the options or learned from
// the first node that answered, and checked against every node it reaches.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace qv {

// The 128-bit id in big-endian order: the bytes the status answer's
// "database_id" spells in hexadecimal.
using DatabaseIdBytes = std::array<uint8_t, 16>;

class DatabaseIdentity {
public:
    explicit DatabaseIdentity(std::optional<DatabaseIdBytes> expected) : id_(expected) {}

    // DatabaseMismatch when a known id differs; an unknown id becomes
    // `reported`.
    Status check_or_learn(const DatabaseIdBytes& reported);

private:
    std::mutex mutex_;  // taken without the pool mutex
    std::optional<DatabaseIdBytes> id_;
};

// Reads a status answer's "ok", "typed_v1" and "database_id" (other members
// skipped) and checks the node against the identity. InvalidResponse for an
// answer that does not read, "ok" not true, or a "database_id" that is not a
// hexadecimal number of 128 bits; TypedV1Unsupported when "typed_v1" is not
// true; DatabaseMismatch as check_or_learn.
Status accept_status_answer(std::string_view answer, DatabaseIdentity& identity);

}  // namespace qv
