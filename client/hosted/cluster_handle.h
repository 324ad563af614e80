// ClusterHandle: the native handle of a hosted member, and the checks and
// start behind qavelbase_cluster_open.
#pragma once

#include <memory>

#include "client/hosted/hosted_member.h"
#include "client/hosted/qavelbase_cluster.h"
#include "engine/api/status_code.h"
#include "platform/fs.h"

namespace qv {

inline constexpr size_t kClusterMessageSize = 512;  // 511 bytes of text and a NUL

struct ClusterHandle {
    platform::Fs* fs = nullptr;  // the handle's I/O runtime
    std::unique_ptr<HostedMember> member;
    // The error name of the last failed call; a successful call keeps it.
    char message[kClusterMessageSize] = {};
};

// 2 for options the open refuses before starting anything, or for a start
// refused on the member list or its credentials; 4 for every other failure.
StatusCode cluster_status_from_error(Error error);

// The open's checks in order (2 and nothing started at the first that
// fails), then the start. *out is set to null before anything else.
StatusCode cluster_open_checked(const CClusterOptions& options, ClusterHandle** out);

}  // namespace qv
