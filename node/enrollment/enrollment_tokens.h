// One-time enrollment tokens: issuing one as a token file and consuming it.
//
// A token is issued as enrollment-tokens/<id hex>.pending and consumed by a
// non-replacing rename to <id hex>.used, so two connections presenting the
// same token race on that rename and exactly one wins. Every rename in the
// directory is followed by a sync of the directory: a token reported
// consumed stays consumed across a crash, and one reported issued stays
// issued. Nothing deletes token files; an expired token stays ".pending".
//
// Both functions take the data directory the engine holds open and the wall
// clock in whole seconds (platform::wall_ms() / 1000), and need no lock.
#pragma once

#include <cstdint>
#include <span>

#include "engine/consensus/ids.h"
#include "node/enrollment/enrollment_token_format.h"
#include "platform/fs.h"
#include "transport/secret_bytes.h"
#include "util/result.h"

namespace qv {

inline constexpr uint64_t kDefaultEnrollmentTtlSeconds = 600;
inline constexpr uint64_t kMaxEnrollmentTtlSeconds = 86400;

// 1 .. 24 hours.
bool enrollment_ttl_allowed(uint64_t ttl_seconds);

struct EnrollmentTokenOrder {
    uint32_t target_node_id = 0;
    uint32_t issuer_node_id = 0;  // this node
    DatabaseId database_id{};     // the engine's
    uint64_t ttl_seconds = kDefaultEnrollmentTtlSeconds;
};

// What the operator is told, once. The token is not kept anywhere else.
struct IssuedEnrollmentToken {
    uint32_t target_node_id = 0;
    uint32_t issuer_node_id = 0;
    DatabaseId database_id{};
    uint64_t expires_unix_seconds = 0;
    SecretBytes token_hex;  // 64 lower-case hex digits
};

// Writes a new token file: a scratch file ".issue-<16 hex>.tmp", synced,
// renamed to "<id hex>.pending" without replacing, the directory synced, the
// file synced again under its name. InvalidToken for a zero target, issuer
// or database id, a clock below 1 second, a TTL outside 1 .. 86,400 (the
// caller checks it first) or a token id that already has a file; otherwise
// the file error. On failure no scratch file is left.
Result<IssuedEnrollmentToken> issue_enrollment_token(platform::Fs& fs, platform::Dir data_dir,
                                                     const EnrollmentTokenOrder& order,
                                                     uint64_t now_unix_seconds);

// Consumes the token for `requester_node_id`, enrolling at `issuer_node_id`
// for `database_id`. InvalidToken for an unknown token or a damaged file,
// TokenIdentityMismatch when the file names another target, issuer or
// database, TokenExpired at or after its expiry, TokenUsed when it was
// consumed already (by this or a concurrent call); file errors pass through.
// Success means the consumption is durable.
Status consume_enrollment_token(platform::Fs& fs, platform::Dir data_dir,
                                std::span<const uint8_t, kEnrollmentTokenBytes> token,
                                uint32_t requester_node_id, uint32_t issuer_node_id,
                                const DatabaseId& database_id, uint64_t now_unix_seconds);

}  // namespace qv
