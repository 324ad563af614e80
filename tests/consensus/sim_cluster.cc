#include "tests/consensus/sim_cluster.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

namespace qv::sim {

namespace {

bool window_free(const AcceptorState& st, uint64_t s, bool& undecided_other) {
    const WindowSlot& w = st.window[s % kWindowSlots];
    undecided_other = w.slot != 0 && w.slot != s && !w.decided;
    return w.slot == 0 || w.slot == s;
}

}  // namespace

uint64_t env_u64(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::vector<JournalRange> journal_ranges(const Member& m) {
    std::vector<JournalRange> ranges;
    uint64_t after = m.base_applied;
    for (size_t i = 0; i < m.entered.size(); i++) {
        JournalRange r;
        r.configuration = m.entered[i].first;
        r.begin = m.entered[i].second;
        r.end = i + 1 < m.entered.size() ? m.entered[i + 1].second : m.journal.size();
        r.after = after;
        for (size_t k = r.begin; k < r.end; k++) {
            const PersistRecord& rec = m.journal[k];
            if (rec.kind == JournalRecordKind::commit && rec.value.is_stop() &&
                rec.value.stop.next_configuration_id == r.configuration + 1)
                r.through = std::min(r.through, rec.slot);
        }
        after = r.through;
        ranges.push_back(r);
    }
    return ranges;
}

namespace {

bool votes_in(const VoterSet& voters, uint32_t id) {
    const auto ids = voters.members();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

bool replay_journal(const Member& m, AcceptorState& st, std::string& why) {
    for (size_t k = m.entered.back().second; k < m.journal.size(); k++) {
        const PersistRecord& r = m.journal[k];
        switch (r.kind) {
            case JournalRecordKind::promise:
                st.promised = std::max(st.promised, r.ballot);
                break;
            case JournalRecordKind::accept: {
                WindowSlot& w = st.window[r.slot % kWindowSlots];
                if (w.slot != 0 && w.slot != r.slot && (w.slot >= r.slot || !w.decided)) {
                    if (w.slot > r.slot) break;  // an older accept overtaken by the window
                    why = "accept record over an undecided older slot " + std::to_string(w.slot) +
                          " at slot " + std::to_string(r.slot);
                    return false;
                }
                if (w.slot == r.slot && w.accepted && w.accepted_ballot == r.ballot &&
                    !paxos_value_equal(w.accepted_value, r.value)) {
                    why = "conflicting accept records";
                    return false;
                }
                if (w.slot != r.slot) {
                    w = WindowSlot{};
                    w.slot = r.slot;
                }
                st.promised = std::max(st.promised, r.ballot);
                w.accepted_value = r.value;
                w.accepted_ballot = r.ballot;
                w.accepted = true;
                break;
            }
            case JournalRecordKind::commit: {
                bool undecided_other = false;
                bool free = window_free(st, r.slot, undecided_other);
                WindowSlot& w = st.window[r.slot % kWindowSlots];
                if (!free && (w.slot >= r.slot || undecided_other)) break;  // no-op
                if (w.slot == r.slot && w.decided) {
                    if (!paxos_value_equal(w.decided_value, r.value)) {
                        why = "conflicting commit records";
                        return false;
                    }
                    break;
                }
                if (w.slot != r.slot) {
                    w = WindowSlot{};
                    w.slot = r.slot;
                }
                w.decided_value = r.value;
                w.decided = true;
                break;
            }
            case JournalRecordKind::trim_marker:
                st.trim_marker = r.trim_marker;
                break;
        }
    }
    return true;
}

bool journal_commits(const Member& m, uint64_t from, uint64_t to, std::map<uint64_t, const PaxosValue*>& out,
                     std::string& why) {
    for (const JournalRange& range : journal_ranges(m)) {
        const uint64_t lo = std::max(range.after + 1, from), hi = std::min(range.through, to);
        if (lo > hi) continue;
        for (size_t k = range.begin; k < range.end; k++) {
            const PersistRecord& r = m.journal[k];
            if (r.kind != JournalRecordKind::commit || r.slot < lo || r.slot > hi) continue;
            auto [it, fresh] = out.emplace(r.slot, &r.value);
            if (!fresh && !paxos_value_equal(*it->second, r.value)) {
                why = "conflicting commit records for slot " + std::to_string(r.slot) + " in configuration " +
                      std::to_string(range.configuration);
                return false;
            }
        }
    }
    return true;
}

bool replay_writes(const Member& m, uint64_t& applied, uint64_t& last_write, std::string& why) {
    std::map<uint64_t, const PaxosValue*> commits;
    if (!journal_commits(m, m.base_applied + 1, UINT64_MAX, commits, why)) return false;
    applied = m.base_applied;
    last_write = m.base_last_write;
    for (auto it = commits.find(applied + 1); it != commits.end() && it->first == applied + 1; ++it) {
        applied = it->first;
        if (!it->second->is_command(CommandKind::write)) continue;
        if (it->second->command.write.base_slot != last_write) {
            why = "write at slot " + std::to_string(applied) + " on base " +
                  std::to_string(it->second->command.write.base_slot) + " after the write at " +
                  std::to_string(last_write);
            return false;
        }
        last_write = applied;
    }
    return true;
}

SimCluster::SimCluster(const SimOptions& options) : options_(options), rng_(options.seed) {
    VoterSet& first = configurations_[1];
    first.count = uint16_t(options.voters);
    for (int i = 0; i < options.voters; i++) first.ids[size_t(i)] = uint32_t(i + 1);
    for (int i = 0; i < options.voters + options.learners; i++) {
        Member m;
        m.voter = i < options.voters;
        m.id = m.voter ? uint32_t(i + 1) : uint32_t(101 + i - options.voters);
        members_.push_back(std::move(m));
    }
    for (Member& m : members_) {
        m.up = false;
        restart(m);
    }
}

Member* SimCluster::find(uint32_t id) {
    for (Member& m : members_)
        if (m.id == id) return &m;
    return nullptr;
}

void SimCluster::fail(const std::string& what) {
    if (!failure_.empty()) return;
    std::ostringstream s;
    s << "seed " << options_.seed << " (" << options_.voters << " voters, " << options_.learners
      << " learners), step " << steps_ << ": " << what;
    failure_ = s.str();
}

void SimCluster::check_step(Member& m, const Status& s, const char* what) {
    if (!s) {
        fail(std::string(what) + " on node " + std::to_string(m.id) + " failed: " +
             std::string(error_name(s.error())));
        return;
    }
    // The steps check only the window positions they wrote; a whole walk
    // after each one shows that nothing they changed escaped that check.
    paxos_check_invariants(*m.core);
    check_reported_decided(m);
}

// What a core takes each voter to have decided is a lower bound: a change of
// configuration waits for a voter far behind by it. A member's decided slot
// never goes back, so the highest seen of it bounds whatever it reported.
void SimCluster::check_reported_decided(const Member& m) {
    for (const Member& x : members_)
        if (x.up && x.core) decided_high_[x.id] = std::max(decided_high_[x.id], x.core->decided_slot);
    const PaxosCore& c = *m.core;
    for (uint16_t i = 0; i < c.voters.count; i++) {
        const uint64_t high = decided_high_[c.voters.ids[i]];
        if (c.reported_decided[i] > high)
            fail("node " + std::to_string(m.id) + " takes voter " + std::to_string(c.voters.ids[i]) +
                 " to have decided slot " + std::to_string(c.reported_decided[i]) + ", past the " +
                 std::to_string(high) + " it decided");
    }
}

bool SimCluster::connected(uint32_t a, uint32_t b) const {
    auto pa = partition_.find(a), pb = partition_.find(b);
    int sa = pa == partition_.end() ? 0 : pa->second;
    int sb = pb == partition_.end() ? 0 : pb->second;
    return sa == sb && !cuts_.count({a, b});
}

std::vector<Member*> SimCluster::leaders() {
    std::vector<Member*> r;
    for (Member& x : members_)
        if (x.up && x.voter && x.core->role == PaxosRole::leader) r.push_back(&x);
    return r;
}

void SimCluster::change_partitions() {
    partition_.clear();
    cuts_.clear();
    uint64_t kind = rng_() % (options_.directed_cuts ? 6 : 3);
    if (kind == 1) {
        for (Member& x : members_) partition_[x.id] = int(rng_() % 2);
    } else if (kind == 2) {
        // Cut the leader off with a minority that keeps accepting its
        // proposals while the majority elects another leader.
        int minority = 0;
        for (Member& x : members_) {
            bool leads = x.up && x.core->role == PaxosRole::leader;
            bool joins = x.voter && minority + 1 < (options_.voters + 1) / 2 && rng_() % 2;
            if (leads || joins) {
                partition_[x.id] = 1;
                if (x.voter) minority++;
            }
        }
    } else if (kind == 3) {
        // The leader still reaches everyone and hears no one.
        for (Member* l : leaders())
            for (Member& x : members_) cut(x.id, l->id);
    } else if (kind == 4) {
        // Two voters lose each other while both still reach the rest.
        uint32_t a = uint32_t(1 + rng_() % uint64_t(options_.voters));
        uint32_t b = uint32_t(1 + rng_() % uint64_t(options_.voters));
        if (a != b) {
            cut(a, b);
            cut(b, a);
        }
    } else if (kind == 5) {
        for (Member& x : members_)
            for (Member& y : members_)
                if (x.id != y.id && rng_() % 4 == 0) cut(x.id, y.id);
    }
}

void SimCluster::send(Member& from, const PaxosMessage& msg, uint64_t configuration) {
    std::uniform_real_distribution<double> coin(0, 1);
    if ((msg.kind == MessageKind::prepare || msg.kind == MessageKind::heartbeat) &&
        paxos_retired_by_stop_sign(*from.core))
        stats_["retired member campaigned or led"]++;
    if (kill_reporting_ != 0 && msg.kind == MessageKind::promise_range && msg.decided_slot >= kill_reporting_) {
        doomed_.push_back(from.id);
        kill_reporting_ = 0;
        stats_["crashed after reporting"]++;
    }
    if (faults_ && coin(rng_) < options_.loss) return;
    int copies = (faults_ && coin(rng_) < options_.duplicate) ? 2 : 1;
    for (int i = 0; i < copies; i++) {
        uint64_t ready = now_ + 1 + (faults_ ? rng_() % options_.max_delay : rng_() % 3);
        uint64_t& link = link_ready_[{msg.from, msg.to}];
        if (!(faults_ && coin(rng_) < options_.overtake)) ready = std::max(ready, link);
        link = std::max(link, ready);
        network_.push_back({msg, configuration, ready, ++sent_});
    }
}

void SimCluster::apply_decided(Member& m, const DecidedEntry& d) {
    if (d.slot != m.applied + 1) {
        fail("node " + std::to_string(m.id) + " emitted slot " + std::to_string(d.slot) +
             " after " + std::to_string(m.applied));
        return;
    }
    m.applied = d.slot;
    if (d.value.is_command(CommandKind::write)) {
        const uint64_t base = d.value.command.write.base_slot;
        if (base != m.last_write)
            fail("node " + std::to_string(m.id) + " applied the write at slot " + std::to_string(d.slot) +
                 " on base " + std::to_string(base) + ", but its last write is at " + std::to_string(m.last_write));
        m.last_write = d.slot;
    }
    if (std::string unchosen = accepts_.decided(d.slot, d.value); !unchosen.empty())
        fail("node " + std::to_string(m.id) + ": " + unchosen);
    auto [it, fresh] = chosen_.emplace(d.slot, d.value);
    if (!fresh && !paxos_value_equal(it->second, d.value))
        fail("node " + std::to_string(m.id) + " decided a different value for slot " +
             std::to_string(d.slot) + " (configuration " + std::to_string(m.configuration) + ")");
    if (auto stop = stop_slots_.find(m.configuration); stop != stop_slots_.end() && d.slot > stop->second)
        fail("node " + std::to_string(m.id) + " applied slot " + std::to_string(d.slot) + " in configuration " +
             std::to_string(m.configuration) + ", past its stop sign at slot " + std::to_string(stop->second));
    note_stop_applied(m, d);
}

// The first member to apply the stop sign ending its configuration makes
// the next one known: its voters, and those new to it, who join with the
// state at the stop sign.
void SimCluster::note_stop_applied(Member& m, const DecidedEntry& d) {
    if (!options_.complete_changes || !d.value.is_stop() ||
        d.value.stop.next_configuration_id != m.configuration + 1)
        return;
    auto [it, fresh] = stop_slots_.emplace(m.configuration, d.slot);
    if (!fresh) return;
    const StopSign& stop = d.value.stop;
    VoterSet& next = configurations_[stop.next_configuration_id];
    next.count = stop.member_count;
    for (uint16_t i = 0; i < stop.member_count; i++) {
        next.ids[i] = stop.voter_ids[i];
        if (!find(stop.voter_ids[i])) joiners_.push_back({stop.voter_ids[i], stop.next_configuration_id, d.slot, m.last_write});
    }
    stats_["stop sign applied"]++;
    check_commits_past_stop(m.configuration);
}

// A commit journaled in a configuration past the stop sign that ends it
// would be applied there at the next open, and its slot belongs to the
// next configuration, which decides it again.
void SimCluster::check_commits_past_stop(uint64_t configuration) {
    const uint64_t stop = stop_slots_.at(configuration);
    uint64_t count = 0;
    std::set<uint32_t> holders;
    std::string first;
    for (const Member& m : members_) {
        for (size_t i = 0; i < m.entered.size(); i++) {
            if (m.entered[i].first != configuration) continue;
            const size_t end = i + 1 < m.entered.size() ? m.entered[i + 1].second : m.journal.size();
            for (size_t k = m.entered[i].second; k < end; k++) {
                const PersistRecord& r = m.journal[k];
                if (r.kind != JournalRecordKind::commit || r.slot <= stop) continue;
                if (first.empty())
                    first = "node " + std::to_string(m.id) + " slot " + std::to_string(r.slot) + " (" +
                            (r.value.is_stop() ? std::string("stop sign")
                                              : "command kind " + std::to_string(int(r.value.command.kind))) + ")";
                count++;
                holders.insert(m.id);
            }
        }
    }
    if (count != 0)
        fail(std::to_string(count) + " commits past the stop sign of configuration " + std::to_string(configuration) +
             " at slot " + std::to_string(stop) + " in the journals of " + std::to_string(holders.size()) +
             " members, first " + first);
}

void SimCluster::serve_learn(Member& m, const LearnRequest& req) {
    std::map<uint64_t, const PaxosValue*> commits;
    std::string why;
    if (!journal_commits(m, req.from_slot, req.from_slot + req.count - 1, commits, why)) {
        fail("node " + std::to_string(m.id) + " serving a learn: " + why);
        return;
    }
    for (const auto& [slot, value] : commits) {
        PaxosMessage c;
        c.kind = MessageKind::commit;
        c.from = m.id;
        c.to = req.requester;
        c.value = *value;
        c.slot = slot;
        send(m, c);
    }
}

// The slot stream to a learner is an ordered link: slots arrive in order
// while it is up, and a drop loses the rest until the next restream.
void SimCluster::stream_to_learners(Member& m) {
    if (m.core->role != PaxosRole::leader) return;
    std::uniform_real_distribution<double> coin(0, 1);
    for (Member& l : members_) {
        if (l.voter || !l.up || !connected(m.id, l.id) || l.configuration != m.configuration) continue;
        // The commit notice: a learner whose stream dropped asks the leader
        // with learns of its own (the stall probe) as a follower does.
        l.leader_commit = std::max(l.leader_commit, m.core->decided_slot);
        auto it = m.stream_cursor.find(l.id);
        if (it == m.stream_cursor.end()) continue;
        uint64_t& cursor = it->second;
        for (int n = 0; n < 256 && cursor < m.applied && !failed(); n++) {
            if (faults_ && coin(rng_) < options_.loss) {
                m.stream_cursor.erase(it);
                break;
            }
            PaxosMessage c;
            c.kind = MessageKind::commit;
            c.from = m.id;
            c.to = l.id;
            c.slot = cursor + 1;
            const WindowSlot& w = m.core->window[c.slot % kWindowSlots];
            if (w.slot == c.slot && w.decided) {
                c.value = w.decided_value;
            } else {
                // Older than the window: the node's catch-up reads the journal.
                std::map<uint64_t, const PaxosValue*> found;
                std::string why;
                if (!journal_commits(m, c.slot, c.slot, found, why) || found.empty()) break;
                c.value = *found.begin()->second;
            }
            cursor++;
            check_step(l, paxos_dispatch_message(*l.core, c, *l.out), "stream");
            if (!failed()) pump(l);
        }
    }
}

uint64_t SimCluster::highest_journaled(Member& m) {
    for (; m.scanned < m.journal.size(); m.scanned++) {
        const PersistRecord& r = m.journal[m.scanned];
        if (r.kind == JournalRecordKind::accept || r.kind == JournalRecordKind::commit)
            m.journaled = std::max(m.journaled, r.slot);
    }
    return m.journaled;
}

// The engine pump: persist, confirm, send, apply, advance the floor, serve
// learn requests, then feed back what the core sent to itself.
void SimCluster::pump(Member& m) {
    for (;;) {
        bool needs_sync = false;
        auto stop = stop_slots_.find(m.configuration);
        for (const PersistRecord& r : m.out->records()) {
            if (r.kind == JournalRecordKind::commit && stop != stop_slots_.end() && r.slot > stop->second)
                fail("node " + std::to_string(m.id) + " journaled a commit of slot " + std::to_string(r.slot) +
                     " in configuration " + std::to_string(m.configuration) + ", past its stop sign at slot " +
                     std::to_string(stop->second));
            m.journal.push_back(r);
            if (std::string broken = accepts_.accepted(m.core->configuration_id, m.core->voters, m.id, r);
                !broken.empty())
                fail(broken);
            needs_sync = needs_sync || r.kind == JournalRecordKind::promise ||
                         r.kind == JournalRecordKind::accept;
        }
        if (needs_sync) m.synced = m.journal.size();
        m.out->confirmWritesDurable();
        std::vector<PaxosMessage> loopback;
        for (const PaxosMessage& msg : m.out->messagesSlice()) {
            if (msg.to == m.id)
                loopback.push_back(msg);
            else
                send(m, msg);
        }
        for (const DecidedEntry& d : m.out->decided()) apply_decided(m, d);
        paxos_advance_memory_floor(*m.core, highest_journaled(m));
        for (const LearnRequest& req : m.out->learn_requests()) serve_learn(m, req);
        m.out->reset();
        if (loopback.empty() || failed()) break;
        for (const PaxosMessage& msg : loopback) {
            check_step(m, paxos_dispatch_message(*m.core, msg, *m.out), "loop-back dispatch");
            if (failed()) return;
        }
    }
    const PaxosCore& c = *m.core;
    if (c.memory_floor > c.decided_slot || c.decided_slot != m.applied ||
        (c.role == PaxosRole::leader && c.next_slot <= c.decided_slot))
        fail("node " + std::to_string(m.id) + " positions out of order: floor " +
             std::to_string(c.memory_floor) + ", decided " + std::to_string(c.decided_slot) +
             ", applied " + std::to_string(m.applied) + ", next " + std::to_string(c.next_slot) +
             (c.decided_stop_present ? ", stop decided at " + std::to_string(c.decided_stop_slot) : "") +
             (c.sealed ? ", sealed" : ""));
    stream_to_learners(m);
    if (!failed()) complete_change(m);
}

// As the node's pump completes a change: once the member has applied up to
// the stop sign ending its configuration, a voter it leaves out retires
// (its core stays, answering what it is sent); every other member moves to
// the next configuration durably, and a fresh core for the next voters
// keeps only the trim marker. Slots past the stop sign are decided again
// there. The node syncs the journal before the next configuration's files
// (see sync_at_change); a snapshot of the image it may take besides is not
// modelled, since it is skipped at times.
void SimCluster::complete_change(Member& m) {
    const PaxosCore& c = *m.core;
    if (!options_.complete_changes || m.retired || !c.decided_stop_present || m.applied < c.decided_stop_slot) return;
    if (m.applied > c.decided_stop_slot) {
        fail("node " + std::to_string(m.id) + " applied slot " + std::to_string(m.applied) + " past its stop sign at " +
             std::to_string(c.decided_stop_slot));
        return;
    }
    // The node completes a change only once no image job runs: a member
    // may stop in between, and complete the change at its next open.
    if (faults_ && m.change_held_until == 0) m.change_held_until = now_ + rng_() % 300;
    if (now_ < m.change_held_until) return;
    m.change_held_until = 0;
    const StopSign stop = c.decided_stop;
    const auto voters = std::span(stop.voter_ids).first(stop.member_count);
    if (m.voter && std::find(voters.begin(), voters.end(), m.id) == voters.end()) {
        m.retired = true;
        stats_["retired"]++;
        return;
    }
    const uint64_t next = stop.next_configuration_id;
    auto state = make_acceptor_state();
    state->trim_marker = c.trim_marker;
    m.configuration = next;
    m.entered.push_back({next, m.journal.size()});
    if (options_.sync_at_change) m.synced = m.journal.size();
    m.pending = {};
    m.leader_commit = 0;
    m.stream_cursor.clear();
    m.core = make_paxos_core();
    m.out = std::make_unique<PaxosOutput>();
    const VoterSet& set = configurations_.at(next);
    check_step(m,
               m.voter ? paxos_init_voter(*m.core, m.id, next, set, *state, m.applied, m.id)
                       : paxos_init_learner(*m.core, m.id, next, set, *state, m.applied),
               "init for the next configuration");
    stats_["change completed"]++;
}

void SimCluster::deliver(const InFlight& frame) {
    const PaxosMessage& msg = frame.message;
    Member* to = find(msg.to);
    if (!to || !to->up || !connected(msg.from, msg.to)) return;
    if (frame.configuration != to->configuration) {
        learn_across_configurations(*to, frame);
        return;
    }
    bool was_leader = to->core->role == PaxosRole::leader;
    if (msg.kind == MessageKind::heartbeat)
        to->leader_commit = std::max(to->leader_commit, msg.decided_slot);
    check_step(*to, paxos_dispatch_message(*to->core, msg, *to->out), "dispatch");
    if (failed()) return;
    pump(*to);
    if (!was_leader && to->core->role == PaxosRole::leader) elections_won_++;
}

// As the node meets a frame of another configuration (and drops it): a
// member behind asks for the slots it lacks, with a learn framed in its own
// configuration, until it has decided its stop sign; the sender when it
// voted in that configuration, else its other voters in turn. A member past
// the configuration answers such a learn from its journal.
void SimCluster::learn_across_configurations(Member& to, const InFlight& frame) {
    const PaxosMessage& msg = frame.message;
    if (frame.configuration > to.configuration) {
        const PaxosCore& c = *to.core;
        if (c.decided_stop_present && c.decided_slot >= c.decided_stop_slot) return;
        const VoterSet& voters = configurations_.at(to.configuration);
        uint32_t target = msg.from;
        if (!votes_in(voters, target)) {
            do {
                target = voters.ids[to.ask_cursor++ % voters.count];
            } while (target == to.id && voters.count > 1);
            if (target == to.id) return;
        }
        PaxosMessage learn;
        learn.kind = MessageKind::learn;
        learn.from = to.id;
        learn.to = target;
        learn.from_slot = c.decided_slot + 1;
        learn.count = kSlotsPerRange;
        send(to, learn);
    } else if (msg.kind == MessageKind::learn) {
        answer_old_learn(to, frame.configuration, msg);
    }
}

// The commits asked for, from the first slot without a gap, through the stop
// sign that ended the learner's configuration at the latest, framed in that
// configuration; only between two members that both voted in it.
void SimCluster::answer_old_learn(Member& m, uint64_t configuration, const PaxosMessage& learn) {
    const VoterSet& voters = configurations_.at(configuration);
    if (!votes_in(voters, m.id) || !votes_in(voters, learn.from)) return;
    uint64_t end = 0;
    for (const JournalRange& r : journal_ranges(m))
        if (r.configuration == configuration) end = r.through;
    const uint64_t first = std::max<uint64_t>(learn.from_slot, 1);
    const uint64_t last = std::min(end, first + std::clamp<uint32_t>(learn.count, 1, kSlotsPerRange) - 1);
    std::map<uint64_t, const PaxosValue*> commits;
    std::string why;
    if (first > last || !journal_commits(m, first, last, commits, why)) return;
    for (uint64_t s = first; s <= last && commits.count(s); s++) {
        PaxosMessage c;
        c.kind = MessageKind::commit;
        c.from = m.id;
        c.to = learn.from;
        c.value = *commits[s];
        c.slot = s;
        send(m, c, configuration);
    }
    stats_["old learn answered"]++;
}

void SimCluster::tick(Member& m) {
    bool was_leader = m.core->role == PaxosRole::leader;
    check_step(m, paxos_tick(*m.core, *m.out), "tick");
    if (failed()) return;
    pump(m);
    if (!was_leader && m.core->role == PaxosRole::leader) elections_won_++;
    if (++m.ticks % 20 == 0 && !failed()) stall_probe(m);
}

void SimCluster::ask(uint32_t from, uint32_t to, uint64_t from_slot) {
    Member* m = find(from);
    if (!m || !m->up || failed()) return;
    request_learns(*m, to, std::max<uint64_t>(from_slot, 1), 0);
}

// As the node asks a voter for decided slots: learns of 64 slots from
// `from` through `through`, at least one and a whole window at most.
void SimCluster::request_learns(Member& m, uint32_t to, uint64_t from, uint64_t through) {
    m.out->reset();
    for (uint64_t sent = 0; sent < kWindowSlots / kSlotsPerRange && (sent == 0 || from <= through); sent++) {
        PaxosMessage learn;
        learn.kind = MessageKind::learn;
        learn.from = m.id;
        learn.to = to;
        learn.from_slot = from;
        learn.count = kSlotsPerRange;
        m.out->append_message(learn);
        from += kSlotsPerRange;
    }
    pump(m);
}

// As the node's ticker probes: a leader still short of the slots it
// inherited asks the voters in turn for them, a follower behind what its
// leader announced asks that leader, each for everything missing through
// that slot.
void SimCluster::stall_probe(Member& m) {
    const PaxosCore& c = *m.core;
    if (c.role == PaxosRole::leader && m.applied + 1 < c.catch_up_mark && c.voters.count > 1) {
        uint32_t target = 0;
        do {
            target = c.voters.ids[m.probe_cursor % c.voters.count];
            m.probe_cursor++;
        } while (target == m.id);
        request_learns(m, target, m.applied + 1, c.catch_up_mark - 1);
    } else if (c.role != PaxosRole::leader && c.leader_known && c.leader != m.id &&
               paxos_voter_index(c, c.leader) >= 0 && c.decided_slot < m.leader_commit) {
        request_learns(m, c.leader, m.applied + 1, m.leader_commit);
    }
}

// Admitted only at a leader that has applied every slot it proposed or
// inherited, as the engine admits a write.
void SimCluster::admit_write(Member& m) {
    const PaxosCore& c = *m.core;
    if (m.pending.active || m.applied + 1 < c.next_slot) return;
    m.pending = {true, c.ballot, m.last_write, now_ + 1 + rng_() % 60, now_ + 1 + 60 + rng_() % 1000};
    stats_["write admitted"]++;
}

// A write whose statements have run is proposed on the last write applied,
// once every slot below its own is decided and applied; it is dropped when
// the term changed or a write was applied meanwhile (its base is stale), or
// when it can wait no longer.
void SimCluster::advance_write(Member& m) {
    PendingWrite& p = m.pending;
    if (!p.active || now_ < p.ready_at) return;
    const PaxosCore& c = *m.core;
    auto drop = [&](const char* why) {
        stats_[why]++;
        p = {};
    };
    if (c.role != PaxosRole::leader || c.sealed || c.ballot != p.admitted_ballot) return drop("write dropped: term");
    if (m.last_write != p.admitted_base) return drop("write dropped: base");
    if (m.applied + 1 < c.next_slot) {
        if (now_ >= p.give_up_at) drop("write dropped: waited");
        return;
    }
    WriteEntry w;
    w.base_slot = m.last_write;
    const uint64_t n = ++proposal_counter_;
    for (size_t i = 0; i < 8; i++) w.batch_id[i] = uint8_t(n >> (8 * i));
    w.batch_id[8] = uint8_t(m.id);
    auto slot = paxos_propose(*m.core, make_write_value(w), *m.out);
    p = {};
    if (!slot) {
        Error e = slot.error();
        stats_[std::string(error_name(e))]++;
        if (e != Error::WindowFull && e != Error::WindowOverrun)
            fail("write proposal on node " + std::to_string(m.id) + ": " + std::string(error_name(e)));
        return;
    }
    stats_["write proposed"]++;
    pump(m);
}

// A rebuild of the applied state from the journal alone, as the engine's
// runtime rebuild does: it must reach what was applied, with the same last
// write.
void SimCluster::rebuild_applied(Member& m) {
    uint64_t applied = 0, last_write = 0;
    std::string why;
    if (!replay_writes(m, applied, last_write, why)) {
        fail("node " + std::to_string(m.id) + " rebuild: " + why);
        return;
    }
    if (applied < m.applied || (applied == m.applied && last_write != m.last_write))
        fail("node " + std::to_string(m.id) + " rebuild reached slot " + std::to_string(applied) + " (last write " +
             std::to_string(last_write) + ") below applied " + std::to_string(m.applied) + " (last write " +
             std::to_string(m.last_write) + ")");
    stats_["rebuild"]++;
}

void SimCluster::propose(Member& m) {
    // A sealed log takes no more writes (the engine refuses them).
    if (!m.voter || m.core->role != PaxosRole::leader || m.core->sealed) return;
    Command c;
    c.kind = CommandKind::pair;
    c.pair = {m.id, ++proposal_counter_};
    auto slot = paxos_propose(*m.core, make_command_value(c), *m.out);
    if (!slot) {
        Error e = slot.error();
        stats_[std::string(error_name(e))]++;
        if (e != Error::LeaderCatchingUp && e != Error::WindowFull && e != Error::WindowOverrun)
            fail("propose on node " + std::to_string(m.id) + ": " + std::string(error_name(e)));
        return;
    }
    stats_["proposed"]++;
    pump(m);
}

void SimCluster::crash(Member& m) {
    stats_["crash"]++;
    m.up = false;
    m.pending = {};
    m.change_held_until = 0;
    m.core.reset();
    m.out.reset();
    // Whatever was appended after the last sync may or may not have reached
    // the disk; a prefix of it survives.
    size_t keep = m.synced + size_t(rng_() % (m.journal.size() - m.synced + 1));
    m.journal.resize(keep);
    m.synced = keep;
    // The configuration it entered stays (its identity file is durable),
    // even when the records before it are lost.
    for (auto& [configuration, begin] : m.entered) begin = std::min(begin, keep);
    m.scanned = 0;
    m.journaled = 0;
}

void SimCluster::restart(Member& m) {
    auto state = make_acceptor_state();
    uint64_t applied = 0;
    std::string why;
    // The node's durable order: a member that moved on to its configuration
    // reopens with the commit of the stop sign that began it.
    if (options_.sync_at_change && m.entered.size() > 1 &&
        std::none_of(m.journal.begin(), m.journal.end(), [&](const PersistRecord& r) {
            return r.kind == JournalRecordKind::commit && r.value.is_stop() &&
                   r.value.stop.next_configuration_id == m.configuration;
        })) {
        fail("node " + std::to_string(m.id) + " reopened in configuration " + std::to_string(m.configuration) +
             " without the commit of the stop sign that began it");
        return;
    }
    if (options_.reopen) {
        why = options_.reopen(m, *state);
        if (!why.empty()) {
            fail("node " + std::to_string(m.id) + " journal at restart: " + why);
            return;
        }
    } else if (!replay_journal(m, *state, why)) {
        fail("node " + std::to_string(m.id) + " journal refused at restart: " + why);
        return;
    }
    if (!replay_writes(m, applied, m.last_write, why)) {
        fail("node " + std::to_string(m.id) + " writes refused at restart: " + why);
        return;
    }
    m.core = make_paxos_core();
    m.out = std::make_unique<PaxosOutput>();
    m.applied = applied;
    m.stream_cursor.clear();
    for (Member& other : members_) other.stream_cursor.erase(m.id);
    if (!m.voter)
        for (Member& other : members_) other.stream_cursor[m.id] = applied;
    m.retired = false;
    const VoterSet& voters = configurations_.at(m.configuration);
    Status s = m.voter ? paxos_init_voter(*m.core, m.id, m.configuration, voters, *state, applied, m.id)
                       : paxos_init_learner(*m.core, m.id, m.configuration, voters, *state, applied);
    check_step(m, s, "init");
    m.up = true;
    // The first pump after the open completes a change the stop left undone.
    if (!failed()) complete_change(m);
    if (m.voter && options_.voters == 1) {
        // A group of one elects itself at open.
        check_step(m, paxos_campaign(*m.core, *m.out), "campaign");
        if (!failed()) pump(m);
    }
}

void SimCluster::step(bool faults) {
    faults_ = faults;
    steps_++;
    now_++;
    admit_joiners();
    for (uint32_t id : doomed_) kill(id);
    doomed_.clear();
    std::uniform_real_distribution<double> coin(0, 1);
    if (faults) {
        Member& m = members_[rng_() % members_.size()];
        double r = coin(rng_);
        if (r < 0.001) {
            // Half the crashes hit the leader, so leadership changes hands.
            Member* victim = &m;
            if (rng_() % 2)
                for (Member& x : members_)
                    if (x.up && x.core->role == PaxosRole::leader) victim = &x;
            if (victim->up) crash(*victim);
        } else if (r < 0.001 + options_.partition_rate) {
            change_partitions();
        } else if (r < 0.002 + options_.partition_rate) {
            // A link comes up: the core catches the peer up.
            Member& peer = members_[rng_() % members_.size()];
            if (m.up && m.voter && peer.id != m.id && paxos_voter_index(*m.core, peer.id) >= 0) {
                check_step(m, paxos_sync_voter_on_connect(*m.core, peer.id, *m.out),
                           "sync on connect");
                if (!failed()) pump(m);
            }
            restream_to_learners();
        }
    }
    for (Member& m : members_)
        if (!m.up && !failed() && coin(rng_) < 0.002) restart(m);

    if (options_.writes) {
        for (Member& m : members_) {
            if (!m.up || !m.voter || failed() || m.core->role != PaxosRole::leader || m.core->sealed) continue;
            if (coin(rng_) < 0.05) admit_write(m);
            advance_write(m);
        }
        Member& r = members_[rng_() % members_.size()];
        if (r.up && !failed() && coin(rng_) < 0.002) rebuild_applied(r);
    }

    // Every message due by now, in random order: delays and this shuffle
    // reorder them.
    std::vector<InFlight> due;
    for (size_t i = 0; i < network_.size();) {
        if (network_[i].ready_at <= now_) {
            due.push_back(network_[i]);
            network_[i] = network_.back();
            network_.pop_back();
        } else {
            i++;
        }
    }
    // A random interleaving of the links; within one link, send order.
    std::shuffle(due.begin(), due.end(), rng_);
    std::map<std::pair<uint32_t, uint32_t>, std::vector<size_t>> by_link;
    for (size_t i = 0; i < due.size(); i++)
        by_link[{due[i].message.from, due[i].message.to}].push_back(i);
    for (auto& [link, places] : by_link) {
        std::vector<InFlight> in_order;
        for (size_t i : places) in_order.push_back(due[i]);
        std::sort(in_order.begin(), in_order.end(),
                  [](const InFlight& a, const InFlight& b) { return a.sequence < b.sequence; });
        for (size_t k = 0; k < places.size(); k++) due[places[k]] = in_order[k];
    }
    for (const InFlight& f : due) {
        if (failed()) return;
        deliver(f);
    }

    // Each member's ticker runs every 25 steps with some jitter.
    for (Member& m : members_) {
        if (failed()) return;
        if (!m.up || m.next_tick > now_) continue;
        m.next_tick = now_ + kTickSteps - 3 + rng_() % 7;
        tick(m);
    }

    // Clients find a leader (across a partition, an old one may still think
    // it leads); a burst of proposals fills the window fast.
    if (!failed() && coin(rng_) < options_.propose_rate) {
        std::vector<Member*> up_leaders = leaders();
        if (!up_leaders.empty()) {
            Member& x = *up_leaders[rng_() % up_leaders.size()];
            int burst = 1 + int(rng_() % 8);
            for (int n = 0; n < burst && !failed(); n++) propose(x);
        }
    }
}

// A learner's slot stream is a FIFO link that loses what was in flight when
// it drops; the node's catch-up then streams again from where the learner
// stands.
void SimCluster::restream_to_learners() {
    for (Member& x : members_) {
        x.stream_cursor.clear();
        for (Member& l : members_)
            if (!l.voter && l.up) x.stream_cursor[l.id] = l.applied;
    }
}

bool SimCluster::propose_stop_sign(const StopSign& stop) {
    for (Member& m : members_) {
        if (!m.up || !m.voter || m.core->role != PaxosRole::leader || m.core->sealed ||
            m.configuration + 1 != stop.next_configuration_id)
            continue;
        auto slot = paxos_propose(*m.core, make_stop_value(stop), *m.out);
        if (!slot) continue;
        pump(m);
        return true;
    }
    return false;
}

void SimCluster::heal() {
    partition_.clear();
    cuts_.clear();
    for (Member& m : members_)
        if (!m.up) restart(m);
    restream_to_learners();
}

void SimCluster::kill(uint32_t id) {
    Member* m = find(id);
    if (m && m->up) crash(*m);
}

SettleResult SimCluster::heal_and_settle(int max_ticks) {
    heal();
    const uint64_t start = now_;
    auto elapsed_ticks = [&] { return int((now_ - start + kTickSteps - 1) / kTickSteps); };
    SettleResult result;
    uint64_t target_slot = 0;
    while (!failed() && now_ - start < uint64_t(max_ticks) * kTickSteps) {
        step(false);
        if ((now_ - start) % kTickSteps == 0) restream_to_learners();
        if (target_slot == 0) {
            for (Member& m : members_) {
                if (!m.voter || !m.up || m.core->role != PaxosRole::leader || !in_newest(m)) continue;
                uint64_t before = m.core->next_slot;
                propose(m);
                if (m.core->next_slot != before) target_slot = before;
            }
            continue;
        }
        if (result.decided_after < 0 && chosen_.count(target_slot))
            result.decided_after = elapsed_ticks();
        bool everywhere = true;
        for (Member& m : members_) everywhere = everywhere && (m.applied >= target_slot || !in_newest(m));
        if (everywhere) {
            result.applied_everywhere_after = elapsed_ticks();
            break;
        }
    }
    return result;
}

std::optional<uint64_t> SimCluster::stop_slot(uint64_t configuration) const {
    auto it = stop_slots_.find(configuration);
    if (it == stop_slots_.end()) return std::nullopt;
    return it->second;
}

bool SimCluster::in_newest(const Member& m) const {
    return !m.voter || votes_in(configurations_.rbegin()->second, m.id);
}

void SimCluster::check_configurations() {
    const uint64_t newest = newest_configuration();
    for (Member& m : members_)
        if (m.up) rebuild_applied(m);
    for (const Member& m : members_) {
        if (failed()) return;
        if (!in_newest(m) || (m.up && m.configuration == newest)) continue;
        std::string stop = "no stop sign decided";
        if (m.up && m.core->decided_stop_present)
            stop = "stop sign decided at " + std::to_string(m.core->decided_stop_slot);
        auto known = stop_slots_.find(m.configuration);
        // Only a member that voted in its configuration answers its learns.
        std::string leaders;
        for (const Member& l : members_) {
            if (!l.up || l.configuration != newest || l.core->role != PaxosRole::leader) continue;
            const bool voted = votes_in(configurations_.at(m.configuration), l.id);
            leaders += ", leader " + std::to_string(l.id) + (voted ? " voted" : " did not vote") + " in " +
                       std::to_string(m.configuration);
        }
        fail("node " + std::to_string(m.id) + (m.up ? " is" : " is down,") + " in configuration " +
             std::to_string(m.configuration) + ", applied " + std::to_string(m.applied) + ", " + stop +
             (known == stop_slots_.end() ? std::string() : " (ended at " + std::to_string(known->second) + ")") +
             ", not in " + std::to_string(newest) + leaders);
        return;
    }
}

// A voter new to a configuration starts from the state at the stop sign, as
// a transfer installs it, with an empty journal; it comes up later, when the
// restarts of the faults (or a heal) bring it.
void SimCluster::admit_joiners() {
    for (const Joiner& j : joiners_) {
        if (find(j.id)) continue;
        Member m;
        m.id = j.id;
        m.voter = true;
        m.up = false;
        m.configuration = j.configuration;
        m.entered = {{j.configuration, 0}};
        m.base_applied = j.slot;
        m.base_last_write = j.last_write;
        m.applied = j.slot;
        m.last_write = j.last_write;
        members_.push_back(std::move(m));
        stats_["joined"]++;
    }
    joiners_.clear();
}

}  // namespace qv::sim
