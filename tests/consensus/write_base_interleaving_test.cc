// Three cores driven by hand through the interleaving that once left every
// member with a write whose base skipped another: a leader proposes a value
// at s and would propose its write at s + 1 before s is decided; it is cut
// off, the others decide their own write at s, and the first leader wins
// again. The core refuses the write above the undecided slot, and every
// member applies each write on the last write below it.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "engine/consensus/paxos_core.h"

namespace qv {
namespace {

struct Node {
    uint32_t id = 0;
    std::unique_ptr<PaxosCore> core = make_paxos_core();
    PaxosOutput out;
    std::map<uint64_t, PaxosValue> commits;  // its journal's commits
    uint64_t applied = 0;
    uint64_t last_write = 0;
    std::vector<uint64_t> writes;  // slots of the writes it applied
    bool up = true;
};

class Interleaving : public ::testing::Test {
protected:
    void SetUp() override {
        VoterSet voters;
        for (uint32_t id = 1; id <= 3; id++) voters.ids[voters.count++] = id;
        auto state = make_acceptor_state();
        for (uint32_t i = 0; i < 3; i++) {
            nodes[i].id = i + 1;
            ASSERT_TRUE(paxos_init_voter(*nodes[i].core, i + 1, 1, voters, *state, 0, i + 1));
            paxos_set_campaign(*nodes[i].core, true);
        }
    }

    Node& node(uint32_t id) { return nodes[id - 1]; }

    static PaxosValue write_on(uint64_t base, uint8_t tag) {
        WriteEntry w;
        w.base_slot = base;
        w.batch_id[0] = tag;
        return make_write_value(w);
    }

    // The engine's pump for one node: records durable, decided entries
    // applied (each write checked against the last one), learn requests
    // served from its commits, messages to itself fed back.
    void settle(Node& n) {
        for (int guard = 0; guard < 64; guard++) {
            n.out.confirmWritesDurable();
            for (const PersistRecord& r : n.out.records())
                if (r.kind == JournalRecordKind::commit) n.commits.emplace(r.slot, r.value);
            for (const DecidedEntry& d : n.out.decided()) {
                ASSERT_EQ(d.slot, n.applied + 1) << "node " << n.id;
                n.applied = d.slot;
                if (!d.value.is_command(CommandKind::write)) continue;
                EXPECT_EQ(d.value.command.write.base_slot, n.last_write)
                    << "node " << n.id << " applied the write at slot " << d.slot;
                n.last_write = d.slot;
                n.writes.push_back(d.slot);
            }
            std::vector<PaxosMessage> self;
            for (const PaxosMessage& m : n.out.messagesSlice()) (m.to == n.id ? self : wire).push_back(m);
            for (const LearnRequest& req : n.out.learn_requests()) {
                for (auto it = n.commits.lower_bound(req.from_slot);
                     it != n.commits.end() && it->first < req.from_slot + req.count; ++it) {
                    PaxosMessage c;
                    c.kind = MessageKind::commit;
                    c.from = n.id;
                    c.to = req.requester;
                    c.slot = it->first;
                    c.value = it->second;
                    wire.push_back(c);
                }
            }
            paxos_advance_memory_floor(*n.core, n.core->decided_slot);
            n.out.reset();
            if (self.empty()) return;
            for (const PaxosMessage& m : self) ASSERT_TRUE(paxos_dispatch_message(*n.core, m, n.out));
        }
        FAIL() << "node " << n.id << " never settled";
    }

    bool linked(uint32_t a, uint32_t b) const { return !cut.count(a) && !cut.count(b); }

    // Delivers what is on the wire until nothing is left; messages to a node
    // that is down or across the cut are lost.
    void deliver() {
        for (int round = 0; round < 256 && !wire.empty(); round++) {
            std::vector<PaxosMessage> batch;
            batch.swap(wire);
            for (const PaxosMessage& m : batch) {
                Node& to = node(m.to);
                if (!to.up || !node(m.from).up || !linked(m.from, m.to)) continue;
                ASSERT_TRUE(paxos_dispatch_message(*to.core, m, to.out));
                settle(to);
            }
        }
        ASSERT_TRUE(wire.empty());
    }

