// A deterministic, seeded cluster of consensus cores driven the way the
// engine and the node drive them, over an in-memory network that can lose,
// duplicate, reorder and delay messages and split members into partitions.
// Each member's journal is modelled in memory: a crash keeps the records made
// durable by a sync (plus, at random, a prefix of those appended after it),
// and the restarted core is re-initialised from what the journal replays to.
// As in the engine, a promise or an accept is synced before any message
// that shows it leaves; a commit is synced only by the next such sync.
//
// Every decided entry a member emits is checked on the spot: slots come in
// order without gaps, and no two members ever decide different values for one
// slot. What each core takes a voter to have decided never passes what that
// voter decided. Every accept record is counted for what it chose (see
// chosen_check.h). A failure is reported through `failure()` with the seed
// and the step.
//
// With `complete_changes`, a decided stop sign ends its configuration as the
// node ends it: a member that has applied up to the stop sign starts a fresh
// core for the next configuration (or retires when it no longer votes), a
// voter new to it joins with the state at the stop sign, messages are framed
// in their sender's configuration, and a member left behind learns the stop
// sign from a voter of its configuration that moved on. Nothing of a
// configuration past its stop sign may then be journaled as a commit or
// applied. The configuration a member serves is durable once its change
// completes (the node's identity file), its journal only as far as synced.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/consensus/paxos_core.h"
#include "tests/consensus/chosen_check.h"

namespace qv::sim {

struct Member;

// A step is a millisecond of simulated time; a tick is 25 of them.
inline constexpr uint64_t kTickSteps = 25;

struct SimOptions {
    uint64_t seed = 1;
    int voters = 3;
    int learners = 1;
    // Per-message probabilities while faults are on.
    double loss = 0.01;
    double duplicate = 0.03;
    // Share of messages that may overtake earlier ones on the same link; the
    // rest keep the link's order, as a stream connection does.
    double overtake = 0.1;
    uint64_t max_delay = 20;  // in steps (a step is a millisecond)
    // Chance per step that the partitions change while faults are on; a
    // high rate makes them flap faster than an election timeout.
    double partition_rate = 0.001;
    // Partition changes also cut links one way: every member's link to the
    // leader, both ways between two voters, or each link at random.
    bool directed_cuts = false;
    // Chance per step that clients send a burst of proposals to a leader.
    double propose_rate = 0.1;
    // Clients also write: a write is admitted at a caught-up leader, runs
    // for a while (other values may be proposed meanwhile, as the pump's
    // trims are), then is proposed on the last write applied as its base,
    // once every slot below is decided, or dropped when the term or base
    // changed. Every member checks each applied write's base, and members
    // rebuild their applied state from their journal now and then.
    bool writes = false;
    // Members complete a decided stop sign's change (see above); without it a
    // sealed configuration goes on for ever, as a stop sign's first effects
    // are tested.
    bool complete_changes = false;
    // As the node completes a change: its journal is synced (the stop sign's
    // commit and everything before it) before the next configuration's
    // files are written. Off, a crash right after the change may keep the
    // next configuration and lose the end of the previous one.
    bool sync_at_change = true;
    // Reopens a member's journal at each restart as the node's recovery
    // does, into the acceptor state the core then takes over; what it finds
    // wrong (empty for nothing) fails the run. Without it the simulator
    // replays the records of the member's configuration itself.
    std::function<std::string(const Member&, AcceptorState&)> reopen;
};

// A write between its admission and its proposal at one leader.
struct PendingWrite {
    bool active = false;
    Ballot admitted_ballot;
    uint64_t admitted_base = 0;
    uint64_t ready_at = 0;  // its statements have run
    uint64_t give_up_at = 0;  // its wait for the slots below ends
};

struct Member {
    uint32_t id = 0;
    bool voter = false;
    bool up = true;
    // The configuration it serves, made durable when a change completes.
    uint64_t configuration = 1;
    // Left out of the next configuration by the stop sign it applied.
    bool retired = false;
    // Where each configuration it served begins in its journal: the records
    // from there on are that configuration's.
    std::vector<std::pair<uint64_t, size_t>> entered{{1, 0}};
    // A voter that joined: the slot and last write of the state it was
    // given, as a transfer installs it.
    uint64_t base_applied = 0;
    uint64_t base_last_write = 0;
    std::unique_ptr<PaxosCore> core;
    std::unique_ptr<PaxosOutput> out;
    std::vector<PersistRecord> journal;
    size_t synced = 0;  // records covered by the last sync
    size_t scanned = 0;  // records folded into `journaled`
    uint64_t journaled = 0;  // highest slot of an accept or commit record
    uint64_t applied = 0;
    uint64_t last_write = 0;  // slot of the last write applied
    PendingWrite pending;
    // While faults are on, an image job holds a change back after its stop
    // sign is applied, until this step (0: none started).
    uint64_t change_held_until = 0;
    std::map<uint32_t, uint64_t> stream_cursor;  // learner id -> last slot streamed
    // The node's stall probe: a member that falls behind asks a voter.
    uint64_t ticks = 0;
    uint64_t next_tick = 0;
    uint64_t leader_commit = 0;  // highest decided slot a heartbeat announced
    size_t probe_cursor = 0;
    // The voter of its configuration a member behind asks next.
    size_t ask_cursor = 0;
};

struct InFlight {
    PaxosMessage message;
    uint64_t configuration = 0;  // the frame's, the sender's when it sent
    uint64_t ready_at = 0;
    uint64_t sequence = 0;  // send order
};

// Ticks after the heal until the first value proposed after it was decided
// somewhere, and until every member had applied it; -1 when it did not happen.
struct SettleResult {
    int decided_after = -1;
    int applied_everywhere_after = -1;
};

class SimCluster {
public:
    explicit SimCluster(const SimOptions& options);

