/*
 * Turns an Error into the status a native call returns, and leaves a category and a message in the
 * handle for the C getters at the end. set_handle_error sends the three SQLite variants through
 * sqlite_category. For these it takes the message and extended code from the engine's saved error
 * first, then from the live connection. Every other error goes through map_error's table.
 * store_handle_error is the one writer of the handle's message, and it cuts the text to fit the
 * buffer.
 */
#include "engine/api/handle_error.h"

#include <sqlite3.h>

#include <cstring>

#include "engine/api/qavelbase.h"
#include "util/utf8_prefix.h"

namespace qv {
namespace {

// One row of map_error's table; an empty message tells set_handle_error to use error_name of the
// error instead.
struct Mapping {
    StatusCode status;
    ErrorCategory category;
    std::string_view message;  // empty: the error's own name
};

// Every error that does not come from SQLite.
Mapping map_error(Error error) {
    switch (error) {
        case Error::InvalidWeight:
        case Error::NoRetriever:
        case Error::MissingText:
        case Error::MissingEmbedding:
        case Error::InvalidIdentifier:
        case Error::InvalidK:
        case Error::InvalidCandidateCount:
        case Error::InvalidEmbedding:
        case Error::InvalidMetadata:
            return {StatusCode::Misuse, ErrorCategory::InvalidSearch, {}};
        case Error::TooManyStatements:
        case Error::TransactionOpen:
        case Error::TransactionFinished:
        case Error::EmptyTransaction:
        case Error::TransactionInputTooLarge:
        case Error::NoTransaction:
        case Error::ClusterTransactionUnsupported:
        case Error::ParameterCountMismatch:
            return {StatusCode::Misuse, ErrorCategory::Misuse, {}};
        case Error::WriteInReadQuery:
            return {StatusCode::Misuse, ErrorCategory::Misuse, "statement is not read-only"};
        case Error::StorageFailed:
            return {StatusCode::Failure, ErrorCategory::Storage, {}};
        case Error::UnknownSession:
        case Error::SequenceGap:
        case Error::ResultExpired:
            return {StatusCode::StatementFailed, ErrorCategory::Session, {}};
        // Any error not named above, such as OutOfMemory or RoleCannotWrite, reports Failure with
        // the Internal category.
        default:
            return {StatusCode::Failure, ErrorCategory::Internal, {}};
    }
}

// SQLite's primary result code sits in the low byte of an extended code.
ErrorCategory sqlite_category(Error error, int32_t extended_code) {
    // The variant decides first, so SqliteBusy with code 0 still reports Busy. Only SqliteError
    // reaches the switch: extended code 2067 & 0xFF is 19, SQLITE_CONSTRAINT, giving Constraint,
    // while code 0 gives SqlError.
    if (error == Error::SqliteBusy) return ErrorCategory::Busy;
    if (error == Error::SqliteInterrupted) return ErrorCategory::Interrupted;
    switch (extended_code & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return ErrorCategory::Busy;
        case SQLITE_INTERRUPT: return ErrorCategory::Interrupted;
        case SQLITE_CORRUPT: return ErrorCategory::Corrupt;
        case SQLITE_CONSTRAINT: return ErrorCategory::Constraint;
        default: return ErrorCategory::SqlError;
    }
}

}  // namespace

void store_handle_error(NativeHandle& handle, ErrorCategory category, std::string_view message) {
    // n is at most 511, so message[n] stays inside the 512-byte buffer for the NUL.
    size_t n = utf8_prefix_length(message, kHandleMessageSize - 1);
    // The message may be the handle's own (a caller re-storing it).
    std::memmove(handle.message, message.data(), n);
    handle.message[n] = '\0';
    handle.category = category;
}

StatusCode set_handle_error(NativeHandle& handle, Error error, const SqlErrorSource& sql) {
    if (error == Error::SqliteError || error == Error::SqliteBusy || error == Error::SqliteInterrupted) {
        // Used with code 0 when neither source exists.
        std::string_view message = "no live database connection";
        int32_t code = 0;
        if (sql.saved != nullptr && sql.saved->is_set()) {
            message = sql.saved->message();
            code = sql.saved->code;
        } else if (sql.connection != nullptr) {
            const char* text = sqlite3_errmsg(sql.connection);
            // A null message from SQLite becomes an empty view rather than a view of null.
            message = text != nullptr ? text : "";
            code = sqlite3_extended_errcode(sql.connection);
        }
        store_handle_error(handle, sqlite_category(error, code), message);
        // Every SQLite error returns StatementFailed, whatever its category.
        return StatusCode::StatementFailed;
    }
    Mapping m = map_error(error);
    store_handle_error(handle, m.category, m.message.empty() ? error_name(error) : m.message);
    return m.status;
}

}  // namespace qv

extern "C" {

// A null handle gets a fixed string, so the result is never null.
const char* qavelbase_errmsg(const qv::NativeHandle* handle) {
    return handle == nullptr ? "invalid handle" : handle->message;
}

qv::ErrorCategory qavelbase_errcategory(const qv::NativeHandle* handle) {
    if (handle == nullptr) return qv::ErrorCategory::None;
    // A handle with caller_category answers with the calling thread's own category; the message is
    // still the handle's single shared buffer.
    return handle->caller_category != nullptr ? handle->caller_category(*handle) : handle->category;
}

}  // extern "C"
