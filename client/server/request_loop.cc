/*
 * Serves one client connection until shutdown, a read failure or a non-request frame. Each request
 * frame is either streamed as a backup or dispatched into a fresh AnswerWriter, and the result
 * goes back as one client_response frame.
 */
#include "client/server/request_loop.h"

#include "client/server/answers.h"
#include "client/server/backup_stream.h"
#include "client/server/client_request.h"
#include "client/server/dispatch.h"
#include "node/runtime/inbound_auth.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/node_stop.h"

namespace qv {

namespace {

// Sends one answer; false ends the loop.
bool send_answer(Connection& connection, std::string_view answer) {
    // An answer over the frame limit is never truncated: the connection ends instead.
    const size_t limit = connection.authenticated() ? kMaxAuthPayload : kMaxFramePayload;
    if (answer.size() > limit) return false;
    Status sent = write_connection_frame(connection, FrameKind::client_response,
                                         {reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
    return sent && connection.writer().flush();
}

}  // namespace

void serve_client_connection(NodeRuntime& node, Connection& connection, const ClientIdentity& identity) {
    while (!node.shutting_down.load()) {
        Result<ReceivedFrame> frame = read_peer_frame(node, connection);
        if (!frame || frame->kind != FrameKind::client_request) return;
        const std::string_view text(reinterpret_cast<const char*>(frame->payload.data()), frame->payload.size());
        // Backup writes its own frames on the connection, so no AnswerWriter is used.
        if (request_op_is(text, "backup")) {
            if (!serve_backup(node, connection)) return;
            continue;
        }
        AnswerWriter writer;
        if (Status answered = dispatch_client_request(node, text, identity, writer); !answered) {
            // Drops any partial answer the dispatch had written, so only the internal error is
            // sent.
            writer.clear();
            if (!write_internal_answer(writer, answered.error())) return;
        }
        if (!send_answer(connection, writer.text())) return;
        // Checked after sending, so a request that began shutdown still gets its answer before the
        // loop returns.
        if (node.shutting_down.load()) {
            if (request_op_is(text, "stop")) mark_stop_answer_sent(node);
            return;
        }
    }
}

}  // namespace qv