    // One millisecond: faults (crash, partition, reconnect) while `faults` is
    // on, restarts, delivery of every message due, the tickers that are due,
    // and now and then a burst of proposals at the leader.
    void step(bool faults);
    // Heals the network and restarts every member that is down.
    void heal();
    // Crashes member `id` as a fault does; it stays down until healed.
    void kill(uint32_t id);
    // Crashes, at the next step, the first voter that then reports in a
    // promise a decided slot at or past `slot`: what it had not synced of
    // what it reported is lost, while a candidate counts on its report.
    void kill_after_reporting(uint64_t slot) { kill_reporting_ = slot; }
    // Heals, then runs without faults until a value proposed after the heal
    // is applied by every member, or for `max_ticks`.
    SettleResult heal_and_settle(int max_ticks);
    // Proposes `stop` at a leader of the configuration it ends that is up
    // and not sealed; false while there is none.
    bool propose_stop_sign(const StopSign& stop);
    // The newest configuration a stop sign was decided for (1 before any).
    uint64_t newest_configuration() const { return configurations_.rbegin()->first; }
    const VoterSet& voters_of(uint64_t configuration) const { return configurations_.at(configuration); }
    // Slot of the stop sign that ended `configuration`, once applied anywhere.
    std::optional<uint64_t> stop_slot(uint64_t configuration) const;
    // A member the newest configuration counts: one of its voters, or a
    // learner.
    bool in_newest(const Member& m) const;
    // Every member rebuilds from its journal what it applied, and every
    // member the newest configuration counts is up and serves it; a failure
    // otherwise.
    void check_configurations();
    // Drops every message from `from` to `to` until the partitions change
    // or the network heals.
    void cut(uint32_t from, uint32_t to) { cuts_.insert({from, to}); }
    // The up voters that take themselves for leader.
    std::vector<Member*> leaders();

