// The snapshot: a durable image recorded in a barrier that a restart rebuilds
// from, the trim a standalone voter takes at once, and the refusals.
#include <filesystem>

#include "engine/maintenance/snapshot.h"
#include "engine/store/applied_barrier.h"
#include "engine/store/durable_file.h"
#include "tests/engine/counting_fs.h"
#include "tests/maintenance/maintenance_test_support.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

std::optional<AppliedBarrier> newest_barrier(Engine& e) {
    return applied_barrier_load(*e.fs, e.journal->consensus_dir(), e.database_id);
}

TEST(Snapshot, RecordsTheAppliedImageAndTrimsAStandaloneLogToIt) {
    TempDir dir;
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(dir / "data"));
    ASSERT_TRUE(e);
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    for (int i = 0; i < 3; i++) ASSERT_TRUE(write_sql(*e, "insert into t values (randomblob(5000))"));
    ASSERT_EQ(e->trim.trim_slot, 0u);
    const uint64_t applied = e->applied.applied_slot;
    const AppliedState before = e->applied;
    const size_t payloads = payload_files(dir / "data").size();

    ASSERT_TRUE(engine_snapshot(*e));

    auto barrier = newest_barrier(*e);
    ASSERT_TRUE(barrier);
    EXPECT_EQ(barrier->generation, 1u);
    EXPECT_EQ(barrier->applied_slot, applied);
    EXPECT_EQ(barrier->chain_head, before.chain_head);
    EXPECT_EQ(barrier->history_digest, before.history_digest);
    EXPECT_EQ(barrier->last_write_slot, before.last_write_slot);
    EXPECT_EQ(barrier->last_write_batch_id, before.last_write_batch_id);
    EXPECT_EQ(barrier->page_size, 4096u);
    // The WAL was folded in: the database file alone is the whole image.
    EXPECT_EQ(barrier->page_count * barrier->page_size, fs::file_size(dir / "data/current.db"));
    EXPECT_EQ(fs::file_size(dir / "data/current.db-wal"), 0u);
    EXPECT_EQ(e->applied.durable_state_slot, applied);
    EXPECT_EQ(e->applied.anchor_history_digest, before.history_digest);
    EXPECT_NE(e->anchor_time_ns, 0u);

    // The trim decision took the next slot and was adopted in the same call.
    EXPECT_EQ(e->trim.trim_slot, applied);
    EXPECT_EQ(e->trim.decision_slot, applied + 1);
    EXPECT_EQ(e->trim.anchor_digest, before.history_digest);
    EXPECT_EQ(e->applied.applied_slot, applied + 1);
    EXPECT_EQ(e->payload_gc_watermark, applied + 1);
    auto trim_file = read_small_file(platform::posix_fs(), e->journal->consensus_dir(), "TRIM", 193);
    ASSERT_TRUE(trim_file);
    auto trim = decode_trim_record(*trim_file);
    ASSERT_TRUE(trim);
    EXPECT_EQ(*trim, e->trim);
    // Every write is still in the journal, so no payload went.
    EXPECT_EQ(payload_files(dir / "data").size(), payloads);
}

// A member of a group leaves trimming to its node: the snapshot records the
// barrier only, and a second one finds nothing new to record.
TEST(Snapshot, AGroupMemberRecordsWithoutTrimmingAndThenWritesNothing) {
    TempDir dir;
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(dir / "data"));
    ASSERT_TRUE(e);
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    e->standalone = false;
    ASSERT_TRUE(engine_snapshot(*e));
    EXPECT_EQ(e->applied.durable_state_slot, e->applied.applied_slot);
    EXPECT_EQ(e->trim.trim_slot, 0u);
    EXPECT_EQ(e->trim.decision_slot, 0u);
    uint64_t generation = e->applied.barrier_generation;
    uint64_t slot = e->applied.applied_slot;
    std::string barriers = read_text(dir / "data/consensus/APPLIED.0") + read_text(dir / "data/consensus/APPLIED.1");

    ASSERT_TRUE(engine_snapshot(*e));
    EXPECT_EQ(e->applied.barrier_generation, generation);
    EXPECT_EQ(e->applied.applied_slot, slot);
    EXPECT_EQ(read_text(dir / "data/consensus/APPLIED.0") + read_text(dir / "data/consensus/APPLIED.1"), barriers);
}

