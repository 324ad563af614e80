// Calls on a remote pool's capsule: the shared lock, and the error read from
// the pool for the calling thread before a close can free it.
#pragma once

#include "client/remote/qavelbase_remote.h"
#include "python/capsules.h"

namespace qv::py {

// The pool's message and category for the calling thread's failed call.
inline ErrorReport remote_call_failure(uint32_t status, NativeHandle* handle) {
    return remote_failure(status, static_cast<uint32_t>(qavelbase_errcategory(handle)),
                          qavelbase_remote_errmsg(handle));
}

template <typename Call>
CallOutcome call_remote(HandleHolder& holder, Call&& call) {
    return call_shared<NativeHandle>(holder, CapsuleKind::Remote, std::forward<Call>(call), remote_call_failure);
}

}  // namespace qv::py
