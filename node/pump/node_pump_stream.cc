// The leader's side of the learner stream: decided slots in order, each
// write's payload ahead of its slot, and periodic commit notices.
#include <algorithm>

#include "engine/consensus/value_format.h"
#include "node/links/outbox.h"
#include "node/pump/node_pump_steps.h"
#include "node/runtime/node_runtime.h"
#include "transport/frame_format.h"
#include "util/le.h"

namespace qv {

namespace {

inline constexpr uint64_t kCommitNoticeTicks = 20;

bool is_learner_link(const PeerLink& link) {
    return link.peer_role == NodeRole::Standby || link.peer_role == NodeRole::ReadReplica;
}

const WindowSlot* decided_at(const PaxosCore& core, uint64_t slot) {
    const WindowSlot& w = core.window[slot % kWindowSlots];
    return w.slot == slot && w.decided ? &w : nullptr;
}

// The lowest slot above `after` that the window holds as decided, or 0.
uint64_t lowest_decided_above(const PaxosCore& core, uint64_t after) {
    uint64_t lowest = 0;
    for (const WindowSlot& w : core.window)
        if (w.slot > after && w.decided && (lowest == 0 || w.slot < lowest)) lowest = w.slot;
    return lowest;
}

enum class Streamed : uint8_t { sent, stop };

// One slot to one link. Refusals stop the stream for now; only an oversized
// frame or a failed allocation is an error.
Result<Streamed> stream_one(NodeRuntime& node, PeerLink& link, uint64_t slot, const PaxosValue& value) {
    Engine& engine = *node.engine;
    const bool write = value.is_command(CommandKind::write);
    const Digest hash = write ? value.command.write.payload_digest : Digest{};
    // Queued by name (or found on its way, sent early with the write): the
    // link's writer loads it, not this step under the node mutex.
    if (write) {
        QV_ASSIGN_OR_RETURN(bool ahead, send_payload_ahead(link, value.command.write));
        if (!ahead) return Streamed::stop;
    }
    std::vector<uint8_t> body;
    body.reserve(16 + kMaxValueBytes);
    ByteWriter w(body);
    w.u64(engine.configuration_id);
    w.u64(slot);
    encode_paxos_value(value, w);
    QV_ASSIGN_OR_RETURN(LinkFrame frame, encode_frame(FrameKind::slot_stream, {body}));
    const bool queued = write ? link_send_after_payload(link, hash, std::move(frame)) : link_send(link, std::move(frame));
    return queued ? Streamed::sent : Streamed::stop;
}

}  // namespace

Status stream_slots_to_learners(NodeRuntime& node) {
    Engine& engine = *node.engine;
    const PaxosCore& core = *engine.core;
    if (!paxos_is_leader(core)) return ok();
    const uint64_t applied = engine.applied.applied_slot;
    for (const auto& shared : node.links) {
        PeerLink& link = *shared;
        if (!is_learner_link(link)) continue;
        while (link.learner_cursor < applied) {
            const uint64_t next = link.learner_cursor + 1;
            const WindowSlot* w = decided_at(core, next);
            if (w == nullptr) {
                // The window no longer holds the next slot (a new leader, a
                // membership change, a trimmed journal): skip to what it
                // does hold; the learner fills the gap by learn or transfer.
                const uint64_t lowest = lowest_decided_above(core, next);
                if (lowest == 0 || lowest > applied) break;
                link.learner_cursor = lowest - 1;
                continue;
            }
            QV_ASSIGN_OR_RETURN(Streamed streamed, stream_one(node, link, next, w->decided_value));
            if (streamed == Streamed::stop) break;
            link.learner_cursor = next;
        }
    }
    return ok();
}

Status send_commit_notices(NodeRuntime& node) {
    Engine& engine = *node.engine;
    if (!paxos_is_leader(*engine.core)) return ok();
    if (node.tick % kCommitNoticeTicks != 0) return ok();
    if (node.commit_notice_sent && node.commit_notice_tick == node.tick) return ok();
    node.commit_notice_tick = node.tick;
    node.commit_notice_sent = true;
    std::array<uint8_t, 16> body{};
    put_u64(body.data(), engine.configuration_id);
    put_u64(body.data() + 8, engine.core->decided_slot);
    for (const auto& link : node.links) {
        if (!is_learner_link(*link)) continue;
        QV_ASSIGN_OR_RETURN(LinkFrame frame, encode_frame(FrameKind::commit_notice, {body}));
        link_send(*link, std::move(frame));
    }
    return ok();
}

}  // namespace qv
