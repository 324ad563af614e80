// A leader of two voters proposes a write only above decided slots: a value
// proposed while the write's statements ran outside the node mutex (the
// pump's trim, standing in here as a no-op) is waited for, and a write that
// cannot wait is dropped with nothing applied.
#include <mutex>

#include "engine/engine_pump.h"
#include "engine/image_checks.h"
#include "tests/engine/engine_test_support.h"

namespace qv::test {
namespace {

// Node 1 is the engine; node 2 a bare core whose journal is taken as
// durable at once. Messages move only when the test says so.
class TwoVoterLeader : public ::testing::Test {
protected:
    void SetUp() override {
        EngineOptions o = standalone_options(dir / "data");
        o.voter_ids = {1, 2};
        e = open_engine(platform::posix_fs(), o);
        ASSERT_TRUE(e);
        auto state = make_acceptor_state();
        VoterSet voters;
        voters.ids[voters.count++] = 1;
        voters.ids[voters.count++] = 2;
        ASSERT_TRUE(paxos_init_voter(*peer, 2, e->configuration_id, voters, *state, 0, 2));
        paxos_set_campaign(*e->core, true);
        e->output->reset();
        ASSERT_TRUE(paxos_campaign(*e->core, *e->output));
        ASSERT_TRUE(engine_pump(*e));
        exchange();
        ASSERT_TRUE(paxos_is_leader(*e->core));
        // A group's first write creates the engine's own tables, as a node's does.
        ASSERT_TRUE(create_meta_schema(*e));
        exchange();
        auto created = write_sql(*e, "create table t(x)");
        ASSERT_TRUE(created) << error_name(created.error());
        exchange();
        ASSERT_TRUE(leader_caught_up(*e));
    }

    // Carries messages both ways until neither side has anything to send.
    void exchange() {
        for (int round = 0; round < 64; round++) {
            std::vector<PaxosMessage> to_peer;
            to_peer.swap(e->outbox);
            if (to_peer.empty()) return;
            for (const PaxosMessage& m : to_peer) {
                PaxosOutput out;
                ASSERT_TRUE(paxos_dispatch_message(*peer, m, out));
                out.confirmWritesDurable();
                for (const PaxosMessage& answer : out.messagesSlice()) {
                    e->output->reset();
                    ASSERT_TRUE(paxos_dispatch_message(*e->core, answer, *e->output));
                    ASSERT_TRUE(engine_pump(*e));
                }
            }
        }
        FAIL() << "messages never settled";
    }

    // The node's lock around a write, with a value proposed while it is free.
    void install_hooks(std::function<bool()> await) {
        e->write_hooks.release = [this] {
            mutex.unlock();
            e->output->reset();
            auto slot = paxos_propose(*e->core, make_noop_value(), *e->output);
            ASSERT_TRUE(slot);
            proposed_meanwhile = *slot;
            ASSERT_TRUE(engine_pump(*e));
        };
        e->write_hooks.retake = [this] { mutex.lock(); };
        e->write_hooks.await_caught_up = std::move(await);
    }

    Result<WriteOutcome> write_locked(const char* sql) {
        std::lock_guard lock(mutex);
        return write_sql(*e, sql);
    }

    TempDir dir;
    EnginePtr e;
    std::unique_ptr<PaxosCore> peer = make_paxos_core();
    std::mutex mutex;
    uint64_t proposed_meanwhile = 0;
};

TEST_F(TwoVoterLeader, AWriteWaitsForAValueProposedWhileItRanAndIsProposedAboveIt) {
    int waits = 0;
    uint64_t decided_after_wait = 0;
    install_hooks([&] {
        waits++;
        // The wait lets the pump run: the value proposed meanwhile is decided.
        EXPECT_LT(e->core->decided_slot, proposed_meanwhile);
        exchange();
        decided_after_wait = e->core->decided_slot;
        return true;
    });
    auto w = write_locked("insert into t values (1)");
    ASSERT_TRUE(w) << error_name(w.error());
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(decided_after_wait, proposed_meanwhile);
    EXPECT_EQ(w->slot, proposed_meanwhile + 1);
    exchange();
    EXPECT_EQ(e->applied.last_write_slot, w->slot);
    EXPECT_FALSE(e->failed);
    EXPECT_EQ(query(*e, "select count(*) from t"), std::vector<std::string>{"1"});
}

// Without a wait, or once the budget is spent, the write is dropped before
// it takes a slot: its transaction never reaches the log.
TEST_F(TwoVoterLeader, AWriteThatCannotWaitForTheSlotsBelowItIsDropped) {
    const struct {
        const char* name;
        bool hook;
    } cases[] = {{"no wait offered", false}, {"the wait gives up", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install_hooks(c.hook ? std::function<bool()>([] { return false; }) : std::function<bool()>());
        auto w = write_locked("insert into t values (2)");
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error(), Error::LeaderNotReady);
        EXPECT_EQ(e->core->next_slot, proposed_meanwhile + 1);
        EXPECT_TRUE(e->needs_rebuild);
        EXPECT_FALSE(e->write_executing);
        e->write_hooks = {};
        exchange();
        EXPECT_EQ(e->applied.applied_slot, proposed_meanwhile);
        ASSERT_TRUE(rebuild_image(*e));
        ASSERT_TRUE(open_write_connection(e->sql));
        EXPECT_EQ(query(*e, "select count(*) from t"), std::vector<std::string>{"0"});
    }
}

// The core itself refuses a write above an undecided slot, whoever asks.
TEST_F(TwoVoterLeader, TheCoreRefusesAWriteAboveAnUndecidedSlot) {
    e->output->reset();
    ASSERT_TRUE(paxos_propose(*e->core, make_noop_value(), *e->output));
    ASSERT_TRUE(engine_pump(*e));
    WriteEntry w;
    w.database_id = e->database_id;
    w.base_slot = e->applied.last_write_slot;
    const uint64_t next = e->core->next_slot;
    auto refused = paxos_propose(*e->core, make_write_value(w), *e->output);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::UndecidedBelow);
    EXPECT_EQ(e->core->next_slot, next);
    exchange();
    EXPECT_TRUE(leader_caught_up(*e));
}

}  // namespace
}  // namespace qv::test
