/*
 * Each thread keeps up to eight error records, each keyed by a handle's address together with its
 * pool's error token and holding the last category and message. set_remote_error first turns a
 * local Error, or a node's refusal code, into a status, category and message. store_remote_error
 * then writes them into the matching record, or into the least recently stored one.
 * remote_thread_message and remote_thread_category read back only the calling thread's record, so
 * one thread never sees another thread's failure.
 */
#include "client/remote/remote_errors.h"

#include <array>
#include <cstring>

#include "client/remote/remote_pool.h"
#include "util/utf8_prefix.h"

namespace qv {
namespace {

// A thread keeps the last failure of the few pools it used most recently.
struct ThreadError {
    const NativeHandle* handle = nullptr;
    // A record matches only when both the handle address and the pool's current error token match.
    uint64_t token = 0;
    // Set from the thread's clock on each store. 0 means the record was never used, so unused
    // records are the first to be taken.
    uint64_t last_use = 0;
    ErrorCategory category = ErrorCategory::None;
    char message[kHandleMessageSize] = {};
};

constexpr size_t kThreadErrorRecords = 8;
thread_local std::array<ThreadError, kThreadErrorRecords> thread_errors;
thread_local uint64_t thread_error_clock = 0;

uint64_t token_of(const NativeHandle& handle) { return static_cast<const RemotePool*>(handle.object)->error_token; }

ThreadError* find_record(const NativeHandle& handle) {
    uint64_t token = token_of(handle);
    for (ThreadError& record : thread_errors) {
        if (record.handle == &handle && record.token == token) return &record;
    }
    return nullptr;
}

struct Mapping {
    StatusCode status;
    ErrorCategory category;
    std::string_view message;  // empty: the error's own name
};

Mapping map_remote_error(Error error) {
    switch (error) {
        case Error::Closed: return {StatusCode::Misuse, ErrorCategory::Misuse, "remote handle is closing"};
        case Error::TypedV1Unsupported:
            return {StatusCode::Failure, ErrorCategory::InvalidSearch, "server does not advertise typed-v1"};
        case Error::DatabaseMismatch:
            return {StatusCode::CheckFailed, ErrorCategory::Corrupt, "seed answered for a different database identity"};
        case Error::WritePending:
            return {StatusCode::Failure, ErrorCategory::Internal,
                    "write pending: call qavelbase_remote_resolve_pending"};
        case Error::NoPendingWrite: return {StatusCode::Misuse, ErrorCategory::Misuse, "no pending write"};
        case Error::WriteQueueTimeout:
            return {StatusCode::Failure, ErrorCategory::Busy, "write queue admission timed out"};
        case Error::InvalidWeight:
            return {StatusCode::Misuse, ErrorCategory::InvalidSearch, "search weights must be finite"};
        case Error::NonFiniteReal:
        case Error::InvalidValueType:
        case Error::NullValues:
        case Error::NullValueBytes:
        case Error::ValueTooLarge:
        case Error::TooManyValues:
        case Error::EmptyBatch:
        // Faults in the caller's input are Misuse, reported under the error's own name.
        case Error::TooManyStatements: return {StatusCode::Misuse, ErrorCategory::Misuse, {}};
        // Every other error is Failure/Internal, also under its own name.
        default: return {StatusCode::Failure, ErrorCategory::Internal, {}};
    }
}

// Unknown node codes fall through to Failure/Internal; the message always comes from the refusal
// itself.
Mapping map_server_code(std::string_view code) {
    if (code == "sql") return {StatusCode::StatementFailed, ErrorCategory::SqlError, {}};
    if (code == "session") return {StatusCode::StatementFailed, ErrorCategory::Session, {}};
    if (code == "bad_request" || code == "forbidden" || code == "too_large")
        return {StatusCode::Misuse, ErrorCategory::Misuse, {}};
    return {StatusCode::Failure, ErrorCategory::Internal, {}};
}

}  // namespace

StatusCode store_remote_error(NativeHandle& handle, StatusCode status, ErrorCategory category,
                              std::string_view message) {
    ThreadError* record = find_record(handle);
    if (record == nullptr) {
        // The record with the smallest last_use is evicted, with ties going to the earliest slot.
        // A ninth handle thus replaces the one stored to longest ago.
        record = &thread_errors[0];
        for (ThreadError& candidate : thread_errors) {
            if (candidate.last_use < record->last_use) record = &candidate;
        }
        record->handle = &handle;
        record->token = token_of(handle);
    }
    record->last_use = ++thread_error_clock;
    record->category = category;
    // The message is cut to at most kHandleMessageSize - 1 bytes at the length utf8_prefix_length
    // returns, then terminated.
    size_t n = utf8_prefix_length(message, kHandleMessageSize - 1);
    std::memmove(record->message, message.data(), n);
    record->message[n] = '\0';
    // The status is returned unchanged, so callers can return this call directly.
    return status;
}

StatusCode set_remote_error(NativeHandle& handle, Error error, const ServerError& kept) {
    if (error == Error::ServerRejected) {
        Mapping m = map_server_code(kept.code);
        // The code and message were already trimmed to 64 and 256 bytes by make_server_error.
        return store_remote_error(handle, m.status, m.category, kept.message);
    }
    Mapping m = map_remote_error(error);
    return store_remote_error(handle, m.status, m.category, m.message.empty() ? error_name(error) : m.message);
}

const char* remote_thread_message(const NativeHandle& handle) {
    const ThreadError* record = find_record(handle);
    return record != nullptr ? record->message : "";
}

ErrorCategory remote_thread_category(const NativeHandle& handle) {
    const ThreadError* record = find_record(handle);
    return record != nullptr ? record->category : ErrorCategory::None;
}

}  // namespace qv
