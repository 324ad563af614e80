// Starting a hosted member: the member list's rules, the record the node
// thread runs from, and the start-up probe.
#include <algorithm>
#include <charconv>
#include <new>

#include "client/hosted/hosted_member.h"
#include "client/hosted/startup_probe.h"
#include "client/server/request_loop.h"
#include "node/config/loopback_host.h"
#include "node/startup/node_runtime_main.h"
#include "transport/credential_files.h"
#include "util/hash.h"

namespace qv {

namespace {

constexpr std::string_view kUnixPrefix = "unix:";

// Voters count toward the 1-to-9 voter limit and the database id.
bool is_voter(NodeRole role) { return role == NodeRole::DataVoter || role == NodeRole::Witness; }

// Only these roles are handed to a gateway as backends.
bool is_backend(NodeRole role) {
    return role == NodeRole::DataVoter || role == NodeRole::Standby || role == NodeRole::ReadReplica;
}

// The role goes through uint8_t, so only its low byte is kept.
NodeRole role_of(const HostedMemberSpec& m) { return static_cast<NodeRole>(static_cast<uint8_t>(m.role)); }

// A path must follow the prefix: "unix:" alone is not a Unix address.
bool is_unix_address(std::string_view address) {
    return address.size() > kUnixPrefix.size() && address.starts_with(kUnixPrefix);
}

Status check_member_list(const HostedStartOptions& o) {
    // Size and per-member checks run before the role rules, so an empty list reports
    // InvalidMemberCount.
    if (o.members.empty() || o.members.size() > kMaxClusterMembers) return fail(Error::InvalidMemberCount);
    for (size_t i = 0; i < o.members.size(); i++) {
        const HostedMemberSpec& m = o.members[i];
        if (m.id == 0) return fail(Error::InvalidNodeId);
        // Each entry is compared only with earlier ones, so the error falls on the second
        // occurrence. Ids are checked before addresses.
        for (size_t j = 0; j < i; j++)
            if (o.members[j].id == m.id) return fail(Error::DuplicateNodeId);
        for (size_t j = 0; j < i; j++)
            if (o.members[j].address == m.address) return fail(Error::DuplicateEndpoint);
    }
    size_t voters = 0;
    bool campaigner = false;
    for (const HostedMemberSpec& m : o.members) {
        if (is_voter(role_of(m))) voters++;
        if (role_of(m) == NodeRole::DataVoter) campaigner = true;
    }
    // A Witness votes but is not a DataVoter. One Witness plus a Standby passes the voter count of
    // 1, then fails with CampaignerRequired.
    if (voters < 1 || voters > kMaxClusterVoters) return fail(Error::InvalidVoterCount);
    if (!campaigner) return fail(Error::CampaignerRequired);
    return ok();
}

// "unix:<path>", or "<host>:<port>" split at the last colon.
Result<DialTarget> parse_member_address(std::string_view address) {
    DialTarget e;
    if (address.starts_with(kUnixPrefix)) {
        // "unix:" with an empty path is refused here rather than parsed as host "unix".
        if (!is_unix_address(address)) return fail(Error::InvalidEndpoint);
        std::string path(address.substr(kUnixPrefix.size()));
        e.host = path;
        e.unix_path = std::move(path);
        return e;
    }
    // Splitting at the last colon keeps IPv6 hosts whole: "::1:5000" gives host "::1" and port
    // 5000. ":5000" has no host and is refused.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return fail(Error::InvalidEndpoint);
    std::string_view port = address.substr(colon + 1);
    uint16_t value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole port must parse as a uint16. "h:", "h:80x" and "h:70000" are all refused.
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size()) return fail(Error::InvalidEndpoint);
    e.host = std::string(address.substr(0, colon));
    e.port = value;
    return e;
}

// Step 7 to 9 of the start: endpoints, member entries and this member's own
// listen settings, then the Unix-socket and development-secret rules.
Status build_members(HostedMember& member, const HostedStartOptions& o, bool has_secret) {
    NodeSettings& s = member.config.settings;
    bool found = false;
    bool any_unix = false;
    for (const HostedMemberSpec& spec : o.members) {
        // The first address that fails to parse stops the build.
        QV_ASSIGN_OR_RETURN(DialTarget endpoint, parse_member_address(spec.address));
        const NodeRole role = role_of(spec);
        any_unix = any_unix || endpoint.unix_path.has_value();
        s.members.push_back(NodeMember{endpoint.host, spec.id, endpoint.port, role});
        // Gateway backends get only TCP endpoints of backend roles.
        if (is_backend(role) && !endpoint.unix_path)
            member.config.gateway.backends.push_back(GatewayBackend{endpoint.host, endpoint.port});
        // The entry whose id matches node_id supplies this member's own endpoint, role and listen
        // settings.
        if (spec.id == o.node_id) {
            found = true;
            member.own_endpoint = endpoint;
            member.role = role;
            s.listen_host = endpoint.host;
            s.listen_port = endpoint.port;
            s.unix_socket_path = endpoint.unix_path.value_or("");
        }
        member.member_endpoints.push_back(std::move(endpoint));
    }
    if (!found) return fail(Error::NotMember);

    // A Unix socket is allowed only for a lone non-gateway member with an absolute path free of
    // NUL bytes, and never together with the development secret.
    if (any_unix) {
        if (o.members.size() > 1) return fail(Error::UnixSocketNeedsSingleMember);
        if (member.role == NodeRole::Gateway) return fail(Error::UnixSocketGateway);
        const std::string& path = *member.own_endpoint.unix_path;
        if (!path.starts_with('/') || path.find('\0') != std::string::npos) return fail(Error::InvalidEndpoint);
        if (o.allow_psk) return fail(Error::DevPskWithUnixSocket);
    } else if (o.allow_psk) {
        if (!has_secret) return fail(Error::DevPskNeedsSecret);
        if (o.tls) return fail(Error::DevPskWithTls);
        if (o.insecure_test_tcp) return fail(Error::DevPskWithInsecureTcp);
        for (const NodeMember& m : s.members)
            if (!is_loopback_host(m.host)) return fail(Error::DevPskNeedsLoopback);
    }
    return ok();
}

void write_settings(HostedMember& member, const HostedStartOptions& o, std::span<const uint8_t> secret) {
    NodeSettings& s = member.config.settings;
    // Every member given the same voters and cluster id derives the same id, whatever the list
    // order.
    s.database_id = derive_database_id(o.members, o.cluster_id);
    s.data_dir = o.directory;
    s.node_id = o.node_id;
    // The secret is kept twice: once in the node settings and once in the record, whose copy the
    // client slot views.
    s.transport_secret = NodeSecret(secret);
    member.secret = SecretBytes(std::vector<uint8_t>(secret.begin(), secret.end()));
    if (o.tls) {
        s.tls_cert_path = o.tls->certificate_chain;
        s.tls_key_path = o.tls->private_key;
        s.tls_ca_path = o.tls->ca;
        s.tls_enabled = true;
    }
    s.dev_psk = o.allow_psk;
    s.insecure_test_tcp = o.insecure_test_tcp;
    // Failpoints are enabled exactly when insecure test TCP is.
    s.failpoints_enabled = o.insecure_test_tcp;
    s.client_server = serve_client_connection;

    GatewaySettings& g = member.config.gateway;
    g.listen_host = member.own_endpoint.host;
    g.listen_port = member.own_endpoint.port;
    g.connection_limit = kGatewayConnectionLimit;
    // request_member_stop reads gateway_mode to decide whether to wake the accept.
    member.config.outcome.gateway_mode = member.role == NodeRole::Gateway;
}

void set_up_client_slot(HostedMember& member) {
    RemoteSlot& slot = member.client_slot;
    // The slot's secret view and TLS pointer point into the record, so it must run after
    // write_settings and the TLS context, and the record must stay put.
    slot.seeds = member.member_endpoints;
    slot.connect.connect_timeout_ms = kMemberDialTimeoutMs;
    slot.connect.shared_secret = member.secret.view();
    slot.connect.tls = member.client_tls_context ? &*member.client_tls_context : nullptr;
}

}  // namespace

