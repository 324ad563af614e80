// The running node: its settings, the engine it drives, its TLS contexts,
// connections, peer links and transport configuration, and the node mutex.
//
// Locking: `mutex` (the node mutex) guards every field below and the engine,
// except `shutting_down`, which the accept loop and the ticker read without
// it. A thread holding the node mutex may take a link mutex, never the
// reverse (node/runtime/lock_order.h). Accepted-connection threads are detached and
// counted by `active_inbound`; the ticker and the link threads are joined.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/consensus/paxos_message.h"
#include "engine/engine.h"
#include "engine/maintenance/reclamation.h"
#include "node/runtime/client_waits.h"
#include "node/runtime/inbound_connection.h"
#include "node/runtime/lock_order.h"
#include "node/config/node_config.h"
#include "node/runtime/parked_messages.h"
#include "node/runtime/peer_link.h"
#include "node/runtime/transfer_state.h"
#include "node/config/transport_config.h"
#include "node/runtime/trim_anchors.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "transport/tls_context.h"

namespace qv {

// An outgoing `accepted` message held back by the delay knob.
struct DelayedAcceptedMessage {
    PaxosMessage message;
    uint64_t release_tick = 0;
};

// How far the journal was read for an old configuration's stop sign
// without meeting it: no commit of a slot past `after_slot` in a segment
// before the one that begins at `segment_first_slot` is that stop sign.
// Segments are only added at the journal's end and taken from its front,
// so what was read stays read (node/replication/stop_sign_learn.h).
struct StopSignSearch {
    uint64_t after_slot = 0;
    uint64_t segment_first_slot = 0;
};

struct NodeRuntime {
    explicit NodeRuntime(NodeConfig& config)
        : config(config), settings(config.settings), vote_delay_ms(config.settings.accepted_delay_ms) {}
    NodeRuntime(const NodeRuntime&) = delete;
    NodeRuntime& operator=(const NodeRuntime&) = delete;

    // The host's record: only its outcome is written, through node_fail and
    // the exit path. `settings` is the copy taken at start.
    NodeConfig& config;
    const NodeSettings settings;

    std::unique_ptr<Engine> engine;
    std::optional<TlsContext> client_tls;
    std::optional<TlsContext> server_tls;
    std::vector<uint32_t> revoked_ids;

    platform::Socket listener;
    platform::SocketAddress listen_address;
    std::vector<InboundConnection> inbound;
    uint64_t active_inbound = 0;
    uint64_t inbound_admissions = 0;

    // Shared with the writer threads, which use a link without the node
    // mutex: a rebuild that replaces the list cannot free a link in use.
    std::vector<std::shared_ptr<PeerLink>> links;
    ParkedMessages parked;
    TransportConfig transport;
    uint64_t transport_config_id = 0;

    // Every transport configuration built, kept until release.
    std::vector<TransportConfig> transport_history;

    uint64_t tick = 0;
    // The longest time from one tick to the next, in nanoseconds; read
    // without the node mutex.
    std::atomic<uint64_t> longest_tick_gap_ns{0};
    // The pump and the ticker.
    uint64_t commit_notice_tick = 0;
    bool commit_notice_sent = false;
    uint64_t catch_up_cursor = 0;
    uint64_t last_reported_checkpoint = 0;
    uint64_t trim_report_tick = 0;  // when the own trim anchor last went out
    TrimAnchorCache trim_reports;
    uint64_t pump_applied = 0;
    uint64_t stall_decided = 0;
    uint32_t stall_rounds = 0;
    std::optional<uint32_t> pending_leader;
    std::optional<uint32_t> logged_leader;
    uint8_t leader_stable_ticks = 0;
    // The node left the membership: it no longer checkpoints, reports or trims.
    bool retired = false;
    // A membership change this node cannot complete yet: the failure last
    // logged, in the configuration it was logged in (said once, not at every
    // pump), and when its voters were last asked for the stop sign.
    Error completion_failure = Error::None;
    uint64_t completion_failure_configuration = 0;
    uint64_t stop_sign_ask_tick = 0;
    // The newest configuration a peer's hello named: above the engine's, this
    // node missed how its own configuration ended.
    uint64_t newer_configuration_heard = 0;
    // The outstanding state-transfer request (node/links/catch_up.h).
    uint32_t catch_up_peer = 0;
    bool catch_up_pending = false;
    uint64_t catch_up_tick = 0;
    // What leaders told this node through their frames (peer sessions): the
    // highest commit slot announced, the leader heard from and when.
    uint64_t leader_commit = 0;
    // A joiner's decided slot when it last moved, and the ticks since: a
    // joiner still learning decided slots is in touch with the cluster,
    // however late its leader's heartbeats come behind the catch-up.
    uint64_t join_decided_seen = 0;
    uint32_t join_quiet_ticks = 0;
    std::optional<uint32_t> frame_leader;
    std::optional<uint64_t> leader_contact_tick;
    std::vector<DelayedAcceptedMessage> delayed_messages;
    bool releasing_delayed = false;
    // Frames of identified peers handed to the peer session.
    uint64_t peer_frames_received = 0;
    // A large frame part way in: the sessions note the sender and count its
    // pieces without the node mutex; each tick hands a count that moved to
    // the consensus core (`paxos_frame_arriving`).
    std::atomic<uint32_t> frame_arriving_from{0};
    std::atomic<uint64_t> frame_arriving_pieces{0};
    uint64_t frame_arriving_seen = 0;

