/*
 * Validates node settings before start. check_transport checks the mmap limit, test-only modes,
 * the transport secret, TLS and enrollment keys, and the listener kind. check_members walks the
 * member list for unique non-zero ids, this node's role and the voters. check_node_config then
 * sorts the voters and turns each member into a registry entry. The first broken rule yields a
 * StartRefusal with title, detail and hint, and validate_node_config reports it through the writer
 * and returns its status; check_gateway_config is a separate check for gateway startup.
 */
#include "node/config/config_checks.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "engine/store/endpoint.h"
#include "platform/socket.h"
#include "transport/credential_files.h"
#include "transport/tls_context.h"

namespace qv {

namespace {

using Refusal = std::unexpected<StartRefusal>;

// This value appears both in the comparison and in the refusal's text, so the two must change
// together.
constexpr uint64_t kMaxMmapSize = 1073741824;
constexpr size_t kMinTransportSecretBytes = 32;

// Any enabled fault-injection setting counts, and each is allowed only with failpoints enabled.
bool any_test_knob(const NodeSettings& s) {
    return s.reorder || s.drop_every_n != 0 || s.duplicate_every_n != 0 || s.write_chunk_bytes != 0 ||
           s.accepted_delay_ms != 0 || s.log_flush_delay_ms != 0;
}

// An empty member list passes, since all_of is true on an empty range.
bool all_members_loopback(const NodeSettings& s) {
    return std::all_of(s.members.begin(), s.members.end(),
                       [](const NodeMember& m) { return is_loopback_host(m.host); });
}

bool listens_on_loopback_tcp(const NodeSettings& s) {
    // A Unix socket path means no TCP listener at all, so it never counts as loopback TCP here.
    return s.unix_socket_path.empty() && is_loopback_host(s.listen_host);
}

StartRefusal key_refusal(std::string_view title, Error error, std::string_view hint) {
    // The refusal's detail is the error's name, and its status is Failed rather than
    // InvalidConfiguration.
    return {{std::string(title), std::string(error_name(error)), std::string(hint)}, NodeStartStatus::Failed};
}

// Modes, credentials and listeners: everything before the member list.
std::optional<StartRefusal> check_transport(const NodeSettings& s) {
    // Only this refusal and the gateway ones carry InvalidConfiguration; the others come from
    // invalid_cluster_config or key_refusal.
    if (s.mmap_size > kMaxMmapSize) {
        return StartRefusal{{"invalid mmap size",
                             "The requested mmap limit is " + std::to_string(s.mmap_size) +
                                 " bytes; the maximum is 1073741824 bytes.",
                             "Use --mmap-size 0 to disable mapped I/O, or choose at most 1073741824."},
                            NodeStartStatus::InvalidConfiguration};
    }
    if (any_test_knob(s) && !s.failpoints_enabled) {
        return invalid_cluster_config("test fault schedules require --enable-failpoints");
    }
    if (s.insecure_test_tcp && !s.failpoints_enabled) {
        return invalid_cluster_config("insecure test TCP requires --enable-failpoints");
    }
    // The two insecure development modes are mutually exclusive.
    if (s.dev_psk && s.insecure_test_tcp) {
        return invalid_cluster_config("choose either development PSK or insecure test TCP, not both");
    }
    // Plain TCP without any authentication must not be reachable from, or
    // reach out to, another machine.
    if (s.insecure_test_tcp && !listens_on_loopback_tcp(s)) {
        return invalid_cluster_config("insecure test TCP is loopback-only; use 127.0.0.1 or ::1");
    }
    if (s.insecure_test_tcp && !all_members_loopback(s)) {
        return invalid_cluster_config("insecure test TCP accepts only loopback peer addresses");
    }
    // An empty secret means no PSK; a non-empty one must have at least 32 bytes, so a 31-byte
    // secret is refused.
    if (!s.transport_secret.empty() && s.transport_secret.size() < kMinTransportSecretBytes) {
        return invalid_cluster_config("transport secret must contain at least 32 bytes");
    }
    if (s.dev_psk) {
        // Development PSK needs a secret, no TLS, a loopback TCP listener and loopback peers, so
        // it cannot be reached from another machine.
        if (s.transport_secret.empty()) return invalid_cluster_config("--dev-psk requires --auth-file");
        if (s.tls_enabled) {
            return invalid_cluster_config("--dev-psk is PSK-only; omit it when mTLS is configured");
        }
        if (!listens_on_loopback_tcp(s)) {
            return invalid_cluster_config("--dev-psk is loopback-only; use 127.0.0.1 or ::1");
        }
        if (!all_members_loopback(s)) {
            return invalid_cluster_config("--dev-psk accepts only loopback peer addresses");
        }
    }
    if (s.tls_enabled) {
        // The key file is checked only when TLS is enabled, and the check's error name goes into
        // the refusal.
        if (Status key = check_private_file(s.tls_key_path); !key) {
            return key_refusal("unsafe TLS private key", key.error(),
                               "Use a regular, non-symlink key file with mode 0600.");
        }
    }
    if (!s.enrollment_ca_key_path.empty()) {
        if (!s.unix_socket_path.empty() || !s.tls_enabled) {
            return invalid_cluster_config("enrollment requires a TLS TCP listener");
        }
        if (Status key = check_private_file(s.enrollment_ca_key_path); !key) {
            return key_refusal("unsafe enrollment CA private key", key.error(),
                               "Use a regular, non-symlink CA key file with mode 0600.");
        }
        // The enrollment key must pair with the configured CA certificate, checked after the key
        // file itself passes.
        if (Status pair = check_tls_credentials(s.tls_ca_path, s.enrollment_ca_key_path); !pair) {
            return key_refusal("enrollment issuer failed", pair.error(),
                               "Use the private key matching --tls-ca, or omit --enrollment-ca-key on nodes that "
                               "do not issue tokens.");
        }
        // An enrollment node returns here with a TLS TCP listener already required, so the later
        // listener checks are skipped.
        return std::nullopt;
    }
    if (!s.unix_socket_path.empty()) {
        // An owner-only Unix socket serves one local node; it cannot carry peers.
        if (s.members.size() > 1) return invalid_cluster_config("a unix socket serves one local node; peers require TCP");
        return std::nullopt;
    }
    // Reaching here means a TCP listener, which needs TLS or one of the two test modes.
    if (!s.tls_enabled && !s.insecure_test_tcp && !s.dev_psk) {
        return StartRefusal{
            {"mutual TLS required",
             "Every production TCP listener requires a node certificate from the cluster CA. A PSK alone does "
             "not provide confidentiality or a unique node identity.",
             "Provide --tls-cert/--tls-key/--tls-ca. For a local tutorial, pair an owner-only --auth-file with "
             "--dev-psk, or serve one local node through --listen unix:<path>."},
            NodeStartStatus::Failed};
    }
    return std::nullopt;
}

// The member walk: unique non-zero ids, this node's role, the voters.
std::expected<CheckedNodeConfig, StartRefusal> check_members(const NodeSettings& s) {
    CheckedNodeConfig checked;
    // With no member list, this node is its own only voter, and its role stays the default.
    if (s.members.empty()) {
        checked.voter_ids.push_back(s.node_id);
        return checked;
    }
    std::unordered_set<uint32_t> seen;
    bool self_seen = false;
    size_t campaigners = 0;
    for (const NodeMember& m : s.members) {
        if (m.node_id == 0) return Refusal(invalid_cluster_config("node IDs must be non-zero"));
        // A failed insert into the set means the id was seen before.
        if (!seen.insert(m.node_id).second) {
            return Refusal(invalid_cluster_config("node ID appears more than once"));
        }
        if (m.node_id == s.node_id) {
            checked.role = m.role;
            self_seen = true;
        }
        RoleCapabilities caps = role_capabilities(m.role);
        // A non-voting member can still be this node and set its role, but never joins voter_ids.
        if (!caps.votes) continue;
        if (caps.campaigns) ++campaigners;
        // The check runs before each push, so the voter list never grows past kMaxRegistryVoters.
        if (checked.voter_ids.size() == kMaxRegistryVoters) {
            return Refusal(invalid_cluster_config("too many Paxos voters (maximum is 9)"));
        }
        checked.voter_ids.push_back(m.node_id);
    }
    if (!self_seen) return Refusal(invalid_cluster_config("this node is absent from --node registry"));
    if (checked.voter_ids.empty()) return Refusal(invalid_cluster_config("at least one Paxos voter is required"));
    if (campaigners == 0) {
        return Refusal(invalid_cluster_config("at least one data voter must be able to campaign"));
    }
    // This node's own role is checked last, so errors in the member list are reported first.
    if (checked.role == NodeRole::Gateway) return Refusal(invalid_cluster_config("gateway nodes use the gateway command"));
    return checked;
}

std::expected<RegistryMember, StartRefusal> registry_member(uint32_t node_id, NodeRole role, std::string_view host,
                                                           uint16_t port, std::string_view too_long,
                                                           std::string_view invalid) {
    // A host and port that cannot be formatted give the too_long text; an endpoint that formats
    // but fails to parse gives the invalid text.
    Result<Endpoint> endpoint = format_host_port(host, port);
    if (!endpoint) return Refusal(invalid_cluster_config(too_long));
    Result<RegistryMember> member = parse_member_endpoint(node_id, role, endpoint->view());
    if (!member) return Refusal(invalid_cluster_config(invalid));
    return *member;
}

}  // namespace

bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "::1"; }

