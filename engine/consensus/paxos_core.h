// The Multi-Paxos state of one member for one configuration. The core does
// no I/O and reads no clock: every operation is one step that takes one input
// (a message, a proposal, a tick, a connect), changes the core and writes what
// the engine must do into a PaxosOutput (see paxos_output.h for the order in
// which the engine carries it out). A step that returns an error may have
// changed the core and filled the output; such an output must not be carried
// out, since the caller treats the error as fatal.
//
// The core is large (a 2048-slot window with two values per slot, plus the
// leader's proposals and collected values); allocate it once, on the heap.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "engine/consensus/paxos_message.h"
#include "engine/consensus/paxos_output.h"
#include "engine/consensus/paxos_value.h"
#include "util/result.h"

namespace qv {

inline constexpr uint64_t kWindowSlots = 2048;
inline constexpr size_t kMaxVoters = 9;
// Ticks of the node's ticker.
inline constexpr uint32_t kElectionTimeoutTicks = 10;
inline constexpr uint32_t kHeartbeatTicks = 3;
inline constexpr uint32_t kRetransmitTicks = 10;
// A follower holds its leader a lease this many ticks after hearing it:
// long enough to span the heartbeats of a working leader, short enough to
// end before followers that heard the same last heartbeat start campaigning,
// so a candidate is never refused by a follower about to time out itself.
inline constexpr uint32_t kLeaseTicks = kElectionTimeoutTicks - kHeartbeatTicks;
// Messages one retransmission sends to one voter at most.
inline constexpr uint32_t kRetransmitBatch = 64;
// Window positions a step may write before its invariant check walks the
// whole window instead of the positions it wrote.
inline constexpr uint16_t kTrackedPositions = 64;

// The small fields come first: the per-step scans of the window read only
// them and the accepted value's tag.
struct WindowSlot {
    uint64_t slot = 0;  // 0: empty position
    bool accepted = false;
    bool decided = false;
    Ballot accepted_ballot;
    PaxosValue accepted_value;
    PaxosValue decided_value;
};

// What the journal rebuilds at open and the core takes over at init: the
// window, the promised ballot and the trim marker.
struct AcceptorState {
    std::array<WindowSlot, kWindowSlots> window;
    Ballot promised;
    TrimMarker trim_marker;
};

struct VoterSet {
    std::array<uint32_t, kMaxVoters> ids{};
    uint16_t count = 0;

    std::span<const uint32_t> members() const { return {ids.data(), count}; }
};

enum class PaxosRole : uint8_t { follower = 0, candidate = 1, leader = 2 };

struct ProposalEntry {
    uint64_t slot = 0;
    bool present = false;
    uint16_t acceptors = 0;  // bit i: voter index i accepted
    PaxosValue value;
};

// What the promises report for one slot: the highest ballot any voter
// accepted a value under, and the value to propose: one a voter reported
// decided when any did, else the value of that highest ballot.
struct CollectedValue {
    PaxosValue value;
    Ballot ballot;
    bool present = false;
    uint64_t slot = 0;
    bool decided = false;
};

struct VoterPromiseState {
    TrimMarker trim_marker;
    uint64_t decided_slot = 0;
    uint64_t range_from = 0;
    uint64_t range_to = 0;
    uint32_t range_count = 0;
    uint32_t counted = 0;
    bool range_received = false;
    bool more = false;
    std::bitset<kWindowSlots> counted_positions;
};

struct PaxosCore {
    // Acceptor state.
    std::array<WindowSlot, kWindowSlots> window;
    Ballot promised;
    TrimMarker trim_marker;

    // Leader state.
    std::array<ProposalEntry, kWindowSlots> proposals;
    PaxosValue noop_value;
    std::array<CollectedValue, kWindowSlots> collected;
    uint64_t catch_up_mark = 1;
    uint64_t prepare_from = 0;
    // The election's walk over the collected values: the next slot it
    // settles, and a stop sign ending the configuration whose slot it holds
    // (slot 0: none) until it knows whether any value past it outranks it.
    uint64_t walk_from = 0;
    uint64_t held_stop_slot = 0;
    Ballot held_stop_ballot;
    PaxosValue held_stop_value;
    std::array<VoterPromiseState, kMaxVoters> promise_state;

