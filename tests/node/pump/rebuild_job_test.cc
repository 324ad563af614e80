// The rebuild in its three steps, as a node's image worker runs it: the
// replay on a thread of its own while the journal goes on being appended
// (a segment sealed among the appends) leaves the engine exactly as the
// in-place rebuild leaves its twin, and nothing writes meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/maintenance/snapshot.h"
#include "engine/store/data_dir.h"
#include "tests/engine/engine_test_support.h"
#include "tests/engine/parking_fs.h"

namespace qv::test {
namespace {

// Once armed, the first read of a barrier, the replay's first file, waits
// until released.
class BarrierReadParkingFs final : public ParkingFs {
public:
    Result<platform::File> open_at(platform::Dir dir, std::string_view name, const platform::OpenFlags& flags) override {
        if ((name == data_dir_name::kApplied0 || name == data_dir_name::kApplied1) && !flags.write) park_here();
        return inner_.open_at(dir, name, flags);
    }
};

// Writes on both sides of a barrier, the last ones spread over many pages.
void build_data_dir(const std::string& path) {
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
    ASSERT_TRUE(e);
    const char* before[] = {
        "create table t(id integer primary key, v blob)",
        "insert into t(v) values (randomblob(5000)), (randomblob(5000)), (x'01')",
    };
    for (const char* sql : before) ASSERT_TRUE(write_sql(*e, sql)) << sql;
    ASSERT_TRUE(engine_snapshot(*e));
    const char* after[] = {
        "insert into t(v) values (randomblob(300000))",
        "update t set v = randomblob(7000) where id = 2",
        "delete from t where id = 1",
        "create index t_v on t(v)",
    };
    for (const char* sql : after) ASSERT_TRUE(write_sql(*e, sql)) << sql;
}

// What a write that failed after its commit leaves: a transaction in the
// WAL that the log never decided, and the rebuild due.
void leave_undecided_transaction(Engine& e) {
    ASSERT_TRUE(ensure_write_connection(e.sql, true));
    sqlite3* connection = e.sql.write_connection().value();
    ASSERT_EQ(sqlite3_exec(connection, "insert into t(v) values ('undecided')", nullptr, nullptr, nullptr), SQLITE_OK);
    e.needs_rebuild = true;
}

void expect_same_applied(const AppliedState& a, const AppliedState& b) {
    EXPECT_EQ(a.database_id, b.database_id);
    EXPECT_EQ(a.configuration_id, b.configuration_id);
    EXPECT_EQ(a.page_size, b.page_size);
    EXPECT_EQ(a.barrier_generation, b.barrier_generation);
    EXPECT_EQ(a.history_digest, b.history_digest);
    EXPECT_EQ(a.anchor_history_digest, b.anchor_history_digest);
    EXPECT_EQ(a.chain_head, b.chain_head);
    EXPECT_EQ(a.last_write_slot, b.last_write_slot);
    EXPECT_EQ(a.barrier_last_write_slot, b.barrier_last_write_slot);
    EXPECT_EQ(a.last_write_batch_id, b.last_write_batch_id);
    EXPECT_EQ(a.applied_slot, b.applied_slot);
    EXPECT_EQ(a.durable_state_slot, b.durable_state_slot);
    EXPECT_EQ(a.sealed, b.sealed);
    EXPECT_EQ(a.history_configuration_id, b.history_configuration_id);
    for (size_t i = 0; i < kHistoryRingSize; i++) {
        EXPECT_EQ(a.history_ring[i].slot, b.history_ring[i].slot) << i;
        EXPECT_EQ(a.history_ring[i].digest, b.history_ring[i].digest) << i;
    }
}

// What the rebuild leaves besides the applied state.
void expect_rebuilt(Engine& e, const std::vector<std::string>& content) {
    EXPECT_FALSE(e.failed);
    EXPECT_FALSE(e.needs_rebuild);
    EXPECT_FALSE(e.in_flight.active);
    EXPECT_FALSE(e.pages_written.has_value());
    EXPECT_FALSE(e.sql.connection_open());
    EXPECT_FALSE(e.wal_salt.known);
    EXPECT_FALSE(e.wal_decided_salt.known);
    EXPECT_EQ(e.wal_frames_decided, 0u);
    ASSERT_TRUE(ensure_write_connection(e.sql, true));
    EXPECT_EQ(logical_dump(e), content);
    EXPECT_EQ(query(e, "pragma integrity_check"), std::vector<std::string>{"ok"});
}

// Commit records of slots above the replay's last, `count` of them from
// `first` on.
std::vector<PersistRecord> commits_above(uint64_t first, uint64_t count) {
    std::vector<PersistRecord> records(count);
    for (uint64_t i = 0; i < count; i++) {
        records[i].kind = JournalRecordKind::commit;
        records[i].slot = first + i;
        records[i].value = make_noop_value();
    }
    return records;
}

TEST(RebuildJob, AReplayBesideJournalAppendsLeavesTheEngineAsTheInPlaceRebuild) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(build_data_dir(dir / "original"));
    for (const char* twin : {"in-place", "apart"})
        std::filesystem::copy(dir / "original", dir / twin, std::filesystem::copy_options::recursive);