std::expected<CheckedNodeConfig, StartRefusal> check_node_config(const NodeSettings& s) {
    if (std::optional<StartRefusal> refused = check_transport(s)) return Refusal(std::move(*refused));
    std::expected<CheckedNodeConfig, StartRefusal> checked = check_members(s);
    if (!checked) return checked;
    // Sorting makes voter_ids independent of member order: members 5, 2, 9 give 2, 5, 9.
    std::sort(checked->voter_ids.begin(), checked->voter_ids.end());
    // The size bound is checked after the member walk, so id and role errors take precedence.
    if (s.members.size() > kMaxRegistryMembers) {
        return Refusal(invalid_cluster_config("node registry exceeds the registry bound"));
    }
    // Without a member list, the registry holds only this node, built from its listen host and
    // port.
    if (s.members.empty()) {
        auto self = registry_member(s.node_id, checked->role, s.listen_host, s.listen_port,
                                    "listen endpoint is too long", "listen endpoint is invalid");
        if (!self) return Refusal(std::move(self.error()));
        checked->registry_members.push_back(*self);
        return checked;
    }
    // Members are converted in the given order, and the first bad endpoint stops the walk.
    for (const NodeMember& m : s.members) {
        auto member = registry_member(m.node_id, m.role, m.host, m.port, "peer endpoint is too long",
                                      "peer endpoint is invalid");
        if (!member) return Refusal(std::move(member.error()));
        checked->registry_members.push_back(*member);
    }
    return checked;
}

