/*
 * Polls a newly started member until it proves it is up, or until its thread ends or the deadline
 * passes. Each round checks the deadline, then whether the node thread has finished, then runs one
 * probe: a bare TCP connect for a gateway, or a status request for a node whose answer
 * status_answer_names_member must match against the member's settings. Between probes it sleeps
 * about 25 ms, never past the deadline. Both probes run against the same absolute deadline, so a
 * single slow probe cannot stretch the wait.
 */
#include "client/hosted/startup_probe.h"

#include <algorithm>

#include "client/remote/answer_reading.h"
#include "engine/store/database_id.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace qv {
namespace {

constexpr uint64_t kProbePauseMs = 25;
constexpr std::string_view kStatusRequest = R"({"op":"status"})";

}  // namespace

bool status_answer_names_member(std::string_view answer, const NodeSettings& s) {
    std::optional<uint64_t> node_id;
    std::optional<DatabaseId> database_id;
    // Only "node_id" and "database_id" are kept; every other member is skipped, so an answer with
    // "ok": false can still match.
    Status read = read_answer_members(answer, [&](const std::string& name, JsonReader& reader) -> Status {
        if (name == "node_id") {
            QV_ASSIGN_OR_RETURN(node_id, read_json_u64(reader));
            return ok();
        }
        if (name == "database_id") {
            std::string text;
            QV_TRY(reader.read_string(text));
            // An unparseable id does not fail the read; it only leaves the id unmatched.
            database_id = parse_database_id_text(text);
            return ok();
        }
        return reader.skip_value();
    });
    // A failed read rejects the answer even if both members were already seen, and both ids must
    // be present and equal the settings' ones.
    return read && node_id == s.node_id && database_id.has_value() && database_id == s.database_id;
}

namespace {

// A gateway proves itself only by accepting a TCP connect; the socket is closed at once.
bool gateway_accepts(const HostedMember& member, uint64_t deadline_ns) {
    auto address = platform::ip_address(member.own_endpoint.host, member.own_endpoint.port);
    // An address that does not resolve fails this probe only, and the loop tries again until the
    // deadline.
    if (!address) return false;
    auto socket = platform::connect_socket(*address, deadline_ns);
    if (!socket) return false;
    platform::close_socket(*socket);
    // A connect that completes at or after the deadline counts as a failure.
    return platform::monotonic_ns() < deadline_ns;
}

bool node_answers(const HostedMember& member, uint64_t deadline_ns) {
    ConnectOptions options;
    options.connect_timeout_ms = kMemberDialTimeoutMs;
    options.shared_secret = member.secret.view();
    // The probe dials as a client would, with the member's own secret and client TLS context, or
    // no TLS when there is none.
    options.tls = member.client_tls_context ? &*member.client_tls_context : nullptr;
    auto connection = connect_endpoint(member.own_endpoint, options, nullptr, deadline_ns);
    if (!connection) return false;
    // The exchange runs under its own watchdog for the same deadline.
    auto answer = exchange_request(**connection, kStatusRequest, deadline_ns);
    // The connection is closed before the answer is judged, so it is released on every path.
    connection_close(std::move(*connection));
    return answer && platform::monotonic_ns() < deadline_ns && status_answer_names_member(*answer, member.config.settings);
}

}  // namespace

// room_ms is how many whole milliseconds fit before UINT64_MAX. For example, with start =
// UINT64_MAX - 5,000,000, room_ms is 5: a timeout of 5 or more saturates to UINT64_MAX, and a
// timeout of 4 gives start + 4,000,000.
Status wait_for_member_start(HostedMember& member, uint64_t timeout_ms) {
    // The time limit is taken without a range check: a huge one saturates.
    const uint64_t start = platform::monotonic_ns();
    const uint64_t room_ms = (UINT64_MAX - start) / 1'000'000;
    const uint64_t deadline_ns = timeout_ms >= room_ms ? UINT64_MAX : start + timeout_ms * 1'000'000;
    const bool gateway = member.config.outcome.gateway_mode;
    while (true) {
        const uint64_t now = platform::monotonic_ns();
        // The deadline is tested before node_done, so when both hold the caller sees
        // ServerStartupTimeout.
        if (now >= deadline_ns) return fail(Error::ServerStartupTimeout);
        // A node thread that has already ended fails the wait at once instead of probing until the
        // deadline.
        if (node_done(member.config.outcome)) return fail(Error::ServerStartupFailed);
        if (gateway ? gateway_accepts(member, deadline_ns) : node_answers(member, deadline_ns)) return ok();
        // The sleep is rounded up to whole milliseconds, so 1.5 ms left gives sleep_ms(2) rather
        // than a busy loop of zero-length sleeps.
        const uint64_t wake = std::min(platform::monotonic_ns() + kProbePauseMs * 1'000'000, deadline_ns);
        const uint64_t after = platform::monotonic_ns();
        if (wake > after) platform::sleep_ms((wake - after + 999'999) / 1'000'000);
    }
}

}  // namespace qv