    EnginePtr in_place = open_engine(platform::posix_fs(), standalone_options(dir / "in-place"));
    ASSERT_TRUE(in_place);
    ASSERT_TRUE(ensure_write_connection(in_place->sql, true));
    const std::vector<std::string> content = logical_dump(*in_place);
    ASSERT_NO_FATAL_FAILURE(leave_undecided_transaction(*in_place));
    ASSERT_TRUE(rebuild_image(*in_place));
    ASSERT_NO_FATAL_FAILURE(expect_rebuilt(*in_place, content));

    BarrierReadParkingFs parking;
    EnginePtr apart = open_engine(parking, standalone_options(dir / "apart"));
    ASSERT_TRUE(apart);
    ASSERT_NO_FATAL_FAILURE(leave_undecided_transaction(*apart));
    // Where a node rebuilds on its worker, nothing rebuilds in place, and
    // no write goes on from the image that waits for the rebuild.
    apart->rebuilds_apart = true;
    EXPECT_EQ(rebuild_image(*apart).error(), Error::WriteInFlight);
    auto refused = write_sql(*apart, "insert into t(v) values ('over the undecided one')");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::WriteInFlight);
    EXPECT_TRUE(apart->needs_rebuild);

    auto job = plan_rebuild(*apart);
    ASSERT_TRUE(job) << error_name(job.error());
    EXPECT_FALSE(apart->sql.connection_open());
    parking.arm();
    std::atomic<bool> replayed{false};
    Status replay;
    std::thread worker([&] {
        replay = replay_rebuild(*job);
        replayed = true;
    });
    // The journal as the pump appends it while the replay runs: a whole
    // segment's worth first, so that the active segment the replay was
    // given is sealed, then more until the replay is done.
    const bool parked = parking.wait_parked(10'000);
    uint64_t next = apart->core->decided_slot + 1;
    Status appended = apart->journal->append(commits_above(next, kSegmentRecordLimit + 100));
    next += kSegmentRecordLimit + 100;
    const uint64_t sealed_before = job->journal.sealed.size();
    const uint64_t sealed_now = apart->journal->sealed_segments.size();
    parking.release();
    while (appended && !replayed.load()) {
        appended = apart->journal->append(commits_above(next, 10));
        next += 10;
    }
    worker.join();
    ASSERT_TRUE(parked);
    ASSERT_TRUE(appended) << error_name(appended.error());
    EXPECT_GT(sealed_now, sealed_before);
    ASSERT_TRUE(replay) << error_name(replay.error());
    // Until the finish the engine's own state is the one before the rebuild.
    EXPECT_TRUE(apart->needs_rebuild);
    ASSERT_TRUE(finish_rebuild(*apart, *job, replay));

    expect_same_applied(in_place->applied, apart->applied);
    ASSERT_NO_FATAL_FAILURE(expect_rebuilt(*apart, content));
    EXPECT_TRUE(write_sql(*apart, "insert into t(v) values ('after')"));
}

// A replay that ends below the slot applied before the plan fails the
// engine, whatever the journal held beyond: the core would go on over a gap.
TEST(RebuildJob, AReplayShortOfTheAppliedSlotFailsTheEngine) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(build_data_dir(dir / "data"));
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(dir / "data"));
    ASSERT_TRUE(e);
    ASSERT_NO_FATAL_FAILURE(leave_undecided_transaction(*e));
    auto job = plan_rebuild(*e);
    ASSERT_TRUE(job);
    ASSERT_GT(job->applied_before, job->state.durable_state_slot + 1);
    job->last_slot = job->applied_before - 1;
    Status replay = replay_rebuild(*job);
    ASSERT_TRUE(replay);
    EXPECT_EQ(finish_rebuild(*e, *job, replay).error(), Error::RebuildIncomplete);
    EXPECT_TRUE(e->failed);
    EXPECT_TRUE(e->needs_rebuild);
}

}  // namespace
}  // namespace qv::test
