/*
 * Steps one peer message or one streamed decided slot through the consensus core, then runs
 * engine_pump on what it produced; a message the core rejects for its content comes back as a
 * refused step, any other dispatch error as a failure.
 */
#include "node/replication/peer_session_steps.h"

#include "engine/engine.h"
#include "engine/engine_pump.h"

namespace qv {

// The errors that blame the message, not this node.
bool is_message_refusal(Error error) {
    switch (error) {
        case Error::WrongRecipient:
        case Error::NotMember:
        case Error::LearnerMessageForbidden:
        case Error::InvalidSlot:
        case Error::InvalidPromise:
            return true;
        default:
            return false;
    }
}

Result<MessageStep> apply_and_persist_message(Engine& engine, const PaxosMessage& message) {
    // A vote journaled ahead of the commit that begins the configuration
    // would be taken for the ended configuration's at the next open, and lost.
    if ((message.kind == MessageKind::prepare || message.kind == MessageKind::accept) && votes_held(engine))
        return MessageStep{};
    Status dispatched = paxos_dispatch_message(*engine.core, message, *engine.output);
    if (!dispatched) {
        if (is_message_refusal(dispatched.error()))
            return MessageStep{MessageOutcome::refused, dispatched.error()};
        return fail(dispatched.error());
    }
    QV_TRY(engine_pump(engine));
    return MessageStep{};
}

Status handle_voter_message(Engine& engine, uint32_t sender, uint64_t slot, const PaxosValue& value) {
    PaxosCore& core = *engine.core;
    if (core.voter) return fail(Error::NotLearner);
    if (paxos_voter_index(core, sender) < 0) return fail(Error::NotMember);
    PaxosOutput& out = *engine.output;
    // Cleared first, so the pump sees only this commit's output.
    out.reset();
    core.leader = sender;
    core.leader_known = true;
    QV_TRY(paxos_commit_slot(core, slot, value, out));
    paxos_check_invariants(core);
    paxos_update_seal(core, out);
    return engine_pump(engine);
}

}  // namespace qv
