/*
 * Implements the read fence. read_fence registers a FenceWaiter that lives on its own stack, sends
 * a probe with ballot, id and slot over every peer link, then sleeps until the waiter is done, the
 * node goes down, or the client wait budget runs out. Other members answer probes with whether
 * their promised ballot equals the probe's. Replies find the waiter by id and either count a
 * matching voter once or flag a leadership change. complete_client_waiters runs after each change,
 * and the waiter must be removed before read_fence returns.
 */
#include "node/client_hooks/read_fence.h"

#include <algorithm>

#include "node/runtime/client_waits.h"
#include "node/runtime/node_runtime.h"
#include "node/client_hooks/read_fence_format.h"
#include "transport/frame_format.h"

namespace qv {

namespace {

PeerLink* link_to(NodeRuntime& node, uint32_t peer_id) {
    for (auto& link : node.links)
        if (link->peer_id == peer_id) return link.get();
    return nullptr;
}

FenceWaiter* find_waiter(NodeRuntime& node, uint64_t fence_id) {
    for (FenceWaiter* waiter : node.client_waits.fence_waiters)
        if (waiter->fence_id == fence_id) return waiter;
    return nullptr;
}

// Counts one voter of the current configuration once per fence.
void acknowledge(FenceWaiter& waiter, const PaxosCore& core, uint32_t sender) {
    // Senders that are not voters of the current configuration are ignored.
    if (paxos_voter_index(core, sender) < 0) return;
    const auto begin = waiter.acknowledged_by.begin();
    const auto end = begin + waiter.acknowledged_count;
    if (std::find(begin, end, sender) != end) return;
    // The count never exceeds the capacity of acknowledged_by.
    if (waiter.acknowledged_count >= waiter.acknowledged_by.size()) return;
    waiter.acknowledged_by[waiter.acknowledged_count++] = sender;
    waiter.acknowledgements++;
}

}  // namespace

Status read_fence(NodeRuntime& node, std::unique_lock<NodeMutex>& lock) {
    if (node_down(node)) return fail(Error::Unavailable);
    const PaxosCore& core = *node.engine->core;
    FenceWaiter waiter;
    waiter.fence_id = node.client_waits.next_fence_id++;
    waiter.ballot = core.ballot;
    // Example: decided slot 7 and catch-up mark 10 give fence slot 9; with no catch-up mark the
    // decided slot is used.
    waiter.fence_slot = std::max(core.decided_slot, core.catch_up_mark > 0 ? core.catch_up_mark - 1 : 0);
    waiter.quorum = core.accept_quorum;
    // The leader counts itself as the first acknowledger without sending itself a probe.
    waiter.acknowledged_by[0] = node.settings.node_id;
    waiter.acknowledged_count = 1;
    // The list holds a pointer to this local, so every return path below removes it first.
    node.client_waits.fence_waiters.push_back(&waiter);

    const std::vector<uint8_t> probe = encode_read_fence_probe({waiter.ballot, waiter.fence_id, waiter.fence_slot});
    for (auto& link : node.links) {
        auto frame = encode_frame(FrameKind::read_fence_probe, {probe});
        if (!frame) {
            // The waiter is removed before returning so the list keeps no pointer into this frame.
            remove_fence_waiter(node, &waiter);
            return fail(Error::OutOfMemory);
        }
        link_send(*link, std::move(*frame));
    }
    // A fence that is already satisfied, such as one needing only the leader itself, can complete
    // before the first wait.
    complete_client_waiters(node);

    const uint64_t t0 = node.tick;
    Status result;
    for (;;) {
        if (waiter.done) {
            // A finished fence still fails if the node went down or a higher ballot was seen;
            // otherwise result keeps its default value.
            if (node_down(node))
                result = fail(Error::Unavailable);
            else if (waiter.leadership_changed)
                result = fail(Error::ReadFenceLeadershipChanged);
            break;
        }
        if (node_down(node)) {
            result = fail(Error::Unavailable);
            break;
        }
        if (client_wait_elapsed_ms(node, t0) > kClientWaitBudgetMs) {
            result = fail(Error::ReadFenceTimeout);
            break;
        }
        // The wait releases the node mutex; every wakeup loops back and rechecks done, node state
        // and the budget.
        waiter.cond.wait(lock);
    }
    remove_fence_waiter(node, &waiter);
    return result;
}

void handle_read_fence_probe(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload) {
    std::optional<ReadFenceProbe> probe = decode_read_fence_probe(payload);
    if (!probe) return;
    std::lock_guard lock(node.mutex);
    PeerLink* link = link_to(node, sender);
    // Only a sender with a link gets a reply, and only while an engine exists.
    if (link == nullptr || !node.engine) return;
    const Ballot promised = node.engine->core->promised;
    // The promised ballot is sent even without a match, so the leader can tell a higher ballot
    // from a lagging one.
    const std::vector<uint8_t> reply = encode_read_fence_reply({probe->fence_id, promised == probe->ballot, promised});
    auto frame = encode_frame(FrameKind::read_fence_reply, {reply});
    if (frame) link_send(*link, std::move(*frame));
}

void handle_read_fence_reply(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload) {
    std::optional<ReadFenceReply> reply = decode_read_fence_reply(payload);
    if (!reply) return;
    std::lock_guard lock(node.mutex);
    FenceWaiter* waiter = find_waiter(node, reply->fence_id);
    // A reply for a fence that has already finished and been removed is dropped.
    if (waiter == nullptr) return;
    if (reply->match && reply->promised == waiter->ballot) {
        acknowledge(*waiter, *node.engine->core, sender);
    } else if (reply->promised > waiter->ballot) {
        // Only a higher ballot proves another leader; a member that has not
        // yet seen this leader's ballot proves nothing either way.
        waiter->leadership_changed = true;
    }
    complete_client_waiters(node);
}

}  // namespace qv