    bool failed() const { return !failure_.empty(); }
    const std::string& failure() const { return failure_; }
    uint64_t decided_slots() const { return chosen_.size(); }
    uint64_t elections_won() const { return elections_won_; }
    uint64_t now() const { return now_; }
    size_t in_flight() const { return network_.size(); }
    std::vector<Member>& members() { return members_; }
    // Event counts (proposals, refusals by error, crashes, and the
    // elections and heartbeats started by members a stop sign retired) for
    // reports and checks.
    const std::map<std::string, uint64_t>& stats() const { return stats_; }
    // Member `from` asks voter `to` for the slots from `from_slot` with a
    // learn, as a member catching up does.
    void ask(uint32_t from, uint32_t to, uint64_t from_slot);

private:
    Member* find(uint32_t id);
    void fail(const std::string& what);
    void send(Member& from, const PaxosMessage& m) { send(from, m, from.configuration); }
    void send(Member& from, const PaxosMessage& m, uint64_t configuration);
    void pump(Member& m);
    uint64_t highest_journaled(Member& m);
    void apply_decided(Member& m, const DecidedEntry& d);
    void stream_to_learners(Member& m);
    void restream_to_learners();
    void change_partitions();
    void serve_learn(Member& m, const LearnRequest& req);
    void deliver(const InFlight& frame);
    void learn_across_configurations(Member& to, const InFlight& frame);
    void answer_old_learn(Member& m, uint64_t configuration, const PaxosMessage& learn);
    void note_stop_applied(Member& m, const DecidedEntry& d);
    void check_commits_past_stop(uint64_t configuration);
    void complete_change(Member& m);
    void admit_joiners();
    void tick(Member& m);
    void request_learns(Member& m, uint32_t to, uint64_t from, uint64_t through);
    void stall_probe(Member& m);
    void propose(Member& m);
    void admit_write(Member& m);
    void advance_write(Member& m);
    void rebuild_applied(Member& m);
    void crash(Member& m);
    void restart(Member& m);
    bool connected(uint32_t a, uint32_t b) const;
    void check_step(Member& m, const Status& s, const char* what);
    void check_reported_decided(const Member& m);

    SimOptions options_;
    std::mt19937_64 rng_;
    std::vector<Member> members_;
    std::map<uint64_t, VoterSet> configurations_;  // configuration id -> its voters
    std::map<uint64_t, uint64_t> stop_slots_;  // configuration id -> slot of the stop sign ending it
    struct Joiner {
        uint32_t id;
        uint64_t configuration;
        uint64_t slot;
        uint64_t last_write;
    };
    std::vector<Joiner> joiners_;  // created at the next step
    std::vector<InFlight> network_;
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> link_ready_;  // (from, to) -> latest ready_at
    uint64_t sent_ = 0;
    std::map<uint32_t, int> partition_;  // member id -> side
    std::set<std::pair<uint32_t, uint32_t>> cuts_;  // (from, to) links that drop everything
    std::map<uint64_t, PaxosValue> chosen_;  // slot -> first value decided anywhere
    ChosenCheck accepts_;
    std::map<uint32_t, uint64_t> decided_high_;  // member id -> highest decided slot seen
    uint64_t now_ = 0;
    uint64_t steps_ = 0;
    uint64_t proposal_counter_ = 0;
    uint64_t elections_won_ = 0;
    bool faults_ = true;
    uint64_t kill_reporting_ = 0;  // 0: none
    std::vector<uint32_t> doomed_;  // crashed at the next step
    std::string failure_;
    std::map<std::string, uint64_t> stats_;
};

// A number from the environment (the seed knobs), or `fallback`.
uint64_t env_u64(const char* name, uint64_t fallback);

// Records [begin, end) of a member's journal, those of one configuration it
// served, and the slots that count in them.
struct JournalRange {
    uint64_t configuration = 0;
    size_t begin = 0;
    size_t end = 0;
    uint64_t after = 0;             // the stop sign ending the previous configuration
    uint64_t through = UINT64_MAX;  // the stop sign ending this one, when journaled
};
std::vector<JournalRange> journal_ranges(const Member& m);

// Rebuilds the acceptor state of the member's configuration from the
// records journaled while it served it: what recovery at open, which cannot
// tell where the configuration began, must rebuild. False (with `why`)
// when recovery would refuse the journal.
bool replay_journal(const Member& m, AcceptorState& state, std::string& why);

// The commit records of the member's journal that count for slots `from`
// through `to`, by slot: for each slot, the record of the configuration the
// slot belongs to (after the stop sign that ended the one before, through
// the one that ends it). False (with `why`) when one configuration holds two
// different commits for a slot.
bool journal_commits(const Member& m, uint64_t from, uint64_t to, std::map<uint64_t, const PaxosValue*>& out,
                     std::string& why);

// Replays the journal's commits, in whatever order they were journaled, as
// the image rebuild does: the slots applied without a gap from the state the
// member started from, and the last write among them. False (with `why`)
// when a write's base is not the last write below it.
bool replay_writes(const Member& m, uint64_t& applied, uint64_t& last_write, std::string& why);

}  // namespace qv::sim
