// ClientErrorCode: the values of "error" in a failed answer. Codes come from
// this closed set and are written unescaped. The voter-replacement codes
// other than the three listed here are written by that op's own table.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

enum class ClientErrorCode : uint8_t {
    BadRequest,
    TooLarge,
    NotLeader,
    Unavailable,
    Retry,
    Timeout,
    Ambiguous,
    Stale,
    Sql,
    Session,
    Forbidden,
    Internal,
    NoRegistry,
    CorruptPendingOperation,
    EnrollmentDisabled,
    EnrollmentUnavailable,
    Unauthorized,
    PrivilegedUnavailable,
    ReplaceRejected,
};

// The code as written: "bad_request", "not_leader", ...
std::string_view client_error_code_name(ClientErrorCode code);

}  // namespace qv
