// A collection keeps every payload the consensus core still names, also one
// no journal record names yet: a value a candidate collected from a peer's
// promise lives only in its core until the election proposes it.
#include <filesystem>

#include "engine/maintenance/reclamation.h"
#include "engine/maintenance/snapshot.h"
#include "tests/maintenance/maintenance_test_support.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Node 1 of the voters 1, 2 and 3 runs an election that a promise from node
// 2 carries a write through, as a candidate whose peer accepted a write its
// leader never got decided. Between the candidate storing that write's
// payload and the end of the election, a collection runs: it must leave the
// payload, or the new leader could never send the accept nor apply the slot.
TEST(ReclamationCoreNames, APayloadCollectedFromAPromiseOutlivesACollectionAndItsSlotDecides) {
    TempDir dir;
    const std::string path = dir / "data";
    {
        // A history with a trim decision, whose payloads a collection may go
        // through.
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        ASSERT_TRUE(write_sql(*e, "create table t(x)"));
        ASSERT_TRUE(write_sql(*e, "insert into t values (1)"));
        ASSERT_TRUE(engine_snapshot(*e));
        ASSERT_GT(e->trim.decision_slot, 0u);
    }
    // The write a peer accepted: the next slot of the same history.
    const std::string peer_path = dir / "peer";
    copy_directory(path, peer_path);
    PaxosValue carried;
    std::vector<uint8_t> payload;
    uint64_t slot = 0;
    EngineHeads peer_heads;
    {
        EnginePtr peer = open_engine(platform::posix_fs(), standalone_options(peer_path));
        ASSERT_TRUE(peer);
        auto written = write_sql(*peer, "insert into t values (2)");
        ASSERT_TRUE(written);
        slot = written->slot;
        carried = peer->core->window[slot % kWindowSlots].decided_value;
        ASSERT_TRUE(carried.is_command(CommandKind::write));
        auto loaded = peer->payloads.load(carried.command.write.payload_digest);
        ASSERT_TRUE(loaded);
        payload = std::move(*loaded);
        peer_heads = heads(*peer);
    }
    const Digest name = carried.command.write.payload_digest;
    const std::string payload_on_disk = path + "/payloads/" + payload_file_name(name);

    EngineOptions options = standalone_options(path);
    options.voter_ids = {1, 2, 3};
    EnginePtr e = open_engine(platform::posix_fs(), options);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->applied.applied_slot + 1, slot);
    ASSERT_FALSE(fs::exists(payload_on_disk));
    auto step = [&](const PaxosMessage& m) {
        e->output->reset();
        ASSERT_TRUE(paxos_dispatch_message(*e->core, m, *e->output));
        ASSERT_TRUE(engine_pump(*e));
    };

    e->output->reset();
    ASSERT_TRUE(paxos_campaign(*e->core, *e->output));
    ASSERT_TRUE(engine_pump(*e));
    ASSERT_EQ(e->core->role, PaxosRole::candidate);
    const Ballot ballot = e->core->ballot;
    // A message from node 2 under the candidate's ballot.
    auto from_peer = [&](MessageKind kind) {
        PaxosMessage m;
        m.kind = kind;
        m.from = 2;
        m.to = 1;
        m.ballot = ballot;
        return m;
    };

    // The promise's payload arrives and is stored first, then the promise.
    ASSERT_TRUE(e->payloads.store(payload));
    PaxosMessage promise = from_peer(MessageKind::promise);
    promise.slot = slot;
    promise.value = carried;
    promise.accepted_ballot = Ballot{1, 0, 2};
    step(promise);
    ASSERT_EQ(e->core->role, PaxosRole::candidate);

    // A collection planned and carried out now.
    auto plan = plan_reclamation(*e);
    ASSERT_TRUE(plan && *plan);
    ASSERT_TRUE((*plan)->collect);
    ReclamationOutcome outcome = carry_out_reclamation(*e->journal, e->payloads, **plan, [] { return false; });
    ASSERT_TRUE(finish_reclamation(*e, **plan, outcome));
    EXPECT_TRUE(outcome.collected);
    EXPECT_TRUE(fs::exists(payload_on_disk));

    // The election ends: the carried write is accepted again and decided.
    PaxosMessage range = from_peer(MessageKind::promise_range);
    range.trim_marker = e->core->trim_marker;
    range.decided_slot = slot - 1;
    range.from_slot = e->core->prepare_from;
    range.to_slot = slot;
    range.count = 1;
    step(range);
    ASSERT_EQ(e->core->role, PaxosRole::leader);
    PaxosMessage accepted = from_peer(MessageKind::accepted);
    accepted.slot = slot;
    step(accepted);
    EXPECT_FALSE(e->failed);
    EXPECT_EQ(heads(*e), peer_heads);
    ASSERT_TRUE(open_write_connection(e->sql));
    EXPECT_EQ(query(*e, "select x from t order by x"), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace qv::test