DatabaseId derive_database_id(std::span<const HostedMemberSpec> members, std::string_view cluster_id) {
    static constexpr std::string_view kLabel = "qvbase cluster db v1";
    static_assert(kLabel.size() == 20);
    std::vector<uint32_t> voters;
    for (const HostedMemberSpec& m : members)
        if (is_voter(role_of(m))) voters.push_back(m.id);
    // Sorting makes the id independent of option order. After the label, voters 3 and 1 hash as
    // bytes 01 00 00 00 03 00 00 00.
    std::sort(voters.begin(), voters.end());
    Sha256 digest;
    digest.update({reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()});
    for (uint32_t id : voters) {
        const uint8_t le[4] = {uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
        digest.update(le);
    }
    digest.update({reinterpret_cast<const uint8_t*>(cluster_id.data()), cluster_id.size()});
    Digest full = digest.finish();
    DatabaseId id{};
    // Only the first id.size() bytes of the digest are kept.
    std::copy_n(full.begin(), id.size(), id.begin());
    return id;
}

Result<std::unique_ptr<HostedMember>> start_hosted_member(const HostedStartOptions& options,
                                                          std::span<const uint8_t> in_memory_secret) {
    // Wiped when the start ends, whatever its outcome; the record keeps copies.
    std::optional<SecretFile> file_secret;
    if (options.auth_file) {
        auto read = read_secret_file(*options.auth_file);
        // An unreadable auth file maps to InvalidSecretProvider, which the open reports as Misuse.
        if (!read) return fail(Error::InvalidSecretProvider);
        file_secret = std::move(*read);
    }
    std::span<const uint8_t> secret = file_secret ? file_secret->secret() : in_memory_secret;
    HostedStartOptions o = options;
    // A zero timeout means the 10,000 ms default.
    if (o.startup_timeout_ms == 0) o.startup_timeout_ms = kDefaultStartupTimeoutMs;
    QV_TRY(check_member_list(o));

    // The record lives on the heap so its address stays fixed for the node thread and the slot's
    // views.
    std::unique_ptr<HostedMember> member(new (std::nothrow) HostedMember);
    if (!member) return fail(Error::OutOfMemory);
    QV_TRY(build_members(*member, o, !secret.empty()));
    write_settings(*member, o, secret);
    if (o.tls) {
        QV_ASSIGN_OR_RETURN(TlsContext context, tls_client_context(*o.tls));
        member->client_tls_context.emplace(std::move(context));
    }
    set_up_client_slot(*member);

    HostedMember* m = member.get();
    // The thread holds a raw pointer to the record, so every path that drops the record must join
    // the thread first.
    auto thread = platform::Thread::spawn([m] { node_runtime_main(m->config); });
    if (!thread) return fail(thread.error());
    member->node_thread = std::move(*thread);
    if (Status started = wait_for_member_start(*member, o.startup_timeout_ms); !started) {
        // A failed probe stops and joins the thread before the record is freed, so no thread is
        // left behind.
        stop_hosted_member(*member);
        return fail(started.error());
    }
    return member;
}

}  // namespace qv
