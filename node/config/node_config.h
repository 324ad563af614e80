// The configuration and outcome record of one node run inside the process.
//
// The host fills the settings before the node thread starts; the node copies
// them at start and reads nothing of them from the record afterwards, except
// through the pointers they carry: the host's stop byte and its failure
// message buffer. The node thread writes the outcome; other threads read it.
// Defaults are the values a hosted member starts with.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/consensus/ids.h"
#include "engine/store/node_role.h"
#include "node/config/gateway_relay_settings.h"
#include "node/config/client_identity.h"
#include "transport/secret_bytes.h"
#include "util/error.h"

namespace qv {

// What the node thread stores as it ends; Running until then.
enum class NodeStartStatus : uint8_t {
    Stopped = 0,               // ran and stopped cleanly
    InvalidConfiguration = 2,  // refused at start, a diagnostic was written
    Failed = 4,
    Running = 255,
};

inline constexpr size_t kFailureMessageCapacity = 128;

// One configured member. A member listening on a Unix socket has its path
// as host and port 0.
struct NodeMember {
    std::string host;
    uint32_t node_id = 0;
    uint16_t port = 0;
    NodeRole role = NodeRole::DataVoter;

    friend bool operator==(const NodeMember&, const NodeMember&) = default;
};

// The shared transport secret. The settings are copied by value at start, so
// the secret copies too; every copy is wiped when released.
class NodeSecret {
public:
    NodeSecret() = default;
    explicit NodeSecret(std::span<const uint8_t> bytes)
        : bytes_(std::vector<uint8_t>(bytes.begin(), bytes.end())) {}
    NodeSecret(const NodeSecret& other) : NodeSecret(other.view()) {}
    NodeSecret& operator=(const NodeSecret& other) {
        if (this != &other) bytes_ = SecretBytes(std::vector<uint8_t>(other.view().begin(), other.view().end()));
        return *this;
    }
    NodeSecret(NodeSecret&&) noexcept = default;
    NodeSecret& operator=(NodeSecret&&) noexcept = default;

    std::span<const uint8_t> view() const { return bytes_.view(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.size() == 0; }

private:
    SecretBytes bytes_;
};

struct NodeRuntime;
namespace platform {
class Fs;
}

// The node settings. Test knobs are accepted only with failpoints enabled.
struct NodeSettings {
    std::optional<DatabaseId> database_id;
    // An accepted connection must identify itself within this time; 0: no limit.
    uint64_t connect_deadline_ms = 10'000;
    uint64_t query_max_rows = 10'000;
    uint64_t log_flush_delay_ms = 0;  // test knob: delay before the journal sync
    uint64_t accepted_delay_ms = 0;   // test knob: delay of outgoing accepted messages
    uint32_t drop_every_n = 0;        // test knob: drop every Nth frame queued on a link
    uint32_t duplicate_every_n = 0;   // test knob: queue every Nth frame twice
    uint32_t write_chunk_bytes = 0;   // test knob: write frames in chunks of this size
    bool reorder = false;             // test knob: swap the last two queued frames every second frame
    // Listen path of an owner-only Unix socket; empty: listen on TCP.
    std::string unix_socket_path;
    uint64_t tick_ms = 25;
    std::vector<NodeMember> members;
    uint64_t storage_ceiling_bytes = uint64_t(64) << 30;
    NodeSecret transport_secret;  // empty: none
    // The ticker stops the node when this byte reads 1.
    const std::atomic<uint8_t>* stop_request = nullptr;
    std::string tls_cert_path;
    std::string tls_key_path;
    std::string tls_ca_path;
    bool tls_enabled = false;
    std::string enrollment_ca_key_path;  // empty: this node issues no enrollment tokens
    std::string revocation_path;         // empty: no revocation list
    std::vector<std::string> admin_allow_list;
    std::string listen_host;  // the Unix socket path for a Unix-socket member
    // 0: 4 x member count + 16.
    uint64_t max_inbound_connections = 0;
    // Where the node writes its first fatal error's name (copy_error_name).
    std::atomic<uint8_t>* failure_len_ptr = nullptr;
    std::array<char, kFailureMessageCapacity>* failure_ptr = nullptr;
    std::string data_dir;
    uint64_t idle_timeout_ms = 300'000;  // of an identified inbound connection; 0: none
    uint64_t per_peer_connections = 2;   // identified connections kept per peer; 0: no limit
    uint64_t max_transfer_bytes = uint64_t(4) << 30;
    uint64_t mmap_size = 0;
    uint64_t query_max_bytes = 16u << 20;
    uint64_t query_max_vm_steps = 10'000'000;
    uint32_t node_id = 0;
    uint16_t listen_port = 0;  // 0 for a Unix-socket member
    bool dev_psk = false;      // development shared-secret mode: plain TCP, loopback only
    bool insecure_test_tcp = false;  // no authentication at all: loopback only, tests only
    bool failpoints_enabled = false;
    // Test hook: told the running node's runtime once it serves, and null
    // before the runtime is released.
    std::function<void(NodeRuntime*)> runtime_observer;
    // Test hook: the file layer the engine opens with (null: the real one).
    platform::Fs* fs = nullptr;
    // Serves classified client connections; set by the host (null: none).
    ClientConnectionServer client_server = nullptr;
};

// Written by the node thread and read by others: `done` is stored last with
// release ordering, so a reader that sees it (acquire) sees the status and
// the failure text; the text is published the same way by its length.
struct NodeOutcome {
    bool gateway_mode = false;  // written before the node thread starts
    std::atomic<uint8_t> stop_requested{0};
    std::atomic<uint8_t> done{0};
    std::atomic<uint8_t> status{static_cast<uint8_t>(NodeStartStatus::Running)};
    std::array<char, kFailureMessageCapacity> failure_message{};
    std::atomic<uint8_t> failure_message_len{0};
};

// Settings and outcome of one node. It stays in place while the node runs
// (the settings point into the outcome), so it neither copies nor moves.
struct NodeConfig {
    NodeSettings settings;
    GatewaySettings gateway;  // read only in gateway mode
    NodeOutcome outcome;

    // Points the stop request and the failure buffer at this record's outcome.
    NodeConfig();
    NodeConfig(const NodeConfig&) = delete;
    NodeConfig& operator=(const NodeConfig&) = delete;
};

// Copies the error's name into the host's failure buffer (at most 128 bytes)
// only while the buffer is still empty, so the first fatal error is the one
// the host reads. Called from the node thread only; nothing without a buffer.
void copy_error_name(const NodeSettings& settings, Error error);
void copy_error_name(const NodeSettings& settings, std::string_view name);

// The node thread's last store: the status, then the done flag.
void publish_node_outcome(NodeOutcome& outcome, NodeStartStatus status);

// Readers on other threads.
bool node_done(const NodeOutcome& outcome);
NodeStartStatus node_status(const NodeOutcome& outcome);
std::string node_failure_message(const NodeOutcome& outcome);

}  // namespace qv