    // Client requests waiting inside the node (node/runtime/client_waits.h).
    ClientWaits client_waits;
    // The accepted-message delay; the test op "test-vote-delay" changes it.
    uint64_t vote_delay_ms = 0;

    // State transfer and the registry exchange (node/runtime/transfer_state.h).
    InstallationState install_state = InstallationState::none;
    Error install_error = Error::None;
    std::optional<InstallDue> install_due;
    ReplacementActivated replacement_activated;
    // The slots of the stop signs this node met, by the configuration each
    // one starts: an old configuration's learn is answered without reading
    // the journal on to its stop sign again (node/replication/stop_sign_learn.h).
    std::map<uint64_t, uint64_t> stop_sign_slots;
    // By the old configuration a learn was framed in.
    std::map<uint64_t, StopSignSearch> stop_sign_searches;
    // The voter of its own configuration a member behind asks next when a
    // frame of a newer one comes from a member that did not vote in it.
    size_t stop_sign_voter_cursor = 0;
    // The receiver's one history probe. `probe_lock` guards these two and is
    // taken without the node mutex, so confirmations reach a waiting
    // receiver that holds neither.
    std::mutex probe_lock;
    std::condition_variable probe_cond;
    HistoryProbe* active_probe = nullptr;
    uint64_t probe_id_counter = 0;
    // The one transfer this node serves at a time, on a worker of its own so
    // that the requester's session goes on reading its votes
    // (node/transfer/transfer_sender.h): the member served (0: none) and the
    // worker, which the stop joins. Both the node mutex's.
    uint32_t transfer_serving = 0;
    platform::Thread transfer_worker;
    // What ends the transfer served before its own bounds, the node
    // mutex's: the member asked again from another session than
    // `transfer_session`, or it applied through `transfer_requester_applied`
    // by learning (node/transfer/transfer_sender.cc).
    uint64_t transfer_session = 0;
    bool transfer_asked_again = false;
    uint64_t transfer_requester_applied = 0;

    // The image worker (node/pump/image_worker.h): one job at a time that
    // folds, syncs or writes current.db without the node mutex, so that a
    // large image neither stops the ticker nor the sessions. `image_job` is
    // the job it runs next, called with the node mutex held through the
    // lock; the stop wakes the worker through `image_cond` and joins it.
    // All three the node mutex's.
    std::function<void(std::unique_lock<NodeMutex>&)> image_job;
    std::condition_variable_any image_cond;
    platform::Thread image_worker;

    // The reclamation worker (node/pump/reclamation_worker.h): carries out
    // each reclamation pass the pump plans, without the node mutex.
    // `reclamation_plan` is the pass it takes next; `reclamation_running`
    // holds from the plan to its finish, so one pass runs at a time. The
    // stop wakes it through `reclamation_cond` and joins it. All four the
    // node mutex's.
    std::optional<ReclamationPlan> reclamation_plan;
    bool reclamation_running = false;
    std::condition_variable_any reclamation_cond;
    platform::Thread reclamation_worker;

    NodeMutex mutex;
    std::condition_variable_any drain_cond;
    // The "stop" answer of a client went out: 0 unset, 1 awaited, 2 set.
    uint8_t stop_answer_sent = 0;
    std::condition_variable_any stop_answer_cond;

    Error first_error = Error::None;
    bool stop_after_failure = false;
    bool failed = false;
    std::atomic<bool> shutting_down{false};
    bool sweeping = false;
    bool stopped_by_client = false;

    platform::Thread ticker;

    // The tick clock: ticks since start times the tick length, in ms.
    uint64_t tick_clock() const { return tick * settings.tick_ms; }
    bool revoked(uint32_t node_id) const;
};

// Failed or stopping: a waiting request answers instead of waiting on.
inline bool node_down(const NodeRuntime& node) { return node.failed || node.shutting_down.load(); }

// The node pump (node/pump/node_pump.h): every subsystem runs it after a
// consensus step. Node mutex held. Fatal errors go to node_fail and end the
// pump.
void node_pump(NodeRuntime& node);

}  // namespace qv
