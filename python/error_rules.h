// How the binding chooses the code, the category and the message of the
// error it raises after a failed native call, and of the errors it raises on
// its own. Pure rules, no interpreter: the raising lives in errors.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {
struct NativeHandle;
}

namespace qv::py {

inline constexpr size_t kReportMessageSize = 512;

// One error to raise. The message is a copy, so the handle it came from may
// serve another call before the exception is built.
struct ErrorReport {
    uint32_t code;      // the status the native call returned, or the binding's own
    uint32_t category;  // an ErrorCategory
    char message[kReportMessageSize];
};

// The category for calls whose handle keeps none: 2 misuse, 3 corrupt,
// 4 internal, anything else other SQL error.
uint32_t status_category(uint32_t status);

// A failed call on a connection (or a transaction's connection), read from
// its handle; an empty message becomes "qavelbase call failed".
ErrorReport connection_failure(uint32_t status, const NativeHandle* handle);
// A failed call on a remote pool, given the pool's message and category.
ErrorReport remote_failure(uint32_t status, uint32_t category, const char* message);
// A failed hosted-member call, given the member's message.
ErrorReport cluster_call_failure(uint32_t status, const char* message);

// The open functions have no handle to hold a message: fixed texts.
ErrorReport open_failure(uint32_t status);
ErrorReport cluster_open_failure(uint32_t status);
ErrorReport remote_open_failure(uint32_t status);

enum class CapsuleKind { Connection, Transaction, Remote, Cluster };
// A call on a capsule that is already closed.
ErrorReport closed_capsule(CapsuleKind kind);

// The binding's own argument checks: code 2, category 4.
ErrorReport argument_error(const char* message);
// A TEXT cell that is not valid UTF-8: code 1, category 9.
ErrorReport invalid_text_cell();

}  // namespace qv::py
