/*
 * Checks a C cluster open's options in a fixed order, returning Misuse at the first check that
 * fails, before anything is allocated or started. Only then does it allocate the handle, copy the
 * options into HostedStartOptions and start the hosted member. cluster_status_from_error sorts a
 * start failure into Misuse or Failure. *out receives the handle only on success, and ownership
 * passes to the caller, whom qavelbase_cluster_close frees.
 */
#include <new>

#include "client/hosted/cluster_handle.h"

namespace qv {
namespace {

constexpr uint64_t kMaxSecretBytes = 4096;
// Roles 0 to 4 are accepted. The unsigned cast also refuses negative roles: -1 becomes 4294967295.
constexpr uint32_t kMaxRoleValue = 4;

// The rule is one secret source or none. An auth file excludes an in-memory secret. A null secret
// needs length 0, and a non-null secret needs 1 to 4096 bytes, so a non-null pointer with length 0
// is refused.
bool secret_source_valid(const CClusterOptions& o) {
    if (o.auth_file != nullptr) return o.secret == nullptr && o.secret_len == 0;
    if (o.secret == nullptr) return o.secret_len == 0;
    return o.secret_len >= 1 && o.secret_len <= kMaxSecretBytes;
}

// The TLS paths come all three together or not at all.
bool tls_paths_valid(const CClusterOptions& o) {
    if (o.tls_cert != nullptr) return o.tls_key != nullptr && o.tls_ca != nullptr;
    return o.tls_key == nullptr && o.tls_ca == nullptr;
}

// The caller's strings are copied into the start options. A null cluster id leaves the id empty,
// meaning none.
HostedStartOptions start_options(const CClusterOptions& o) {
    HostedStartOptions s;
    s.directory = o.directory;
    s.node_id = o.node_id;
    for (uint64_t i = 0; i < o.member_count; i++)
        s.members.push_back(HostedMemberSpec{o.members[i].id, o.members[i].address, o.members[i].role});
    if (o.cluster_id != nullptr) s.cluster_id = o.cluster_id;
    if (o.auth_file != nullptr) s.auth_file = std::string(o.auth_file);
    if (o.tls_cert != nullptr) s.tls = TlsFiles{o.tls_cert, o.tls_key, o.tls_ca};
    s.startup_timeout_ms = o.startup_timeout_ms;
    s.insecure_test_tcp = o.insecure_test_tcp != 0;
    s.allow_psk = o.allow_psk != 0;
    return s;
}

}  // namespace

// Option and member-list errors map to 2 (Misuse); every other start error, such as a timeout or
// an I/O failure, maps to 4 (Failure).
StatusCode cluster_status_from_error(Error error) {
    switch (error) {
        case Error::InvalidEndpoint:
        case Error::DevPskWithUnixSocket:
        case Error::DevPskNeedsSecret:
        case Error::DevPskWithTls:
        case Error::DevPskNeedsLoopback:
        case Error::NotMember:
        case Error::InvalidNodeId:
        case Error::DuplicateNodeId:
        case Error::InvalidSecretProvider:
        case Error::InvalidMemberCount:
        case Error::DuplicateEndpoint:
        case Error::InvalidVoterCount:
        case Error::CampaignerRequired:
        case Error::UnixSocketNeedsSingleMember:
        case Error::UnixSocketGateway:
        case Error::DevPskWithInsecureTcp: return StatusCode::Misuse;
        default: return StatusCode::Failure;
    }
}

StatusCode cluster_open_checked(const CClusterOptions& o, ClusterHandle** out) {
    // The size check catches a caller built against a different options layout. This return comes
    // before *out is nulled, so it leaves *out untouched.
    if (o.size != sizeof(CClusterOptions) || out == nullptr) return StatusCode::Misuse;
    *out = nullptr;
    // member_count must be between 1 and 36.
    if (o.directory == nullptr || o.member_count == 0 || o.member_count > kMaxClusterMembers)
        return StatusCode::Misuse;
    if (!secret_source_valid(o)) return StatusCode::Misuse;
    if (o.members == nullptr) return StatusCode::Misuse;
    for (uint64_t i = 0; i < o.member_count; i++)
        if (o.members[i].address == nullptr || static_cast<uint32_t>(o.members[i].role) > kMaxRoleValue)
            return StatusCode::Misuse;
    if (!tls_paths_valid(o)) return StatusCode::Misuse;

    // A failed allocation is a Failure, not a Misuse.
    std::unique_ptr<ClusterHandle> handle(new (std::nothrow) ClusterHandle);
    if (!handle) return StatusCode::Failure;
    handle->fs = &platform::posix_fs();
    // A null secret gives an empty span, which the start treats as having no secret.
    std::span<const uint8_t> secret;
    if (o.secret != nullptr) secret = {o.secret, o.secret_len};
    auto member = start_hosted_member(start_options(o), secret);
    // On failure the unique_ptr frees the unfinished handle, and *out stays null.
    if (!member) return cluster_status_from_error(member.error());
    handle->member = std::move(*member);
    *out = handle.release();
    return StatusCode::Ok;
}

}  // namespace qv
