// What every call of the native interface returns, and the error category a
// handle keeps from its last failed call.
#pragma once

#include <cstdint>

namespace qv {

enum class StatusCode : uint32_t {
    Ok = 0,
    StatementFailed = 1,  // an SQL error or a session error
    Misuse = 2,           // null pointers, bad arguments, a state that forbids the call
    CheckFailed = 3,      // an integrity check failed, or identities differ
    Failure = 4,          // storage, internal or resource failure
};

enum class ErrorCategory : uint32_t {
    None = 0,  // nothing failed yet, or the failure stores no category
    Constraint = 1,
    Busy = 2,
    Interrupted = 3,
    Misuse = 4,
    Storage = 5,
    Corrupt = 6,
    Internal = 7,
    Session = 8,
    SqlError = 9,
    InvalidSearch = 10,  // also a server without typed-v1 values, for a remote pool
};

}  // namespace qv
