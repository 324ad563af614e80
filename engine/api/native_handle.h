// NativeHandle: the handle of a local connection or of a remote pool. Its
// category and message always describe the last failed call; a successful
// call leaves them as they were.
#pragma once

#include <cstddef>

#include "engine/api/status_code.h"
#include "platform/fs.h"

namespace qv {

inline constexpr size_t kHandleMessageSize = 512;  // 511 bytes of text and a NUL

struct NativeHandle {
    // The handle's I/O runtime: every file operation of calls on this handle.
    platform::Fs* fs = nullptr;
    void* object = nullptr;  // the Engine of a local connection, or the remote pool
    ErrorCategory category = ErrorCategory::None;
    char message[kHandleMessageSize] = {};
    // Set by a handle that several threads call at once (a remote pool): the
    // category of the calling thread's own last failure on this handle.
    ErrorCategory (*caller_category)(const NativeHandle&) = nullptr;
};

}  // namespace qv
