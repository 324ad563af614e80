// A member of configuration 1 (voters 1 to 5) that moved on to configuration
// 2 (node 1 replaced by node 6) while the stop sign's commit was still
// unsynced, and lost it in a power cut. Its identity and registry say 2, and
// its journal keeps what it accepted in 1 past the stop sign, under a ballot
// of 1 (round 5) that outranks every early ballot of 2. Reopened, it must
// report none of it to a candidate of 2, and keep what it votes in 2 once it
// has learned the stop sign again.
#include <memory>

#include "engine/engine_pump.h"
#include "engine/store/identity_file.h"
#include "engine/store/registry_file.h"
#include "platform/power_cut_fs.h"
#include "tests/engine/engine_test_support.h"

namespace qv::test {
namespace {

using platform::PowerCutFs;

constexpr uint32_t kSelf = 5;

PaxosValue pair_value(uint64_t n) {
    Command c;
    c.kind = CommandKind::pair;
    c.pair = {n, 0};
    return make_command_value(c);
}

const PaxosValue kV = pair_value(20), kY = pair_value(30), kX = pair_value(40);

std::vector<RegistryMember> members(std::initializer_list<uint32_t> ids) {
    std::vector<RegistryMember> out;
    for (uint32_t id : ids) {
        auto m = parse_member_endpoint(id, NodeRole::DataVoter, "127.0.0.1:" + std::to_string(7000 + id));
        EXPECT_TRUE(m);
        out.push_back(*m);
    }
    return out;
}

PaxosValue stop_sign_to_2() {
    StopSign stop;
    stop.next_configuration_id = 2;
    for (uint32_t id : {2u, 3u, 4u, 5u, 6u}) stop.voter_ids[stop.member_count++] = id;
    return make_stop_value(stop);
}

PaxosMessage message(MessageKind kind, uint32_t from, uint64_t slot, const PaxosValue& value, Ballot ballot = {}) {
    PaxosMessage m;
    m.kind = kind;
    m.from = from;
    m.to = kSelf;
    m.slot = slot;
    m.value = value;
    m.ballot = ballot;
    return m;
}

// One message as a step of the core, then the pump, as a node takes it.
void take(Engine& e, const PaxosMessage& m) {
    e.output->reset();
    ASSERT_TRUE(paxos_dispatch_message(*e.core, m, *e.output));
    ASSERT_TRUE(engine_pump(e));
}

EngineOptions member_options(const std::string& path) {
    EngineOptions o;
    o.directory = path;
    o.node_id = kSelf;
    o.role = NodeRole::DataVoter;
    o.storage_ceiling = kStandaloneStorageCeiling;
    return o;
}

class ConfigurationStart : public ::testing::Test {
protected:
    // Configuration 1 up to the stop sign at slot 2, then the files of
    // configuration 2 written as a change completed before the journal was
    // synced, then the power cut.
    void SetUp() override {
        fs = std::make_unique<PowerCutFs>(dir.path());
        EngineOptions first = member_options(path);
        first.members = members({1, 2, 3, 4, 5});
        EnginePtr e = open_engine(*fs, first);
        ASSERT_TRUE(e);
        // Leader 1 at round 5: slot 1 decided, V and Y accepted at slots 2
        // and 3 by itself and this member only.
        const Ballot round5{5, 0, 1};
        take(*e, message(MessageKind::accept, 1, 1, pair_value(1), round5));
        take(*e, message(MessageKind::commit, 1, 1, pair_value(1)));
        take(*e, message(MessageKind::accept, 1, 2, kV, round5));
        take(*e, message(MessageKind::accept, 1, 3, kY, round5));
        // Leader 2 at round 7 got the stop sign chosen at slot 2 by {2,3,4}.
        take(*e, message(MessageKind::commit, 2, 2, stop_sign_to_2()));
        ASSERT_EQ(e->applied.applied_slot, 2u);
        auto next = registry_build(e->database_id, 2, members({2, 3, 4, 5, 6}));
        ASSERT_TRUE(next);
        platform::Dir root = e->data_dir.root();
        ASSERT_TRUE(write_registry_blob(*fs, root, *next));
        ASSERT_TRUE(write_registry_pointer(*fs, root, 2));
        ASSERT_TRUE(write_identity_file(*fs, root, e->database_id, 2, kSelf, NodeRole::DataVoter));
        fs->crash_at(fs->op_count());
        e.reset();
        ASSERT_TRUE(fs->power_cut());
    }

    EnginePtr reopen() { return open_engine(*fs, member_options(path)); }

    TempDir dir;
    std::string path = dir / "data";
    std::unique_ptr<PowerCutFs> fs;
};

TEST_F(ConfigurationStart, NothingAcceptedInTheEndedConfigurationIsReportedInTheNextOne) {
    EnginePtr e = reopen();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->configuration_id, 2u);
    // The stop sign's commit is gone, so the slots through it are learned
    // again before the member campaigns.
    EXPECT_EQ(e->applied.applied_slot, 1u);
    EXPECT_TRUE(e->joining);
    EXPECT_FALSE(e->core->campaign_enabled);
    // A candidate of configuration 2 that a nack sent past round 5 asks from
    // the slot after the stop sign: Y at round 5 would outrank what 2 chose
    // there (X at round 1) and be proposed again.
    PaxosMessage prepare = message(MessageKind::prepare, 2, 0, {}, Ballot{6, 0, 2});
    prepare.from_slot = 2;
    e->output->reset();
    ASSERT_TRUE(paxos_dispatch_message(*e->core, prepare, *e->output));
    e->output->confirmWritesDurable();
    bool answered = false;
    for (const PaxosMessage& m : e->output->messagesSlice()) {
        EXPECT_NE(m.kind, MessageKind::nack);
        if (m.kind == MessageKind::promise_range) answered = true;
        if (m.kind != MessageKind::promise) continue;
        EXPECT_FALSE(paxos_value_equal(m.value, kY)) << "slot " << m.slot;
        EXPECT_FALSE(paxos_value_equal(m.value, kV)) << "slot " << m.slot;
    }
    EXPECT_TRUE(answered);
}

// Held from voting until its journal holds the stop sign's commit, the
// member journals its votes of configuration 2 after it: a later open
// keeps them, and leaves out what configuration 1 left past the stop sign.
TEST_F(ConfigurationStart, VotesOfTheNextConfigurationSurviveTheNextOpen) {
    {
        EnginePtr e = reopen();
        ASSERT_TRUE(e);
        EXPECT_TRUE(votes_held(*e));
        take(*e, message(MessageKind::commit, 3, 2, stop_sign_to_2()));
        EXPECT_EQ(e->applied.applied_slot, 2u);
        EXPECT_FALSE(votes_held(*e));
        take(*e, message(MessageKind::accept, 2, 3, kX, Ballot{1, 0, 2}));
    }
    EnginePtr e = reopen();
    ASSERT_TRUE(e);
    EXPECT_FALSE(votes_held(*e));
    EXPECT_FALSE(e->joining);
    const WindowSlot& w = e->core->window[3];
    EXPECT_EQ(w.slot, 3u);
    EXPECT_TRUE(w.accepted && paxos_value_equal(w.accepted_value, kX));
    EXPECT_EQ(w.accepted_ballot, (Ballot{1, 0, 2}));
}

}  // namespace
}  // namespace qv::test