    // Ticks every node that is up until `done` holds; false after `ticks`.
    bool tick_until(const std::function<bool()>& done, int ticks = 400) {
        for (int t = 0; t < ticks; t++) {
            if (done()) return true;
            for (Node& n : nodes) {
                if (!n.up) continue;
                EXPECT_TRUE(paxos_tick(*n.core, n.out));
                settle(n);
            }
            deliver();
        }
        return done();
    }

    Node* leader_among(std::initializer_list<uint32_t> ids) {
        for (uint32_t id : ids)
            if (node(id).up && paxos_is_leader(*node(id).core)) return &node(id);
        return nullptr;
    }

    Result<uint64_t> propose(Node& n, const PaxosValue& v) {
        auto slot = paxos_propose(*n.core, v, n.out);
        if (slot) settle(n);
        return slot;
    }

    std::array<Node, 3> nodes;
    std::vector<PaxosMessage> wire;
    std::set<uint32_t> cut;
};

TEST_F(Interleaving, AWriteIsNeverProposedAboveAnUndecidedSlot) {
    // Node 1 leads and writes A at slot 1.
    ASSERT_TRUE(tick_until([&] { return leader_among({1, 2, 3}) != nullptr; }));
    Node* first = leader_among({1, 2, 3});
    ASSERT_TRUE(tick_until([&] { return first->applied + 1 >= first->core->next_slot; }));
    auto a = propose(*first, write_on(first->last_write, 0xA));
    ASSERT_TRUE(a);
    deliver();
    for (Node& n : nodes) ASSERT_EQ(n.last_write, *a);

    // A value proposed at s (the pump's trim) loses its accepts; the write
    // that would follow at s + 1 is refused while s is undecided.
    Command trim;
    trim.kind = CommandKind::pair;
    trim.pair = {1, 1};
    auto s = propose(*first, make_command_value(trim));
    ASSERT_TRUE(s);
    wire.clear();
    auto refused = paxos_propose(*first->core, write_on(first->last_write, 0xB), first->out);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::UndecidedBelow);

    // Cut off, the first leader steps down; the others elect one of theirs,
    // which decides its own write X at s.
    cut.insert(first->id);
    std::vector<uint32_t> rest;
    for (Node& n : nodes)
        if (&n != first) rest.push_back(n.id);
    ASSERT_TRUE(tick_until([&] { return leader_among({rest[0], rest[1]}) != nullptr; }));
    Node* second = leader_among({rest[0], rest[1]});
    ASSERT_TRUE(tick_until([&] { return second->applied + 1 >= second->core->next_slot; }));
    auto x = propose(*second, write_on(second->last_write, 0xC));
    ASSERT_TRUE(x);
    EXPECT_EQ(*x, *s);
    deliver();

    // The second leader dies; the first comes back and leads with the third.
    second->up = false;
    cut.clear();
    Node* third = &node(rest[0] == second->id ? rest[1] : rest[0]);
    ASSERT_TRUE(tick_until([&] {
        Node* l = leader_among({first->id, third->id});
        return l != nullptr && l->applied + 1 >= l->core->next_slot && l->applied >= *x;
    }));
    Node* last = leader_among({first->id, third->id});
    auto w = propose(*last, write_on(last->last_write, 0xD));
    ASSERT_TRUE(w);
    deliver();

    // Back, the second learns what it missed; every member applied A, X
    // and the last write, each on the one before it.
    second->up = true;
    ASSERT_TRUE(tick_until([&] {
        for (Node& n : nodes)
            if (n.applied < *w) return false;
        return true;
    }));
    for (Node& n : nodes) EXPECT_EQ(n.writes, (std::vector<uint64_t>{*a, *x, *w})) << "node " << n.id;
}

}  // namespace
}  // namespace qv
