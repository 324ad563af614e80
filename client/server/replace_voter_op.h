// The op "replace-voter": an administrator replaces one data-voter by a new
// node. The leader checks the request against the decided registry and its
// pending record, then starts the membership change (node/voter_replacement).
// Repeating a request is safe: the same operation answers "complete" from
// the registry's history or "proposed" from the pending record.
#pragma once

#include <cstdint>
#include <string_view>

#include "client/server/answer_writer.h"
#include "client/server/client_request.h"
#include "node/config/client_identity.h"
#include "util/result.h"

namespace qv {

struct NodeRuntime;

struct ReplaceErrorInfo {
    std::string_view code;
    std::string_view message;  // empty: the error's name is the message
};

// The "error" code and "message" of a refused replacement.
ReplaceErrorInfo replace_error_info(Error error);

Status write_replace_complete_answer(AnswerWriter& writer, uint64_t operation_id, uint64_t configuration_id);
Status write_replace_proposed_answer(AnswerWriter& writer, uint64_t operation_id, uint64_t next_configuration_id);

// Takes the node mutex for the whole handling and writes the answer after
// releasing it. The submission waits for its turn at the write gate, behind
// the client writes that came first, without the mutex.
Status handle_replace_voter(NodeRuntime& node, const ClientRequest& request, const ClientIdentity& identity,
                            AnswerWriter& writer);

}  // namespace qv
