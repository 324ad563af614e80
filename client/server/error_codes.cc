/*
 * Maps each ClientErrorCode to the snake_case text that a failed answer carries as its "error"
 * value. The switch has one case per enumerator and no default label, so a compiler with switch
 * warnings turned on can flag a newly added enumerator that has no case here.
 */
#include "client/server/error_codes.h"

namespace qv {

std::string_view client_error_code_name(ClientErrorCode code) {
    switch (code) {
        case ClientErrorCode::BadRequest: return "bad_request";
        case ClientErrorCode::TooLarge: return "too_large";
        case ClientErrorCode::NotLeader: return "not_leader";
        case ClientErrorCode::Unavailable: return "unavailable";
        case ClientErrorCode::Retry: return "retry";
        case ClientErrorCode::Timeout: return "timeout";
        case ClientErrorCode::Ambiguous: return "ambiguous";
        case ClientErrorCode::Stale: return "stale";
        case ClientErrorCode::Sql: return "sql";
        case ClientErrorCode::Session: return "session";
        case ClientErrorCode::Forbidden: return "forbidden";
        case ClientErrorCode::Internal: return "internal";
        case ClientErrorCode::NoRegistry: return "no_registry";
        case ClientErrorCode::CorruptPendingOperation: return "corrupt_pending_operation";
        case ClientErrorCode::EnrollmentDisabled: return "enrollment_disabled";
        case ClientErrorCode::EnrollmentUnavailable: return "enrollment_unavailable";
        case ClientErrorCode::Unauthorized: return "unauthorized";
        case ClientErrorCode::PrivilegedUnavailable: return "privileged_unavailable";
        case ClientErrorCode::ReplaceRejected: return "replace_rejected";
    }
    // Reached only by a value outside the listed enumerators, such as a cast uint8_t. That value
    // is written as "internal" rather than as nothing.
    return "internal";
}

}  // namespace qv