TEST(Snapshot, RefusesWhileTheEngineCannotRecordItsImage) {
    struct Case {
        const char* name;
        std::function<void(Engine&)> arrange;
        Error expected;
    };
    const Case cases[] = {
        {"failed engine", [](Engine& e) { e.failed = true; }, Error::StorageFailed},
        {"live transaction", [](Engine& e) { e.live_open = true; }, Error::TransactionOpen},
        {"write in flight", [](Engine& e) { e.in_flight.active = true; }, Error::WriteInFlight},
        {"role without a local store", [](Engine& e) { e.capabilities.has_local_store = false; },
         Error::RoleCannotWrite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(dir / "data"));
        ASSERT_TRUE(e);
        ASSERT_TRUE(write_sql(*e, "create table t(x)"));
        c.arrange(*e);
        Status st = engine_snapshot(*e);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), c.expected);
        EXPECT_EQ(e->applied.durable_state_slot, 0u);
        EXPECT_FALSE(newest_barrier(*e));
        // Undo the arrangement so the close is an ordinary one.
        e->failed = false;
        e->live_open = false;
        e->in_flight = {};
    }
}

TEST(Snapshot, APendingRebuildRunsFirst) {
    TempDir dir;
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(dir / "data"));
    ASSERT_TRUE(e);
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    ASSERT_TRUE(write_sql(*e, "insert into t values (1)"));
    e->needs_rebuild = true;
    ASSERT_TRUE(engine_snapshot(*e));
    EXPECT_FALSE(e->needs_rebuild);
    auto barrier = newest_barrier(*e);
    ASSERT_TRUE(barrier);
    EXPECT_EQ(barrier->page_count * barrier->page_size, fs::file_size(dir / "data/current.db"));
    ASSERT_TRUE(write_sql(*e, "insert into t values (2)"));
    EXPECT_EQ(query(*e, "select x from t order by x"), (std::vector<std::string>{"1", "2"}));
}

// Commit records alone reach the journal without a sync; the barrier must
// never name a slot the journal could still lose.
TEST(Snapshot, SyncsTheJournalBeforeTheBarrierIsWritten) {
    TempDir dir;
    CountingFs counting;
    EnginePtr e = open_engine(counting, standalone_options(dir / "data"));
    ASSERT_TRUE(e);
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    int journal_fd = e->journal->active.file.fd;
    counting.log.clear();
    ASSERT_TRUE(engine_snapshot(*e));
    // The first file the snapshot writes through the file layer is the
    // barrier's temporary file.
    auto first_write = std::find_if(counting.log.begin(), counting.log.end(), [](auto& ev) { return ev.first == 'w'; });
    ASSERT_NE(first_write, counting.log.end());
    EXPECT_NE(first_write->second, journal_fd);
    EXPECT_NE(std::find(counting.log.begin(), first_write, std::make_pair('s', journal_fd)), first_write);
}

TEST(Snapshot, AFailedBarrierWriteLeavesTheDurableSlotAndTheNewestBarrier) {
    TempDir dir;
    FaultFs faulty;
    EnginePtr e = open_engine(faulty, standalone_options(dir / "data"));
    ASSERT_TRUE(e);
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    ASSERT_TRUE(engine_snapshot(*e));
    ASSERT_TRUE(write_sql(*e, "insert into t values (1)"));
    const uint64_t durable = e->applied.durable_state_slot;
    const uint64_t generation = e->applied.barrier_generation;

    faulty.fail_name = [](std::string_view name) -> std::optional<Error> {
        if (name.starts_with("APPLIED.")) return Error::NoSpaceLeft;
        return std::nullopt;
    };
    Status st = engine_snapshot(*e);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), Error::NoSpaceLeft);
    EXPECT_EQ(e->applied.durable_state_slot, durable);
    EXPECT_FALSE(e->failed);
    auto barrier = newest_barrier(*e);
    ASSERT_TRUE(barrier);
    EXPECT_EQ(barrier->generation, generation);
    // No temporary file is left behind in consensus/.
    for (const auto& entry : fs::directory_iterator(dir / "data/consensus")) {
        EXPECT_FALSE(is_temporary_name(entry.path().filename().string())) << entry.path();
    }

    faulty.fail_name = nullptr;
    ASSERT_TRUE(engine_snapshot(*e));
    barrier = newest_barrier(*e);
    ASSERT_TRUE(barrier);
    // The failed attempt used up its generation: the retry never overwrote
    // the newest barrier on disk.
    EXPECT_EQ(barrier->generation, generation + 2);
    EXPECT_GT(e->applied.durable_state_slot, durable);
    e.reset();
    e = open_engine(platform::posix_fs(), standalone_options(dir / "data"));
    ASSERT_TRUE(e);
    EXPECT_EQ(query(*e, "select x from t"), std::vector<std::string>{"1"});
}

