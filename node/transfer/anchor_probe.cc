/*
 * Runs one history probe at a time for the node. probe_history copies the engine's voters under
 * the node mutex, sets a majority quorum and registers the probe as the active one under
 * `probe_lock`, which then guards its confirmed list. It queues an anchor_query on each
 * unconfirmed voter's link and waits on `probe_cond` in 1 ms rounds, while handle_anchor_confirm
 * adds each distinct voter that echoes the probe's id, slot and digest and wakes the waiter.
 * handle_anchor_query answers other nodes' probes, echoing a query only when this node holds the
 * same digest at that slot.
 */
#include "node/transfer/anchor_probe.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "engine/transfer/transfer_anchors.h"
#include "node/runtime/node_runtime.h"
#include "node/transfer/transfer_frame_format.h"

namespace qv {

namespace {

bool holds(std::span<const uint32_t> ids, uint32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// The probe made active, or none when another one is.
bool activate(NodeRuntime& node, HistoryProbe& probe, uint32_t offer_sender) {
    std::lock_guard lock(node.probe_lock);
    if (node.active_probe != nullptr) return false;
    // Probe ids skip 0 when the counter wraps, because decode_anchor_query rejects a probe id of 0
    // and a probe with that id could never be confirmed.
    if (++node.probe_id_counter == 0) ++node.probe_id_counter;
    probe.probe_id = node.probe_id_counter;
    // A voting offer sender is counted before any query goes out, so with three voters (quorum 2)
    // one more confirmation is enough.
    if (holds(std::span(probe.voters.data(), probe.voter_count), offer_sender)) {
        probe.confirmed[probe.confirmed_count++] = offer_sender;
    }
    // The probe is published only after its first confirmation is recorded, under the same lock,
    // so handle_anchor_confirm never sees it half set up.
    node.active_probe = &probe;
    return true;
}

void deactivate(NodeRuntime& node) {
    std::lock_guard lock(node.probe_lock);
    node.active_probe = nullptr;
}

// Queues the query on the link of every voter that has not confirmed yet.
void ask_voters(NodeRuntime& node, const HistoryProbe& probe, const LinkFrame& query) {
    // The ids are gathered under `probe_lock` and sent under `node.mutex` afterwards, so the two
    // locks are never held together here.
    std::vector<uint32_t> asked;
    {
        std::lock_guard lock(node.probe_lock);
        for (uint8_t i = 0; i < probe.voter_count; i++)
            if (!holds(std::span(probe.confirmed.data(), probe.confirmed_count), probe.voters[i]))
                asked.push_back(probe.voters[i]);
    }
    std::lock_guard lock(node.mutex);
    for (uint32_t id : asked)
        if (auto link = find_peer_link(node, id)) (void)link_send(*link, query);
}

// A voter confirms on its own link to this node, and a frame for a link
// that is not connected is dropped: the peers of a member that just started
// dial it only once it listens, and a query answered before then would go
// unheard for the whole wait. The voters that have not confirmed are asked
// again now and then.
constexpr uint32_t kProbeAskAgainRounds = 100;

// With 2000 rounds and a re-ask every 100, unconfirmed voters are asked again at rounds 100, 200,
// … 2000, 20 times in all. A confirm's notify_all can end a round's wait early.
bool await_quorum(NodeRuntime& node, const HistoryProbe& probe, const LinkFrame& query) {
    for (uint32_t round = 1; round <= kProbeWaitRounds; round++) {
        {
            std::unique_lock lock(node.probe_lock);
            if (probe.confirmed_count >= probe.quorum) return true;
            if (node.shutting_down.load()) return false;
            node.probe_cond.wait_for(lock, std::chrono::milliseconds(1));
        }
        if (round % kProbeAskAgainRounds == 0) ask_voters(node, probe, query);
    }
    // One last look catches a confirmation that arrived during the final wait or re-ask.
    std::lock_guard lock(node.probe_lock);
    return probe.confirmed_count >= probe.quorum;
}

}  // namespace

FrameOutcome handle_anchor_query(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload) {
    auto query = decode_anchor_query(payload);
    if (!query) return FrameOutcome::ignored;
    std::shared_ptr<PeerLink> link;
    std::optional<Digest> held;
    {
        std::lock_guard lock(node.mutex);
        link = find_peer_link(node, sender);
        if (!link) return FrameOutcome::ignored;
        // A slot with no digest here and a differing digest both leave the query unanswered, and
        // the asker simply waits on.
        held = history_digest_at(*node.engine, query->slot);
    }
    if (!held || *held != query->digest) return FrameOutcome::ignored;
    // The confirm echoes the whole query, probe id included, so the asker can match it against its
    // active probe.
    if (auto frame = anchor_confirm_frame(*query)) (void)link_send(*link, std::move(*frame));
    return FrameOutcome::handled;
}

FrameOutcome handle_anchor_confirm(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload) {
    auto query = decode_anchor_query(payload);
    if (!query) return FrameOutcome::ignored;
    std::lock_guard lock(node.probe_lock);
    HistoryProbe* probe = node.active_probe;
    if (probe == nullptr || probe->probe_id != query->probe_id || probe->slot != query->slot ||
        probe->digest != query->digest) {
        return FrameOutcome::ignored;
    }
    std::span<const uint32_t> voters(probe->voters.data(), probe->voter_count);
    std::span<const uint32_t> confirmed(probe->confirmed.data(), probe->confirmed_count);
    // Non-voters and repeat confirmations are dropped, and the kMaxVoters bound keeps the write
    // inside `confirmed`.
    if (!holds(voters, sender) || holds(confirmed, sender) || probe->confirmed_count >= kMaxVoters) {
        return FrameOutcome::ignored;
    }
    probe->confirmed[probe->confirmed_count++] = sender;
    node.probe_cond.notify_all();
    return FrameOutcome::handled;
}

bool probe_history(NodeRuntime& node, uint32_t offer_sender, uint64_t slot, const Digest& digest) {
    // The probe lives on this stack frame. Every return after activate passes through deactivate
    // first, so no confirm ever writes into a dead frame.
    HistoryProbe probe;
    probe.slot = slot;
    probe.digest = digest;
    {
        std::lock_guard lock(node.mutex);
        const VoterSet& voters = node.engine->voters;
        for (uint32_t id : voters.members()) probe.voters[probe.voter_count++] = id;
    }
    if (probe.voter_count == 0) return false;
    // A strict majority: 1 voter needs 1, 4 need 3, 5 need 3.
    probe.quorum = uint8_t(probe.voter_count / 2 + 1);
    if (!activate(node, probe, offer_sender)) return false;
    auto query = anchor_query_frame({probe.probe_id, probe.slot, probe.digest});
    if (!query) {
        deactivate(node);
        return false;
    }
    ask_voters(node, probe, *query);
    const bool confirmed = await_quorum(node, probe, *query);
    deactivate(node);
    return confirmed;
}

}  // namespace qv