    // Positions and ballots.
    uint64_t memory_floor = 0;  // highest slot both decided and journaled
    Ballot ballot;              // own ballot as candidate or leader
    uint64_t highest_round_seen = 0;
    uint64_t next_slot = 1;
    uint64_t decided_slot = 0;  // contiguously decided down to the floor
    std::array<uint64_t, kMaxVoters> acknowledged{};
    // What each voter last showed it had decided, from the decided slot its
    // answers carry and from its learns of one slot. A member behind asks for
    // whole windows at once, in learns of ranges that follow each other, all
    // but the first starting at slots it lacks: they count for
    // `acknowledged`, which only spares retransmission, and not here. The
    // last word, not the highest: back from a restart a voter may have lost
    // commits it had not synced.
    std::array<uint64_t, kMaxVoters> reported_decided{};

    // Membership and role.
    VoterSet voters;
    uint16_t promise_quorum = 0;
    uint16_t accept_quorum = 0;
    uint32_t leader = 0;
    bool leader_known = false;
    // The known leader showed itself leading (a heartbeat, accept or commit),
    // not merely campaigning: only then does a follower hold it a lease.
    bool leader_proven = false;
    uint32_t priority = 0;
    uint32_t node_id = 0;
    uint32_t election_ticks = 0;
    uint32_t heartbeat_ticks = 0;
    uint32_t retransmit_ticks = 0;
    // Ticks since each voter (by voter index) last answered this member: a
    // promise, accepted, learn or nack. A leader that heard from fewer than a
    // quorum, itself included, within an election timeout steps down: the
    // Paxos rules alone would keep a leader whose followers cannot reach it
    // for as long as they still hear it.
    std::array<uint32_t, kMaxVoters> silent_ticks{};
    bool campaign_enabled = false;
    // Meaningful while a candidate: this candidacy is a leader that a quorum
    // still hears running its election again above a refused ballot. Until
    // that quorum goes quiet it refuses other candidates as it did leading.
    bool reelecting = false;
    bool noop_set = false;
    bool voter = false;
    PaxosRole role = PaxosRole::follower;
    uint64_t configuration_id = 0;
    StopSign decided_stop;
    bool decided_stop_present = false;
    uint64_t decided_stop_slot = 0;
    bool sealed = false;
    // Set whenever a stop sign is stored as an accepted, decided or proposed value;
    // lets the seal update skip its scans while none can be found.
    bool stop_values_held = false;

