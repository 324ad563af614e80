// How a remote call's failure reaches its caller: a status code, and a
// category and message kept per handle and per calling thread, so that a
// thread never reads the failure of another thread's call on the same pool.
#pragma once

#include <string_view>

#include "client/remote/answer_reading.h"
#include "engine/api/native_handle.h"
#include "engine/api/status_code.h"
#include "util/error.h"

namespace qv {

// Stores the category and message for `error` (the node's code and message
// from `kept` for ServerRejected) and returns the status.
StatusCode set_remote_error(NativeHandle& handle, Error error, const ServerError& kept = {});
// Stores a category and a message as they are, cut to 511 bytes at a UTF-8
// boundary.
StatusCode store_remote_error(NativeHandle& handle, StatusCode status, ErrorCategory category,
                              std::string_view message);

// The calling thread's last failure on the handle: "" and None when it has
// had none.
const char* remote_thread_message(const NativeHandle& handle);
ErrorCategory remote_thread_category(const NativeHandle& handle);

}  // namespace qv
