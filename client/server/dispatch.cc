/*
 * Routes one request text to its handler. It parses the text, answers status before anything else,
 * refuses other ops except stop while the node shuts down, then switches on the op. Handlers write
 * their answer into writer, and a refusal is itself a written answer, so a returned failure means
 * an append or handler error.
 */
#include "client/server/dispatch.h"

#include "client/server/admin_access.h"
#include "client/server/answers.h"
#include "client/server/client_request.h"
#include "client/server/enrollment_token_op.h"
#include "client/server/other_ops.h"
#include "client/server/read_path.h"
#include "client/server/replace_voter_op.h"
#include "client/server/status_answer.h"
#include "client/server/write_ops.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/node_stop.h"

namespace qv {

Status dispatch_client_request(NodeRuntime& node, std::string_view text, const ClientIdentity& identity,
                               AnswerWriter& writer) {
    Result<ClientRequest> parsed = parse_client_request(text);
    // A parse failure of any kind, out of memory included, gets the same bad-request answer.
    if (!parsed) return write_error_answer(writer, ClientErrorCode::BadRequest, "malformed request");
    const ClientRequest& request = *parsed;
    const ClientOp op = request.client_op();
    // Status is answered before the shutdown check, so a node that is stopping still reports its
    // status.
    if (op == ClientOp::Status) return write_status_answer(node, writer);
    // Stop passes during shutdown, so a repeated stop still reaches its admin check and gets an
    // answer.
    if (node.shutting_down.load() && op != ClientOp::Stop)
        return write_error_answer(writer, ClientErrorCode::Unavailable, "node shutting down");
    switch (op) {
        case ClientOp::Members: return write_members_answer(node, writer);
        case ClientOp::Leader: return write_leader_answer(node, writer);
        case ClientOp::Exec: return handle_exec(node, request, writer);
        case ClientOp::Query: return handle_query(node, request, writer);
        case ClientOp::Search: return handle_search(node, request, writer);
        case ClientOp::Session: return handle_session(node, writer);
        case ClientOp::Wait: return handle_wait(node, request, writer);
        case ClientOp::Anchor: return handle_anchor(node, writer);
        case ClientOp::EnableSearchFeature: return handle_enable_search_feature(node, writer);
        case ClientOp::Integrity: return handle_integrity(node, writer);
        case ClientOp::Hash: return handle_hash(node, writer);
        case ClientOp::ExpireSessions: {
            // The admin check has already written any refusal, so returning ok sends it as the
            // answer instead of ending the connection.
            QV_ASSIGN_OR_RETURN(bool allowed, check_admin_over_tls(node, identity, writer));
            return allowed ? handle_expire_sessions(node, request, writer) : ok();
        }
        // These two ops pass the identity on to their handlers instead of being checked in this
        // switch.
        case ClientOp::IssueEnrollmentToken: return handle_issue_enrollment_token(node, request, identity, writer);
        case ClientOp::ReplaceVoter: return handle_replace_voter(node, request, identity, writer);
        case ClientOp::Membership: return handle_membership(node, writer);
        case ClientOp::Failpoint: return handle_failpoint(node, request, writer);
        case ClientOp::TestVoteDelay: return handle_test_vote_delay(node, request, writer);
        case ClientOp::Stop: {
            QV_ASSIGN_OR_RETURN(bool allowed, check_admin_over_tls(node, identity, writer));
            if (!allowed) return ok();
            // Shutdown begins before the ok answer is appended.
            begin_node_shutdown(node, true);
            return writer.append("{\"ok\":true}");
        }
        // Unknown and any op with no case here, Backup included, answer "unknown op".
        default: return write_error_answer(writer, ClientErrorCode::BadRequest, "unknown op");
    }
}

}  // namespace qv
