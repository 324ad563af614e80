#include "node/replication/peer_session_consensus.h"

#include <algorithm>
#include <mutex>

#include "node/links/catch_up.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/node_stop.h"
#include "node/runtime/parked_messages.h"
#include "node/replication/payload_exchange.h"
#include "node/replication/payload_writer.h"
#include "node/replication/peer_session_format.h"
#include "node/replication/peer_session_steps.h"
#include "node/replication/stop_sign_learn.h"

namespace qv {

namespace {

bool is_write(const PaxosValue& value) { return value.is_command(CommandKind::write); }

void park_and_ask(NodeRuntime& node, uint32_t sender, const Digest& hash, const PaxosMessage& message) {
    park_message_for_payload(node.parked, node.engine->configuration_id, hash, message, sender);
    ask_for_payload(node, sender, hash);
}

// Hashing a large payload must not hold the node mutex, so its content is
// checked before the mutex is taken, and under it only that the file is
// still in place (payload files are never rewritten in place).
bool verified_outside_mutex(NodeRuntime& node, const Digest& hash) {
    return node.engine->payloads.verify_file(hash).has_value();
}

bool still_held(Engine& engine, const Digest& hash) { return engine.payloads.present(hash).has_value(); }

const TransportMember* transport_member(const NodeRuntime& node, uint32_t id) {
    auto it = std::find_if(node.transport.members.begin(), node.transport.members.end(),
                           [&](const TransportMember& m) { return m.node_id == id; });
    return it == node.transport.members.end() ? nullptr : &*it;
}

// Node mutex held: a frame of another configuration than the engine's,
// which is dropped. An older one may be a learn of how that configuration
// ended, answered only to a member that voted in it; a newer one has this
// node ask the voters of its own configuration for its end, and the sender
// for the state when it is a member of this node's configuration (a claim
// of a newer one cannot be checked here: an outsider's would point
// catch-up at a node that serves none).
void across_configurations(NodeRuntime& node, uint32_t sender, uint64_t configuration_id,
                           const PaxosMessage& message, PeerSession* session) {
    std::deque<Digest>* answered =
        session != nullptr && session->left_configuration ? &session->answered_payloads : nullptr;
    learn_across_configurations(node, sender, configuration_id, message, answered);
    if (configuration_id > node.engine->configuration_id) request_catch_up(node, sender);
}

void heard_from_leader(NodeRuntime& node, uint32_t sender) {
    node.frame_leader = sender;
    node.leader_contact_tick = node.tick;
}

}  // namespace

FrameOutcome handle_consensus_frame(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload,
                                    PeerSession* session) {
    auto frame = decode_consensus_frame(payload);
    if (!frame) return FrameOutcome::end;
    const PaxosMessage& message = frame->message;
    if (message.from != sender || message.to != node.settings.node_id) return FrameOutcome::end;
    const PayloadRef ref = message_payload_ref(message);
    const bool payload_intact = ref && verified_outside_mutex(node, *ref);
    const PayloadWriter* writer = session != nullptr ? session->payload_writer.get() : nullptr;

    std::lock_guard lock(node.mutex);
    HoldStep site("consensus frame");
    if (node.failed) return FrameOutcome::ignored;
    Engine& engine = *node.engine;
    if (frame->configuration_id != engine.configuration_id) {
        across_configurations(node, sender, frame->configuration_id, message, session);
        return FrameOutcome::ignored;
    }
    // The links are not yet rebuilt for this configuration, or this node has
    // no state to speak with yet.
    if (engine.configuration_id != node.transport_config_id || waits_to_join_later(engine))
        return FrameOutcome::ignored;
    // Its sender a member, a message may be parked, stepped and believed;
    // from anyone else (a voter the change removed, say) nothing it carries
    // counts.
    if (transport_member(node, sender) == nullptr) return FrameOutcome::end;

    // The core must never see a write whose payload this node cannot apply.
    if (ref && !(payload_intact && still_held(engine, *ref))) {
        // On its way to the disk: the writer feeds it once it is durable.
        if (writer != nullptr && writer->storing(*ref)) {
            park_message_for_payload(node.parked, engine.configuration_id, *ref, message, sender);
        } else {
            park_and_ask(node, sender, *ref, message);
        }
        return FrameOutcome::handled;
    }
    auto step = apply_and_persist_message(engine, message);
    if (!step) {
        node_fail(node, step.error());
        return FrameOutcome::handled;
    }
    if (step->outcome == MessageOutcome::refused) return FrameOutcome::end;
    // What the core took from a voter of its own: the leader's commit slot,
    // and, a transfer served to the sender, what it showed it decided (as
    // its leader reads it, not a learn of a range that may start at a slot
    // it lacks): once that passes what the transfer would bring, the
    // transfer ends (node/transfer/transfer_sender.h).
    if (message.kind == MessageKind::heartbeat) node.leader_commit = std::max(node.leader_commit, message.decided_slot);
    if (sender == node.transfer_serving)
        if (std::optional<uint64_t> decided = paxos_shown_decided(message))
            node.transfer_requester_applied = std::max(node.transfer_requester_applied, *decided);
    // A voter's freshness rests on its current leader's heartbeats, and only
    // on those it would take accepts with: not on a leader it refuses.
    if (paxos_heartbeat_from_followed_leader(*engine.core, message)) node.leader_contact_tick = node.tick;
    HoldStep pump("pump");
    node_pump(node);
    return FrameOutcome::handled;
}

FrameOutcome handle_slot_stream(NodeRuntime& node, uint32_t sender, FrameKind kind,
                                std::span<const uint8_t> payload) {
    SlotStreamFrame slot;
    CommitNotice notice;
    if (kind == FrameKind::slot_stream) {
        auto decoded = decode_slot_stream(payload);
        if (!decoded) return FrameOutcome::end;
        slot = *decoded;
        notice.configuration_id = slot.configuration_id;
    } else {
        auto decoded = decode_commit_notice(payload);
        if (!decoded) return FrameOutcome::end;
        notice = *decoded;
    }
    const bool write = kind == FrameKind::slot_stream && is_write(slot.value);
    const bool payload_intact = write && verified_outside_mutex(node, slot.value.command.write.payload_digest);

    std::lock_guard lock(node.mutex);
    HoldStep site("slot stream");
    Engine& engine = *node.engine;
    // Voters never take this stream.
    if (node.failed || engine.capabilities.votes) return FrameOutcome::end;
    const TransportMember* member = transport_member(node, sender);
    if (member == nullptr || !role_capabilities(member->role).votes) return FrameOutcome::end;
    if (notice.configuration_id != engine.configuration_id) {
        if (notice.configuration_id > engine.configuration_id) request_catch_up(node, sender);
        return FrameOutcome::ignored;
    }

    if (kind == FrameKind::commit_notice) {
        node.leader_commit = std::max(node.leader_commit, notice.commit_slot);
        heard_from_leader(node, sender);
        return FrameOutcome::handled;
    }
    if (write && !(payload_intact && still_held(engine, slot.value.command.write.payload_digest)))
        return FrameOutcome::end;
    if (Status taken = handle_voter_message(engine, sender, slot.slot, slot.value); !taken) {
        // A refusal is the sender's; anything else (a disk error, a broken
        // rule) is this node's, and must stop it rather than leave output
        // unconfirmed behind a session that merely ended.
        if (taken.error() != Error::NotLearner && taken.error() != Error::NotMember) node_fail(node, taken.error());
        return FrameOutcome::end;
    }
    heard_from_leader(node, sender);
    node_pump(node);
    return FrameOutcome::handled;
}

}  // namespace qv
