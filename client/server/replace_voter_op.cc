#include "client/server/replace_voter_op.h"

#include <mutex>
#include <optional>

#include "client/server/admin_access.h"
#include "client/server/answers.h"
#include "client/server/node_answers.h"
#include "engine/store/pending_operation.h"
#include "node/membership/voter_replacement.h"
#include "node/membership/voter_replacement_registry.h"
#include "node/runtime/client_waits.h"
#include "node/runtime/node_runtime.h"

namespace qv {

namespace {

// What the locked part decided; the answer is written after the unlock.
struct ReplaceOutcome {
    enum class Kind : uint8_t { complete, proposed, not_leader, refused, unavailable } kind = Kind::refused;
    uint64_t configuration_id = 0;
    Error error = Error::None;
    std::optional<LeaderAddress> leader;
};

ReplaceOutcome refused(Error error) {
    ReplaceOutcome o;
    o.error = error;
    return o;
}

ReplaceOutcome answered(ReplaceOutcome::Kind kind, uint64_t configuration_id) {
    ReplaceOutcome o;
    o.kind = kind;
    o.configuration_id = configuration_id;
    return o;
}

std::optional<std::string_view> missing_member(const ClientRequest& r) {
    if (!r.operation) return "operation is required";
    if (!r.expected_config) return "expected_config is required";
    if (!r.old_node) return "old_node is required";
    if (!r.new_node) return "new_node is required";
    if (!r.endpoint) return "endpoint is required";
    return std::nullopt;
}

// Node mutex held: the answer the registry, the leadership or the pending
// record gives; none when the replacement is to be submitted.
std::optional<ReplaceOutcome> answer_before_submission(NodeRuntime& node, const ReplacementArgs& args) {
    Engine& engine = *node.engine;
    if (!engine.registry) return refused(Error::NoDecidedRegistry);
    const uint64_t next = engine.registry->configuration_id + 1;
    auto lookup = find_replacement_in_history(*engine.registry, args);
    if (!lookup) return refused(lookup.error());
    if (lookup->found) return answered(ReplaceOutcome::Kind::complete, lookup->resulting_configuration_id);
    if (!paxos_is_leader(*engine.core)) {
        ReplaceOutcome o = answered(ReplaceOutcome::Kind::not_leader, 0);
        o.leader = not_leader_target_locked(node);
        return o;
    }

    auto pending = read_pending_operation(engine.data_dir.fs(), engine.data_dir.root());
    if (!pending) return refused(pending.error());
    if (*pending) {
        const PendingOperation& p = **pending;
        if (!same_replacement_args(p.args, args))
            return refused(p.args.operation_id == args.operation_id ? Error::OperationConflict
                                                                     : Error::OperationPending);
        if (p.phase == PendingPhase::Proposed && !pending_proposal_lost(engine, p))
            return answered(ReplaceOutcome::Kind::proposed, next);
    }
    return std::nullopt;
}

// A submission refused while any write was in flight would, under writers
// that never pause, get in only in a gap between two of them. It takes its
// turn at the write gate instead, in arrival order between the writes: the
// write ahead of it hands the gate on once its slot is applied. The wait
// runs without the node mutex and ends with the budget of a client write's
// wait for the gate, counted from the request's start. What it may have
// made stale (the leadership, the registry, the pending record) is looked
// at again once the gate is the request's, which holds it under the mutex
// only for that and the submission.
ReplaceOutcome decide(NodeRuntime& node, std::unique_lock<NodeMutex>& lock, const ReplacementArgs& args) {
    const uint64_t t0 = node.tick;
    for (;;) {
        if (std::optional<ReplaceOutcome> answer = answer_before_submission(node, args)) return *answer;
        if (Status gate = acquire_write_gate(node, lock, t0); !gate) {
            // A leader lost meanwhile is found so above. A budget spent
            // behind writes leaves what the request met before it waited:
            // a write in progress.
            if (gate.error() == Error::LeadershipChanged) continue;
            if (gate.error() == Error::OpTimeoutQueued) return refused(Error::WriteInFlight);
            return answered(ReplaceOutcome::Kind::unavailable, 0);
        }
        std::optional<ReplaceOutcome> answer = answer_before_submission(node, args);
        if (!answer) {
            const uint64_t next = node.engine->registry->configuration_id + 1;
            const Status submitted = submit_replacement(*node.engine, args);
            answer = submitted ? answered(ReplaceOutcome::Kind::proposed, next) : refused(submitted.error());
        }
        release_write_gate(node);
        return *answer;
    }
}

}  // namespace

ReplaceErrorInfo replace_error_info(Error error) {
    switch (error) {
        case Error::InvalidEndpoint:
            return {"invalid_endpoint", "The replacement endpoint is empty, malformed, or too long."};
        case Error::StorageFailed:
            return {"storage_failed", "Durable storage failed, so this node cannot replace a voter."};
        case Error::LeaderNotReady:
        case Error::LeaderCatchingUp:
            return {"replacement_busy", "The leader is still applying slots it inherited; retry."};
        case Error::RoleCannotWrite:
            return {"role_cannot_write", "This node role cannot coordinate a voter replacement."};
        case Error::WriteInFlight:
        case Error::TransactionOpen: return {"replacement_busy", "A database write is still in progress."};
        case Error::VoterCatchingUp:
            return {"replacement_busy", "A voter that stays is still catching up with the leader; retry."};
        case Error::StaleConfiguration:
            return {"stale_configuration", "The expected configuration is no longer active."};
        case Error::UnknownVoter: return {"unknown_voter", "The node being replaced is not a current data voter."};
        case Error::NodeIdNotFresh:
            return {"node_id_not_fresh", "The replacement node ID has already been allocated."};
        case Error::NodeIdExhausted: return {"node_id_exhausted", "The node ID allocation fence cannot advance."};
        case Error::EndpointInUse:
            return {"endpoint_in_use", "Another current node already uses the replacement endpoint."};
        case Error::TooFewVoters:
            return {"too_few_voters", "Replacing a voter would leave an unsupported voter set."};
        case Error::OperationConflict:
            return {"operation_conflict", "This operation ID is bound to different replacement arguments."};
        case Error::OperationHistoryExpired:
            return {"operation_history_expired", "This operation ID is older than the retained result history."};
        case Error::OperationIdExhausted:
            return {"operation_id_exhausted", "The replacement operation ID space cannot advance."};
        case Error::ConfigurationIdExhausted:
            return {"configuration_id_exhausted", "The configuration ID space cannot advance."};
        case Error::CorruptPendingOperation:
            return {"corrupt_pending_operation", "The durable pending replacement record is unreadable."};
        case Error::OperationPending: return {"operation_pending", "Another voter replacement is still pending."};
        case Error::NoDecidedRegistry:
            return {"no_registry", "This node does not have decided registry membership."};
        default: return {"replace_rejected", {}};
    }
}

Status write_replace_complete_answer(AnswerWriter& writer, uint64_t operation_id, uint64_t configuration_id) {
    QV_TRY(writer.append("{\"ok\":true,\"operation\":"));
    QV_TRY(writer.append_u64(operation_id));
    QV_TRY(writer.append(",\"phase\":\"complete\",\"configuration_id\":"));
    QV_TRY(writer.append_u64(configuration_id));
    return writer.append("}");
}

Status write_replace_proposed_answer(AnswerWriter& writer, uint64_t operation_id, uint64_t next_configuration_id) {
    QV_TRY(writer.append("{\"ok\":true,\"operation\":"));
    QV_TRY(writer.append_u64(operation_id));
    QV_TRY(writer.append(",\"phase\":\"proposed\",\"next_configuration_id\":"));
    QV_TRY(writer.append_u64(next_configuration_id));
    return writer.append("}");
}

Status handle_replace_voter(NodeRuntime& node, const ClientRequest& request, const ClientIdentity& identity,
                            AnswerWriter& writer) {
    QV_ASSIGN_OR_RETURN(bool allowed, check_admin_access(node, identity, writer));
    if (!allowed) return ok();
    if (auto missing = missing_member(request))
        return write_error_answer(writer, ClientErrorCode::BadRequest, *missing);
    ReplacementArgs args;
    args.operation_id = *request.operation;
    args.expected_configuration_id = *request.expected_config;
    args.old_node_id = *request.old_node;
    args.new_node_id = *request.new_node;
    args.endpoint = *request.endpoint;

    ReplaceOutcome outcome;
    {
        std::unique_lock lock(node.mutex);
        outcome = decide(node, lock, args);
    }
    switch (outcome.kind) {
        case ReplaceOutcome::Kind::complete:
            return write_replace_complete_answer(writer, args.operation_id, outcome.configuration_id);
        case ReplaceOutcome::Kind::proposed:
            return write_replace_proposed_answer(writer, args.operation_id, outcome.configuration_id);
        case ReplaceOutcome::Kind::not_leader: return write_not_leader_answer(writer, outcome.leader);
        case ReplaceOutcome::Kind::unavailable: return write_node_error(node, Error::Unavailable, {}, writer);
        case ReplaceOutcome::Kind::refused: break;
    }
    const ReplaceErrorInfo info = replace_error_info(outcome.error);
    return write_error_answer(writer, info.code,
                              info.message.empty() ? error_name(outcome.error) : info.message);
}

}  // namespace qv
