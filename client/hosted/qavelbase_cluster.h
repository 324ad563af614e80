// The native interface of a hosted member: one cluster node, or one gateway,
// run on threads of its own inside the calling process. Calls on one handle
// take turns; close must not overlap any other call on the same handle.
// Texts handed out are freed with qavelbase_string_free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/api/status_code.h"

namespace qv {

struct ClusterHandle;

// One member of the cluster. The layout is the interface.
struct CClusterMember {
    uint32_t id;
    const char* address;  // "unix:<absolute path>", or "<host>:<decimal port>"
    int32_t role;         // 0 data-voter, 1 witness, 2 standby, 3 read-replica, 4 gateway
};

// The option record of qavelbase_cluster_open. The layout is the interface.
struct CClusterOptions {
    uint64_t size;  // must be sizeof(CClusterOptions), 112
    const char* directory;
    uint32_t node_id;
    const CClusterMember* members;  // every member, this one included
    uint64_t member_count;          // 1..36
    const char* cluster_id;         // mixed into the database id; may be null
    const uint8_t* secret;          // a shared secret in memory, or null
    uint64_t secret_len;            // 1..4096 with `secret`, else 0
    const char* auth_file;          // a shared-secret file instead of `secret`
    const char* tls_cert;           // the three TLS paths come together or not at all
    const char* tls_key;
    const char* tls_ca;
    uint64_t startup_timeout_ms;  // 0 means 10,000
    uint8_t insecure_test_tcp;    // no authentication; failpoints on; tests only
    uint8_t allow_psk;            // development shared-secret mode, loopback only
};

static_assert(sizeof(CClusterOptions) == 112);
static_assert(sizeof(CClusterMember) == 24);

// What qavelbase_cluster_state reports.
enum class HostedMemberState : uint32_t {
    Running = 0,
    Stopping = 1,
    Stopped = 2,
    Failed = 4,
};

}  // namespace qv

extern "C" {

// Checks the options, starts the member and waits until it answers on its
// own endpoint. *out is null unless the open succeeds; a failed open stores
// no message and leaves no thread behind.
qv::StatusCode qavelbase_cluster_open(const qv::CClusterOptions* options, qv::ClusterHandle** out);
// Stops the member, waits for its thread without a time limit and frees the
// handle; null does nothing.
void qavelbase_cluster_close(qv::ClusterHandle* handle);
// The member's state (2 for a null handle, or a null buffer with a length).
// A failed member's error name goes to the buffer, cut to length - 1 bytes.
// Takes no lock and does not wait.
uint32_t qavelbase_cluster_state(const qv::ClusterHandle* handle, char* buffer, size_t length);
// One JSON request through the member's own client connection, which may
// reach any member; with `leader` "not_leader" answers are followed. *out
// gets the answer the node wrote, whatever its "ok" says.
qv::StatusCode qavelbase_cluster_call(qv::ClusterHandle* handle, const char* request, bool leader, char** out);
// The name of the last failed call's error ("" when none); "invalid cluster
// handle" for a null handle.
const char* qavelbase_cluster_errmsg(const qv::ClusterHandle* handle);

}  // extern "C"