std::expected<CheckedNodeConfig, NodeStartStatus> validate_node_config(const NodeSettings& settings,
                                                                       BufferedWriter& writer) {
    std::expected<CheckedNodeConfig, StartRefusal> checked = check_node_config(settings);
    // report_start_refusal writes the refusal through the writer and supplies the status returned
    // to the caller.
    if (!checked) return std::unexpected(report_start_refusal(writer, checked.error(), settings));
    return std::move(*checked);
}

std::optional<StartRefusal> check_gateway_config(size_t backend_count, uint64_t connection_limit,
                                                 std::string_view listen_host, uint16_t listen_port) {
    auto refusal = [](std::string_view detail) {
        return StartRefusal{{"invalid gateway configuration", std::string(detail),
                             "Configure at least one authenticated storage endpoint."},
                            NodeStartStatus::InvalidConfiguration};
    };
    // Checks run in the order backends, limit, address, and only the first failure is reported;
    // every gateway refusal shares one title and hint.
    if (backend_count == 0) return refusal("at least one storage backend is required");
    if (connection_limit == 0) return refusal("gateway connection limit must be non-zero");
    // The listen host and port must be accepted by platform::ip_address.
    if (!platform::ip_address(listen_host, listen_port)) return refusal("invalid gateway listen address");
    return std::nullopt;
}

}  // namespace qv
