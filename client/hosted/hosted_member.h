// HostedMember: one node (or gateway) run on a thread of this process, with
// the host's part of its record: the member endpoints, the client slot that
// calls reach the cluster through, and the node thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/remote/remote_slot.h"
#include "engine/consensus/ids.h"
#include "engine/store/node_role.h"
#include "node/config/node_config.h"
#include "platform/thread.h"
#include "transport/dial.h"
#include "transport/secret_bytes.h"
#include "transport/tls_context.h"
#include "util/result.h"

namespace qv {

inline constexpr uint64_t kMaxClusterMembers = 36;
inline constexpr uint64_t kMaxClusterVoters = 9;
inline constexpr uint64_t kDefaultStartupTimeoutMs = 10'000;
inline constexpr uint64_t kMemberDialTimeoutMs = 10'000;
inline constexpr uint64_t kGatewayConnectionLimit = 128;

// One member as the options give it.
struct HostedMemberSpec {
    uint32_t id = 0;
    std::string address;
    int32_t role = 0;
};

// The options of one start, already past the native open's pointer checks.
struct HostedStartOptions {
    std::string directory;
    uint32_t node_id = 0;
    std::vector<HostedMemberSpec> members;
    std::string cluster_id;  // empty: none
    std::optional<std::string> auth_file;
    std::optional<TlsFiles> tls;
    uint64_t startup_timeout_ms = 0;
    bool insecure_test_tcp = false;
    bool allow_psk = false;
};

// Lives from a successful start until close has joined the node thread. The
// record does not move: the node's settings point into its outcome.
struct HostedMember {
    HostedMember() = default;
    HostedMember(const HostedMember&) = delete;
    HostedMember& operator=(const HostedMember&) = delete;

    NodeConfig config;
    NodeRole role = NodeRole::DataVoter;
    std::vector<DialTarget> member_endpoints;  // in option order: the client slot's seeds
    DialTarget own_endpoint;
    SecretBytes secret;  // the same bytes as the node's transport secret
    std::optional<TlsContext> client_tls_context;
    // Calls take turns on it under member_mutex.
    RemoteSlot client_slot;
    std::mutex member_mutex;
    platform::Thread node_thread;
};

// The cluster's database id: SHA-256 over a fixed label, the voters' ids
// ascending (4 bytes little-endian each) and the cluster id, cut to 16 bytes.
DatabaseId derive_database_id(std::span<const HostedMemberSpec> members, std::string_view cluster_id);

// Builds the record, starts the node thread and waits until the member
// answers as itself. A failure leaves no thread behind.
Result<std::unique_ptr<HostedMember>> start_hosted_member(const HostedStartOptions& options,
                                                          std::span<const uint8_t> in_memory_secret);

// Raises the stop; a gateway is also woken from its accept. Never fails.
void request_member_stop(HostedMember& member);

// Stops the member, joins its thread and closes the client connection.
void stop_hosted_member(HostedMember& member);

// One request through the client slot; the answer whatever its "ok" says.
Result<std::string> call_hosted_member(HostedMember& member, std::string_view request, bool leader);

}  // namespace qv