// Writes keep going after a snapshot folded and emptied the WAL, and a
// restart rebuilds from the barrier plus what followed it.
TEST(Snapshot, WritesAfterASnapshotSurviveARestart) {
    TempDir dir;
    std::string path = dir / "data";
    std::string crashed = dir / "crashed";
    EngineHeads live;
    {
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        ASSERT_TRUE(write_sql(*e, "create table t(x)"));
        ASSERT_TRUE(write_sql(*e, "insert into t values (1)"));
        ASSERT_TRUE(engine_snapshot(*e));
        ASSERT_TRUE(write_sql(*e, "insert into t values (2)"));
        ASSERT_TRUE(write_sql(*e, "insert into t values (3)"));
        ASSERT_TRUE(engine_snapshot(*e));
        ASSERT_TRUE(write_sql(*e, "insert into t values (4)"));
        live = heads(*e);
        // The files as a process that died here leaves them: row 4 only in
        // the WAL, which the rebuild discards.
        copy_directory(path, crashed);
    }
    for (const std::string& p : {path, crashed}) {
        SCOPED_TRACE(p);
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(p));
        ASSERT_TRUE(e);
        EXPECT_EQ(heads(*e), live);
        EXPECT_EQ(e->applied.barrier_generation, 2u);
        EXPECT_EQ(e->applied.durable_state_slot, live.applied_slot - 2);
        EXPECT_EQ(query(*e, "select x from t order by x"), (std::vector<std::string>{"1", "2", "3", "4"}));
    }
}

// A workload with a snapshot half way: the trim decision and the barrier
// change nothing that a rebuild from the journal alone would not reproduce.
TEST(RebuildEquivalence, ASnapshotHalfWayRebuildsFromTheJournalAlone) {
    TempDir dir;
    std::string original = dir / "original";
    std::vector<std::string> before;
    EngineHeads live;
    {
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(original));
        ASSERT_TRUE(e);
        const char* first_half[] = {
            "create table docs(id integer primary key, title text, body text)",
            "create index docs_title on docs(title)",
            "create virtual table docs_fts using fts5(title, body)",
            "insert into docs(title, body) values ('alpha', 'the first document'), ('beta', 'a second one')",
            "insert into docs_fts(title, body) select title, body from docs",
            "create table blobs(b blob)",
            "insert into blobs values (randomblob(300000))",
        };
        const char* second_half[] = {
            "update docs set body = body || ' (edited)' where id = 2",
            "delete from blobs",
            "insert into blobs values (x'00ff'), (null), (3.5)",
            "alter table docs add column tag text default 'x'",
            "insert into docs(title, body, tag) values ('gamma', 'third', 'y')",
        };
        for (const char* sql : first_half) ASSERT_TRUE(write_sql(*e, sql)) << sql;
        ASSERT_TRUE(engine_snapshot(*e));
        for (const char* sql : second_half) ASSERT_TRUE(write_sql(*e, sql)) << sql;
        before = logical_dump(*e);
        live = heads(*e);
    }
    std::string copy = dir / "copy";
    copy_directory(original, copy);
    for (const char* name : {"current.db", "current.db-wal", "current.db-shm", "consensus/APPLIED.0",
                             "consensus/APPLIED.1"}) {
        fs::remove(copy + "/" + name);
    }
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(copy));
    ASSERT_TRUE(e);
    EXPECT_EQ(heads(*e), live);
    EXPECT_EQ(logical_dump(*e), before);
    EXPECT_EQ(query(*e, "select rowid from docs_fts where docs_fts match 'second'"), std::vector<std::string>{"2"});
    EXPECT_EQ(query(*e, "pragma integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace qv::test
