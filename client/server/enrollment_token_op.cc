/*
 * Answers the "issue-enrollment-token" op. A node with no CA key path refuses at once; otherwise
 * the administrator gate, the node_id check and the default TTL come first. Under the node mutex,
 * take_order checks the target and TTL and copies the ids, filesystem and data directory into a
 * TokenOrder. The mutex is released before issue_enrollment_token runs, so the token file work
 * happens without it. write_token_answer then writes the issued token's fields as one JSON object.
 */
#include "client/server/enrollment_token_op.h"

#include <mutex>
#include <optional>

#include "client/server/admin_access.h"
#include "client/server/answers.h"
#include "engine/store/database_id.h"
#include "node/enrollment/enrollment_service.h"
#include "node/enrollment/enrollment_tokens.h"
#include "node/runtime/node_runtime.h"
#include "platform/clock.h"

namespace qv {

namespace {

// What issuing needs, gathered under the mutex so the mutex can be released first: the order
// itself, plus the filesystem and data directory root the token is written under.
struct TokenOrder {
    EnrollmentTokenOrder order;
    platform::Fs* fs = nullptr;
    platform::Dir data_dir;
};

// Node mutex held: none when the target may not be given a token.
std::optional<TokenOrder> take_order(NodeRuntime& node, uint32_t target, uint64_t ttl) {
    // The checks are: the target is a configured peer, it is not this node, it is not revoked, and
    // the TTL passes enrollment_ttl_allowed. Any failed check gives nullopt, and the caller
    // answers every such case with the same bad_request message.
    const uint32_t self = node.settings.node_id;
    if (!is_configured_peer(node, target) || target == self || node.revoked(target) ||
        !enrollment_ttl_allowed(ttl))
        return std::nullopt;
    TokenOrder t;
    t.order.target_node_id = target;
    t.order.issuer_node_id = self;
    t.order.database_id = node.engine->database_id;
    t.order.ttl_seconds = ttl;
    t.fs = &node.engine->data_dir.fs();
    t.data_dir = node.engine->data_dir.root();
    return t;
}

// The database id text and the token hex go between quotes through plain append, not
// append_string, so they are written as they are, with no escaping.
Status write_token_answer(AnswerWriter& writer, const IssuedEnrollmentToken& token) {
    QV_TRY(writer.append("{\"ok\":true,\"node_id\":"));
    QV_TRY(writer.append_u64(token.target_node_id));
    QV_TRY(writer.append(",\"issuer_node_id\":"));
    QV_TRY(writer.append_u64(token.issuer_node_id));
    QV_TRY(writer.append(",\"database_id\":\""));
    QV_TRY(writer.append(database_id_text(token.database_id)));
    QV_TRY(writer.append("\",\"expires_unix_seconds\":"));
    QV_TRY(writer.append_u64(token.expires_unix_seconds));
    QV_TRY(writer.append(",\"token\":\""));
    const auto hex = token.token_hex.view();
    QV_TRY(writer.append({reinterpret_cast<const char*>(hex.data()), hex.size()}));
    return writer.append("\"}");
}

}  // namespace

Status handle_issue_enrollment_token(NodeRuntime& node, const ClientRequest& request, const ClientIdentity& identity,
                                     AnswerWriter& writer) {
    // A node that cannot issue says so to anyone, before the administrator gate.
    if (node.settings.enrollment_ca_key_path.empty())
        return write_error_answer(writer, ClientErrorCode::EnrollmentDisabled, "this node is not an enrollment issuer");
    // check_admin_access is given the writer. When access is refused, the answer is left to it,
    // and this returns ok() without writing anything.
    QV_ASSIGN_OR_RETURN(bool allowed, check_admin_access(node, identity, writer));
    if (!allowed) return ok();
    if (!request.node_id) return write_error_answer(writer, ClientErrorCode::BadRequest, "node_id is required");
    // A missing ttl_seconds takes kDefaultEnrollmentTtlSeconds. A given value is checked only
    // inside take_order.
    const uint64_t ttl = request.ttl_seconds.value_or(kDefaultEnrollmentTtlSeconds);

    std::optional<TokenOrder> order;
    {
        std::lock_guard lock(node.mutex);
        order = take_order(node, *request.node_id, ttl);
    }
    if (!order)
        return write_error_answer(writer, ClientErrorCode::BadRequest,
                                  "target must be a non-revoked configured peer and TTL at most 24 hours");
    // The issue time is whole Unix seconds, with the milliseconds cut off: 12'999 ms becomes 12 s.
    auto issued = issue_enrollment_token(*order->fs, order->data_dir, order->order, platform::wall_ms() / 1000);
    // An issuing failure is answered as enrollment_unavailable with the error's name; it is not
    // returned as a failed Status.
    if (!issued) return write_error_answer(writer, ClientErrorCode::EnrollmentUnavailable, error_name(issued.error()));
    return write_token_answer(writer, *issued);
}

}  // namespace qv
