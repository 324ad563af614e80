// An enrollment token file, enrollment-tokens/<64 hex of the token id> with
// the suffix ".pending" (issued) or ".used" (consumed). 70 bytes:
//
//   offset 0   4  magic "QVER"
//   offset 4   u16 version, 1
//   offset 6   u32 target node id (not 0)
//   offset 10  u32 issuer node id (not 0)
//   offset 14  16  database id: low u64 half, then high u64 half (not all zero)
//   offset 30  u64 expiry, Unix seconds (not 0)
//   offset 38  32  token id
//
// The token itself (32 random bytes) is never stored: only its id, the
// SHA-256 of a fixed label and the token.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/consensus/ids.h"
#include "util/hash.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kEnrollmentTokenBytes = 32;
inline constexpr size_t kEnrollmentTokenFileBytes = 70;
inline constexpr std::string_view kEnrollmentTokensDir = "enrollment-tokens";
inline constexpr std::string_view kPendingTokenSuffix = ".pending";
inline constexpr std::string_view kUsedTokenSuffix = ".used";

using EnrollmentToken = std::array<uint8_t, kEnrollmentTokenBytes>;

struct EnrollmentTokenRecord {
    uint32_t target_node_id = 0;
    uint32_t issuer_node_id = 0;
    DatabaseId database_id{};
    uint64_t expires_unix_seconds = 0;
    Digest token_id{};
};

Digest enrollment_token_id(std::span<const uint8_t, kEnrollmentTokenBytes> token);

// The 64 lower-case hex digits of the id (byte order) and the suffix.
std::string token_file_name(const Digest& token_id, std::string_view suffix);

std::array<uint8_t, kEnrollmentTokenFileBytes> encode_enrollment_token_record(
    const EnrollmentTokenRecord& record);

// InvalidToken unless the bytes are exactly one record with the magic,
// version 1 and no zero field (target, issuer, database id, expiry).
Result<EnrollmentTokenRecord> decode_enrollment_token_record(std::span<const uint8_t> bytes);

}  // namespace qv
