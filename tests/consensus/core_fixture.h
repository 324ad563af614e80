// A single consensus core driven by hand: the test plays the engine (it
// confirms each step's records before the next step) and the other members
// (it builds the messages they would send).
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "engine/consensus/paxos_core.h"

namespace qv::test {

inline VoterSet voter_set(std::initializer_list<uint32_t> ids) {
    VoterSet v;
    for (uint32_t id : ids) v.ids[v.count++] = id;
    return v;
}

inline PaxosValue pair_value(uint64_t n) {
    Command c;
    c.kind = CommandKind::pair;
    c.pair = {n, n * 3};
    return make_command_value(c);
}

// A core whose every step walks the whole window for its invariant checks.
inline std::unique_ptr<PaxosCore> whole_walking_core() {
    auto core = make_paxos_core();
    core->walk_whole_window = true;
    return core;
}

class CoreFixture : public ::testing::Test {
protected:
    std::unique_ptr<PaxosCore> core = whole_walking_core();
    std::unique_ptr<AcceptorState> state = make_acceptor_state();
    PaxosOutput out;

    void init_voter(uint32_t id, std::initializer_list<uint32_t> voters, uint64_t applied = 0) {
        ASSERT_TRUE(paxos_init_voter(*core, id, 1, voter_set(voters), *state, applied, id));
    }

    // Runs one step as the engine would and confirms its records.
    Status step(Status s) {
        out.confirmWritesDurable();
        return s;
    }
    Status dispatch(const PaxosMessage& m) { return step(paxos_dispatch_message(*core, m, out)); }

    std::vector<PaxosMessage> sent(MessageKind kind) const {
        std::vector<PaxosMessage> r;
        for (const PaxosMessage& m : out.messagesSlice())
            if (m.kind == kind) r.push_back(m);
        return r;
    }
    std::vector<uint64_t> decided_slots() const {
        std::vector<uint64_t> r;
        for (const DecidedEntry& d : out.decided()) r.push_back(d.slot);
        return r;
    }

    static PaxosMessage msg(MessageKind kind, uint32_t from, uint32_t to) {
        PaxosMessage m;
        m.kind = kind;
        m.from = from;
        m.to = to;
        return m;
    }
    static PaxosMessage accept(uint32_t from, uint32_t to, Ballot b, uint64_t slot, PaxosValue v) {
        PaxosMessage m = msg(MessageKind::accept, from, to);
        m.ballot = b;
        m.slot = slot;
        m.value = v;
        return m;
    }
    static PaxosMessage commit(uint32_t from, uint32_t to, uint64_t slot, PaxosValue v) {
        PaxosMessage m = msg(MessageKind::commit, from, to);
        m.slot = slot;
        m.value = v;
        return m;
    }

    // Feeds back every message the core sent to itself, as the pump does.
    void loop_back() {
        for (int guard = 0; guard < 16; guard++) {
            std::vector<PaxosMessage> self;
            for (const PaxosMessage& m : out.messagesSlice())
                if (m.to == core->node_id) self.push_back(m);
            if (self.empty()) return;
            for (const PaxosMessage& m : self) ASSERT_TRUE(dispatch(m));
        }
    }

    // Makes this core (node id `self`) leader of its group: campaign, its own
    // answers, then empty answers from enough other voters.
    void become_leader(std::initializer_list<uint32_t> others_answering) {
        ASSERT_TRUE(step(paxos_campaign(*core, out)));
        loop_back();
        for (uint32_t v : others_answering) {
            if (core->role == PaxosRole::leader) break;
            PaxosMessage r = msg(MessageKind::promise_range, v, core->node_id);
            r.ballot = core->ballot;
            r.from_slot = core->prepare_from;
            r.to_slot = core->prepare_from + 63;
            ASSERT_TRUE(dispatch(r));
        }
        ASSERT_EQ(core->role, PaxosRole::leader);
    }
};

}  // namespace qv::test