    // What the invariant checks of the steps still have to look at: the
    // window positions written since the last check (every write goes through
    // window_at or claim_position), or the whole window after an
    // initialisation, after more writes than the list holds, or when the
    // promised ballot went down since the last check. Untouched positions
    // keep what the last check found, so looking at the written ones alone
    // finds every fault a whole walk would.
    std::array<uint16_t, kTrackedPositions> written_positions{};
    uint16_t written_count = 0;
    bool whole_window_unchecked = true;
    Ballot checked_promised;
    // Tests set this: every step's check walks the whole window, so a fault
    // planted straight into the window is found too.
    bool walk_whole_window = false;
};

std::unique_ptr<PaxosCore> make_paxos_core();
std::unique_ptr<AcceptorState> make_acceptor_state();

// --- Initialisation (paxos_init.cc) -------------------------------------

// Errors: InvalidConfigurationId, InvalidVoterCount, InvalidVoterSet,
// NotMember. Both quorums become a majority of the voters. The memory floor
// and the decided slot start at max(trim slot, applied slot).
Status paxos_init_voter(PaxosCore& core, uint32_t node_id, uint64_t configuration_id,
                        const VoterSet& voters, const AcceptorState& state,
                        uint64_t applied_slot, uint32_t priority);
// A member that only learns. Errors: InvalidConfigurationId, InvalidNodeId,
// InvalidVoterCount, InvalidVoterSet, LearnerIsVoter. Starts at
// max(trim slot, applied slot) like a voter, so a restarted learner neither
// re-emits nor waits for slots it has already applied.
Status paxos_init_learner(PaxosCore& core, uint32_t node_id, uint64_t configuration_id,
                          const VoterSet& voters, const AcceptorState& state,
                          uint64_t applied_slot);

// Turning campaigning off sends a candidate back to follower.
void paxos_set_campaign(PaxosCore& core, bool enabled);

// Copies the acceptor state (window, promised ballot, trim marker).
void paxos_copy_acceptor_state(const PaxosCore& core, AcceptorState& out);

// The engine pump, after each step: floor = max(floor, min(highest journaled
// slot, decided slot)).
void paxos_advance_memory_floor(PaxosCore& core, uint64_t highest_journaled_slot);

// Adopting an applied trim decision: when its decision slot is above the
// core's marker, the marker moves (TrimRegression if its trim slot would go
// back) and a trim-marker record is appended to `out`.
Status paxos_adopt_trim_marker(PaxosCore& core, const TrimMarker& marker, PaxosOutput& out);

// Ends the process (exit code 3) when an invariant is broken. Walks the
// whole window.
void paxos_check_invariants(const PaxosCore& core);
// The same checks over what changed since the last step's check (see
// written_positions); what the steps run at their start and end.
void paxos_check_step_invariants(const PaxosCore& core);

// --- Messages (paxos_handlers.cc) ----------------------------------------

// One received message as one step. Errors: WrongRecipient, NotMember,
// LearnerMessageForbidden, InvalidSlot, InvalidPromise, ConflictingValue,
// ConflictingCommit, MissingProposedValue, MissingNoop.
Status paxos_dispatch_message(PaxosCore& core, const PaxosMessage& message, PaxosOutput& out);

// Records `value` as decided at `slot` and emits every decided entry that is
// now contiguous. A slot past the stop sign that ends the configuration
// belongs to the next one: it is neither kept nor emitted here, whatever a
// peer sends, and the member learns it there once its change completes.
// Does not reset `out`: it runs inside a step. Errors: InvalidSlot,
// ConflictingCommit.
Status paxos_commit_slot(PaxosCore& core, uint64_t slot, const PaxosValue& value,
                         PaxosOutput& out);

// --- Elections, proposals, timers (paxos_election.cc, paxos_leader.cc) ----

// Within a step. BallotExhausted.
Status paxos_start_election(PaxosCore& core, const PaxosValue& noop, PaxosOutput& out);
// A step: NotVoter, CampaignDisabled, BallotExhausted.
Status paxos_campaign(PaxosCore& core, PaxosOutput& out);
// Within a step: MissingNoop or an error of the accept or commit steps.
// Proposes nothing past a stop sign ending the configuration that may have
// been chosen (see the rule in paxos_election.cc), and nothing past the
// decided horizon of its voters while it is behind it.
Status paxos_complete_election(PaxosCore& core, PaxosOutput& out);

// A step: the slot given to `value`, or NotVoter, NotLeader, LogSealed (a
// stop sign ending the configuration is decided, accepted or proposed: the
// slots after it belong to the next one), LeaderCatchingUp,
// UndecidedBelow (a write while a lower slot is undecided),
// GlobalSlotExhausted, WindowFull, WindowOverrun. A refused proposal takes no
// slot and leaves nothing behind. The seal is already updated on success; the
// engine runs its pump next.
Result<uint64_t> paxos_propose(PaxosCore& core, const PaxosValue& value, PaxosOutput& out);

// Within a step: records newly decided stop signs and recomputes `sealed`.
// A leader or candidate that a decided stop sign retires steps down.
void paxos_update_seal(PaxosCore& core, const PaxosOutput& out);

// Within a step: resends, in slot order from the lowest slot above what the
// voter acknowledged, up to 64 commits of decided slots and accepts of
// undecided ones the voter has not accepted.
void paxos_leader_retransmit(PaxosCore& core, uint32_t voter_id, PaxosOutput& out);

// One tick of the node's ticker as a step (timers, elections, heartbeats,
// retransmission). A core retired by a stop sign runs no timers. A leader
// that has not heard from a quorum within an election timeout steps down
// here: it is then a follower that knows no leader, sends no heartbeat, and
// campaigns once another election timeout passes without a leader.
Status paxos_tick(PaxosCore& core, PaxosOutput& out);

// A step for a link to voter `peer` coming up: a leader retransmits to it; a
// follower whose leader it is asks it for what follows the decided slot.
// Errors: NotMember, InvalidPeer. The engine runs its pump afterwards.
Status paxos_sync_voter_on_connect(PaxosCore& core, uint32_t peer, PaxosOutput& out);

// A link carries one frame at a time, so a large frame holds back whatever
// its sender queued behind it (heartbeats, answers) for as long as it takes
// to cross. While one is part way across, its progress stands in for them:
// a follower counts bytes arriving from its proven leader as hearing it,
// and a leader counts a voter's connection taking bytes sent to it as that
// voter's answer. Neither is a step: no message, no state but a timer.
void paxos_frame_arriving(PaxosCore& core, uint32_t from);
void paxos_frame_departing(PaxosCore& core, uint32_t to);

// --- Read accessors ------------------------------------------------------

// Index of `id` among the voters, or -1.
int paxos_voter_index(const PaxosCore& core, uint32_t id);
inline bool paxos_is_leader(const PaxosCore& core) { return core.role == PaxosRole::leader; }
// A quorum of voters, this one included, was heard from within the last
// election timeout. A leader for which this no longer holds steps down at
// its next tick.
bool paxos_quorum_heard(const PaxosCore& core);
// How far a voter may trail its leader's decided slot and still count as
// caught up for a change of configuration: one learn range.
inline constexpr uint64_t kChangeCatchUpSlots = kSlotsPerRange;
enum class VoterPace : uint8_t {
    ready,    // this leader, or a voter heard from and caught up
    behind,   // heard from, more than kChangeCatchUpSlots behind
    unheard,  // silent for an election timeout, or no voter of this core
};
// On a leader: how the member `id` keeps up, by what it is known to have
// decided and its answers within the last election timeout.
VoterPace paxos_voter_pace(const PaxosCore& core, uint32_t id);
// What a message shows its sender had decided when it sent it: the decided
// slot an answer or a heartbeat carries, or the slot before a learn of one
// slot (only a member caught up asks for one; a learn of a range may be one
// of a run asked ahead of slots its sender lacks). None for anything else.
std::optional<uint64_t> paxos_shown_decided(const PaxosMessage& message);
// A heartbeat, once stepped, that shows this member in touch with its
// leader: from the leader it knows, at or above its promise. One below the
// promise comes from a leader it refuses: it stops campaigning against that
// leader (a member back from a cut must not unseat one that works), but
// takes none of its accepts, so that leader's word says nothing of how
// current this member is.
bool paxos_heartbeat_from_followed_leader(const PaxosCore& core, const PaxosMessage& heartbeat);
// A voter whose decided stop sign leaves it out of the next configuration.
// Its group has moved on without it: it only answers what it is sent (a
// member that missed the stop sign can still learn it here), and an
// election of its own could only hold back the members still in the old
// configuration.
bool paxos_retired_by_stop_sign(const PaxosCore& core);
// Calls `visit` with the payload digest of every write value the core's
// memory holds for a slot above the memory floor: the window's accepted and
// decided values, the proposals and the values collected from promises, in
// no order, repeats included. Some are journaled nowhere yet (a value
// collected from a promise lives only here until the election proposes it),
// so their payloads must stay.
void paxos_named_payloads(const PaxosCore& core, const std::function<void(const Digest&)>& visit);

}  // namespace qv
