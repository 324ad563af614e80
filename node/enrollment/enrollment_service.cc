/*
 * Serves one enrollment connection on an issuing node. serve_enrollment binds the connection with
 * an anonymous identity, then enroll reads exactly one enroll_request frame and parses it. Under
 * the node mutex it admits the requester and copies what signing needs into an EnrollmentIssuer.
 * Signing, which consumes the token on disk, runs with the mutex released, and the mutex is taken
 * again only to put the configuration and registry digest into the reply. Any error along the way
 * becomes the one-byte refusal.
 */
#include "node/enrollment/enrollment_service.h"

#include <mutex>

#include "engine/store/registry_format.h"
#include "node/enrollment/enrollment_frame_format.h"
#include "node/enrollment/enrollment_signing.h"
#include "node/runtime/inbound_auth.h"
#include "node/runtime/node_runtime.h"
#include "platform/clock.h"

namespace qv {

namespace {

// Node mutex held: the requester may enroll here (a configured, non-revoked
// peer naming this database), and what signing needs.
std::optional<EnrollmentIssuer> admit_requester(NodeRuntime& node, const EnrollRequest& request,
                                                const Hello& hello) {
    // The request and the Hello must name the same node and database, and that database must be
    // this engine's; signing checks this again without the mutex.
    const Engine& engine = *node.engine;
    if (request.node_id != hello.node_id || request.database_id != hello.database_id ||
        engine.database_id != request.database_id)
        return std::nullopt;
    if (!is_configured_peer(node, request.node_id) || node.revoked(request.node_id)) return std::nullopt;
    EnrollmentIssuer issuer;
    // Only copies and a pointer leave the lock, so signing can run after the mutex is released.
    issuer.fs = &engine.data_dir.fs();
    issuer.data_dir = engine.data_dir.root();
    issuer.node_id = node.settings.node_id;
    issuer.database_id = engine.database_id;
    issuer.ca_certificate_path = node.settings.tls_ca_path;
    issuer.ca_key_path = node.settings.enrollment_ca_key_path;
    return issuer;
}

// Node mutex held: the decided registry's configuration and digest, else the
// engine's configuration and a zero digest.
void fill_configuration(const NodeRuntime& node, EnrollReply& reply) {
    const Engine& engine = *node.engine;
    // A decided registry takes precedence over the engine's own configuration id.
    if (engine.registry) {
        reply.configuration_id = engine.registry->configuration_id;
        reply.registry_digest = compute_registry_digest(*engine.registry);
    } else {
        reply.configuration_id = engine.configuration_id;
        reply.registry_digest = Digest{};
    }
}

Result<EnrollReply> enroll(NodeRuntime& node, Connection& connection, const Hello& hello) {
    QV_ASSIGN_OR_RETURN(FrameHeader header, read_frame_header(connection.reader()));
    // The length is checked before the payload is read, so a frame over 16,440 bytes is refused
    // without being read.
    if (header.kind != FrameKind::enroll_request || header.payload_length > kMaxEnrollRequestBytes)
        return fail(Error::InvalidFrame);
    QV_ASSIGN_OR_RETURN(std::vector<uint8_t> payload, read_frame_payload(connection.reader(), header.payload_length));
    touch_connection(node, connection.socket());
    QV_ASSIGN_OR_RETURN(EnrollRequest request, parse_enroll_request(payload));

    std::optional<EnrollmentIssuer> issuer;
    {
        std::lock_guard lock(node.mutex);
        issuer = admit_requester(node, request, hello);
    }
    if (!issuer) return fail(Error::NotMember);
    QV_ASSIGN_OR_RETURN(std::string certificate,
                        sign_enrollment_request(*issuer, request, hello.node_id, hello.database_id,
                                                platform::wall_ms() / 1000));
    EnrollReply reply;
    reply.node_id = request.node_id;
    reply.database_id = request.database_id;
    reply.certificate_pem = std::move(certificate);
    {
        std::lock_guard lock(node.mutex);
        // Read after signing, so the reply carries the configuration as it stands once the
        // certificate is ready, not as it stood at admission.
        fill_configuration(node, reply);
    }
    return reply;
}

}  // namespace

bool is_configured_peer(const NodeRuntime& node, uint32_t node_id) {
    // With no transport members, only the node itself counts as configured.
    if (node.transport.members.empty()) return node_id == node.settings.node_id;
    for (const TransportMember& m : node.transport.members)
        if (m.node_id == node_id) return m.role != NodeRole::Gateway;
    return false;
}

void serve_enrollment(NodeRuntime& node, Connection& connection, const ReceivedHello& hello) {
    // Without a CA key path configured, the connection gets no reply at all.
    if (node.settings.enrollment_ca_key_path.empty()) return;
    if (!bind_connection_peer(node, connection.socket(), ConnectionIdentity{0, false})) return;
    auto reply = enroll(node, connection, hello.hello);
    if (reply) {
        if (auto payload = encode_enroll_reply(*reply)) {
            // A failed write or flush here is not followed by a refusal; only an encoding failure
            // falls through to it.
            if (write_frame(connection.writer(), FrameKind::enroll_reply, *payload)) (void)connection.writer().flush();
            return;
        }
    }
    (void)send_enrollment_refusal(connection.writer());
}

}  // namespace qv
