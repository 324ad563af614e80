#include "node/pump/ticker.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "engine/engine_pump.h"
#include "engine/store/data_dir.h"
#include "engine/store/durable_file.h"
#include "node/links/catch_up.h"
#include "node/runtime/client_waits.h"
#include "node/runtime/node_log.h"
#include "node/pump/image_worker.h"
#include "node/pump/reclamation_worker.h"
#include "node/pump/node_pump.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/node_stop.h"
#include "node/replication/peer_session_steps.h"
#include "node/links/revocation.h"
#include "node/transfer/transfer_receiver.h"
#include "node/membership/transport_rebuild.h"
#include "platform/clock.h"
#include "transport/frame_format.h"
#include "util/le.h"

namespace qv {

void sweep_connection_deadlines(NodeRuntime& node) {
    const uint64_t now = node.tick_clock();
    for (const InboundConnection& record : node.inbound) {
        const bool handshake_over = record.handshake_deadline != 0 && record.handshake_deadline <= now;
        const bool idle = record.handshake_deadline == 0 && record.idle_deadline != 0 && record.idle_deadline <= now;
        if (handshake_over || idle) platform::shutdown_socket(record.stream);
    }
}

std::optional<uint32_t> next_probe_voter(NodeRuntime& node) {
    const VoterSet& voters = node.engine->core->voters;
    if (voters.count < 2) return std::nullopt;
    for (uint64_t step = 0; step < voters.count; step++) {
        const uint64_t index = (node.catch_up_cursor + step) % voters.count;
        const uint32_t id = voters.ids[index];
        if (id == node.engine->node_id) continue;
        node.catch_up_cursor = (index + 1) % voters.count;
        return id;
    }
    return std::nullopt;
}

std::optional<uint32_t> observed_leader(const NodeRuntime& node) {
    const PaxosCore& core = *node.engine->core;
    const uint32_t self = node.engine->node_id;
    if (paxos_is_leader(core)) return self;
    // A candidate knows itself as leader from its own prepare: that is no
    // leadership until the promise quorum is won.
    if (core.leader_known && core.leader != self) return core.leader;
    // A follower's core forgets its leader when it is set up afresh (a state
    // install, a fetched registry) and knows it again from the next
    // heartbeat: it gives the leader up only after an election timeout
    // without one, and so does this log.
    const bool still_following = core.voter && core.role == PaxosRole::follower && !paxos_retired_by_stop_sign(core) &&
                                 core.election_ticks < kElectionTimeoutTicks;
    if (!node.frame_leader && still_following && node.logged_leader && *node.logged_leader != self)
        return node.logged_leader;
    return node.frame_leader;
}

void observe_leader(NodeRuntime& node) {
    const std::optional<uint32_t> seen = observed_leader(node);
    if (seen != node.pending_leader) {
        node.pending_leader = seen;
        node.leader_stable_ticks = 1;
        return;
    }
    if (node.leader_stable_ticks < kLeaderStableTicks) node.leader_stable_ticks++;
    if (node.leader_stable_ticks < kLeaderStableTicks || seen == node.logged_leader) return;
    node.logged_leader = seen;
    const std::string self = std::to_string(node.engine->node_id);
    if (!seen)
        node_log(platform::LogLevel::warning, {"node ", self, ": leader lost; waiting for voter quorum"});
    else if (*seen == node.engine->node_id)
        node_log(platform::LogLevel::info, {"node ", self, ": became leader; writes are ready"});
    else
        node_log(platform::LogLevel::info,
                 {"node ", self, ": leader is node ", std::to_string(*seen), "; follower is ready"});
}

void complete_join(NodeRuntime& node) {
    Engine& engine = *node.engine;
    if (!engine.joining) return;
    PaxosCore& core = *engine.core;
    // The descriptor drives the fetch of the configuration and of an image;
    // once the member holds a durable state of its own it needs neither.
    if (engine.join && engine.applied.durable_state_slot != 0) engine.join.reset();
    // A member that joined by taking the log from far behind (an image it
    // could not get yet) would campaign while it still replays, and back
    // from a restart it knows nothing of its leader: it stays a joiner,
    // voting but not campaigning, until it has applied what its leader last
    // said was decided, or leads (a member alone elects itself).
    const bool heard_leader = node.leader_commit != 0 || paxos_is_leader(core);
    const bool caught_up = !engine.join && engine.applied.applied_slot != 0 && heard_leader &&
                           engine.applied.applied_slot >= node.leader_commit;
    if (!caught_up) {
        // With no leader left a joiner may be needed for any quorum (beside
        // a witness, which never campaigns): after long without a word from
        // any leader it campaigns. Its election learns every value a quorum
        // accepted before it proposes, so nothing chosen is lost; campaigning
        // early can only disturb a live leader, and one it has not heard for
        // that long is gone or cut off from it. Heard again, it stops. It
        // needs a state of its own past the stop sign that began its
        // configuration: an election from below that stop sign would reach
        // into slots the ended configuration decided, where this one's
        // voters hold nothing to outrank its proposals.
        if (core.decided_slot > node.join_decided_seen) {
            node.join_decided_seen = core.decided_slot;
            node.join_quiet_ticks = 0;
        } else if (node.join_quiet_ticks < kJoinerPatienceTicks) {
            node.join_quiet_ticks++;
        }
        // Its leader's heartbeats wait behind the catch-up on their link, or
        // are dropped while its queue is full: decided slots still coming in
        // show a live leader as well.
        const bool silent =
            core.election_ticks >= kJoinerPatienceTicks && node.join_quiet_ticks >= kJoinerPatienceTicks;
        const bool leaderless = core.role != PaxosRole::follower || silent;
        // (A member waiting for a later configuration has none.)
        const bool stands_in_configuration =
            engine.applied.durable_state_slot != 0 && applied_configuration_start(engine);
        paxos_set_campaign(core, engine.capabilities.campaigns && leaderless && stands_in_configuration);
        return;
    }
    // JOIN goes only now, durably, before the member acts as an ordinary
    // voter: a restart before this point finds it and is a joiner again,
    // and one after is not, whatever configuration follows.
    if (!delete_file_durably(engine.data_dir.fs(), engine.data_dir.root(), data_dir_name::kJoin)) return;
    engine.joining = false;
    paxos_set_campaign(core, engine.capabilities.campaigns);
}

std::optional<StallProbe> stall_probe_target(NodeRuntime& node) {
    const Engine& engine = *node.engine;
    const PaxosCore& core = *engine.core;
    if (paxos_is_leader(core)) {
        // Every slot below the catch-up mark was inherited at the election;
        // the leader serves no write until the last of them is applied.
        if (engine.applied.applied_slot + 1 >= core.catch_up_mark) return std::nullopt;
        const std::optional<uint32_t> voter = next_probe_voter(node);
        if (!voter) return std::nullopt;
        return StallProbe{*voter, core.catch_up_mark - 1};
    }
    if (!core.leader_known || core.leader == engine.node_id || core.decided_slot >= node.leader_commit)
        return std::nullopt;
    return StallProbe{core.leader, node.leader_commit};
}

void note_frame_progress(NodeRuntime& node) {
    PaxosCore& core = *node.engine->core;
    const uint64_t arriving = node.frame_arriving_pieces.load();
    if (arriving != node.frame_arriving_seen) {
        node.frame_arriving_seen = arriving;
        paxos_frame_arriving(core, node.frame_arriving_from.load());
    }
    for (const std::shared_ptr<PeerLink>& link : node.links) {
        const uint64_t sent = link->frame_pieces_sent.load();
        if (sent == link->frame_pieces_seen) continue;
        link->frame_pieces_seen = sent;
        paxos_frame_departing(core, link->peer_id);
    }
}

namespace {

constexpr uint64_t kRevocationReloadTicks = 40;
constexpr uint64_t kProbeTicks = 20;
constexpr uint64_t kJoinProbeOffset = 10;
constexpr uint32_t kStallRoundsBeforeTransfer = 9;

// Steps 10 and 11 of a tick: the consensus timers as one core step, then
// the seal and the engine pump.
Status run_consensus_timers(Engine& engine) {
    HoldStep step("consensus timers");
    QV_TRY(paxos_tick(*engine.core, *engine.output));
    paxos_update_seal(*engine.core, *engine.output);
    return engine_pump(engine);
}

void release_delayed_messages(NodeRuntime& node) {
    auto& delayed = node.delayed_messages;
    for (size_t i = 0; i < delayed.size();) {
        if (delayed[i].release_tick > node.tick) {
            i++;
            continue;
        }
        node.engine->outbox.push_back(delayed[i].message);
        delayed[i] = delayed.back();
        delayed.pop_back();
    }
    if (node.engine->outbox.empty()) return;
    node.releasing_delayed = true;
    HoldStep step("pump");
    node_pump(node);
    node.releasing_delayed = false;
}

void request_missing_configuration(NodeRuntime& node) {
    const Engine& engine = *node.engine;
    if (node.tick % kProbeTicks != 0 || !waits_to_join_later(engine)) return;
    std::array<uint8_t, 8> body{};
    put_u64(body.data(), engine.join->configuration_id);
    for (const auto& link : node.links) {
        std::lock_guard lock(link->mutex);
        if (!link->connected) continue;
        auto frame = encode_frame(FrameKind::registry_request, {body});
        if (!frame) return;
        link_enqueue_locked(*link, std::move(*frame));
    }
}

// Asks `target` for the slots through `through`, and for a state image
// after ten probes in a row without progress of the decided slot. A checked
// image waiting to install (for running reads, say) is progress: another
// would only come to replace it.
bool probe(NodeRuntime& node, uint32_t target, uint64_t through, bool count_stall) {
    Engine& engine = *node.engine;
    if (count_stall) {
        if (engine.core->decided_slot > node.stall_decided || node.install_due) {
            node.stall_decided = engine.core->decided_slot;
            node.stall_rounds = 0;
        } else if (++node.stall_rounds > kStallRoundsBeforeTransfer) {
            node.stall_rounds = 0;
            request_catch_up(node, target);
        }
    }
    if (Status asked = request_learn_from_voter(engine, target, through); !asked) {
        node_fail(node, asked.error());
        return false;
    }
    node_pump(node);
    return true;
}

bool run_join_probe(NodeRuntime& node) {
    Engine& engine = *node.engine;
    if (node.tick % kProbeTicks != kJoinProbeOffset || !engine.joining || !engine.join) return true;
    if (engine.configuration_id < engine.join->configuration_id) return true;
    auto target = next_probe_voter(node);
    if (!target) return true;
    if (Status asked = request_learn_from_voter(engine, *target, 0); !asked) {
        node_fail(node, asked.error());
        return false;
    }
    if (!node.install_due && !request_catch_up(node, *target)) {
        const uint64_t count = engine.core->voters.count;
        node.catch_up_cursor = (node.catch_up_cursor + count - 1) % count;
    }
    node_pump(node);
    return true;
}

bool run_stall_probe(NodeRuntime& node) {
    if (node.tick % kProbeTicks != 0) return true;
    const std::optional<StallProbe> target = stall_probe_target(node);
    return !target || probe(node, target->peer, target->through_slot, true);
}

// Steps 9 to 19 of a tick, under the node mutex; true when the transport
// must be rebuilt.
bool run_locked_steps(NodeRuntime& node) {
    if (!node.settings.revocation_path.empty() && node.tick % kRevocationReloadTicks == 0) {
        if (Status loaded = load_revocation_file(node); !loaded)
            node_log(platform::LogLevel::warning,
                     {"revocation reload retained prior state: ", error_name(loaded.error())});
        cut_revoked_peers(node);
    }
    // Frames on their way stand in for what waits behind them: before the
    // timers.
    note_frame_progress(node);
    if (Status timed = run_consensus_timers(*node.engine); !timed) {
        node_fail(node, timed.error());
        return false;
    }
    release_delayed_messages(node);
    {
        HoldStep step("pump");
        node_pump(node);
    }
    if (node.failed) return false;
    observe_leader(node);
    request_missing_configuration(node);
    complete_join(node);
    if (!run_join_probe(node) || !run_stall_probe(node)) return false;
    if (transport_rebuild_needed(node)) return true;
    mark_install_active(node);
    return false;
}

// One tick; false when the ticker ends. `last_tick_ns` is when the one
// before it began.
bool run_tick(NodeRuntime& node, uint64_t& last_tick_ns) {
    if (node.shutting_down.load()) return false;
    if (node.settings.stop_request != nullptr && node.settings.stop_request->load() == 1)
        begin_node_shutdown(node, false);
    bool rebuild = false;
    {
        std::lock_guard lock(node.mutex);
        HoldStep step("tick");
        if (node.shutting_down.load()) return false;
        if (node.stop_after_failure) {
            node.shutting_down.store(true);
            wake_all_waiters(node);
            return false;
        }
        node.tick++;
        const uint64_t now = platform::monotonic_ns();
        if (last_tick_ns != 0) note_longest(node.longest_tick_gap_ns, now - last_tick_ns);
        last_tick_ns = now;
        wake_all_waiters(node);
        sweep_connection_deadlines(node);
        if (node.failed) return true;
        rebuild = run_locked_steps(node);
    }
    if (rebuild) rebuild_transport(node);
    return true;
}

}  // namespace

void node_ticker_main(NodeRuntime& node) {
    {
        std::lock_guard lock(node.mutex);
        start_image_worker(node);
        start_reclamation_worker(node);
        // Every tick pumps: a backlog goes in a step a pump, never in one
        // long hold of the mutex.
        node.engine->apply_in_steps = true;
    }
    uint64_t last_tick_ns = 0;
    for (;;) {
        // A zero tick length would spin; the settings checks do not refuse it.
        platform::sleep_ms(std::max<uint64_t>(node.settings.tick_ms, 1));
        if (!run_tick(node, last_tick_ns)) break;
    }
    wake_own_listener(node);
}

}  // namespace qv
