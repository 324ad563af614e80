// The integrity check: each kind of damage shows in its own finding, and
// findings are a report, never an error of the call.
#include <filesystem>
#include <fstream>

#include "engine/maintenance/integrity_check.h"
#include "engine/maintenance/snapshot.h"
#include "engine/store/applied_barrier.h"
#include "tests/maintenance/maintenance_test_support.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// The report's three findings as one value, so EXPECT_EQ compares them together and prints which
// one differs.
struct Findings {
    bool sqlite_ok, chain_ok, payloads_ok;
    bool operator==(const Findings&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Findings& f) {
    return os << "{sqlite " << f.sqlite_ok << ", chain " << f.chain_ok << ", payloads " << f.payloads_ok << "}";
}

// Returns all three findings false when the call itself errors. It also checks that all_ok is
// exactly the conjunction of the three findings.
Findings check(Engine& e) {
    auto report = engine_integrity_check(e);
    EXPECT_TRUE(report) << error_name(report.error());
    if (!report) return {false, false, false};
    EXPECT_EQ(report->all_ok(), report->sqlite_ok && report->chain_ok && report->payloads_ok);
    return {report->sqlite_ok, report->chain_ok, report->payloads_ok};
}

void flip_byte(const std::string& path, uint64_t offset) {
    // Opened for both reading and writing so the file is not truncated. XOR with a nonzero mask
    // always changes the byte, and the length stays the same.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(std::streamoff(offset));
    char c = 0;
    f.read(&c, 1);
    f.seekp(std::streamoff(offset));
    c = char(c ^ 0x5a);
    f.write(&c, 1);
}

// The payload file of the newest write.
std::string newest_payload(const std::string& path, const std::vector<std::string>& before) {
    std::vector<std::string> after = payload_files(path);
    std::vector<std::string> added;
    // Relies on both lists being in sorted order, as set_difference requires. Exactly one new file
    // is expected, and an empty return is rejected by the caller.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    EXPECT_EQ(added.size(), 1u);
    return added.empty() ? "" : path + "/payloads/" + added[0];
}

TEST(IntegrityCheck, AHealthyDirectoryPassesBeforeAndAfterASnapshot) {
    TempDir dir;
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(dir / "data"));
    ASSERT_TRUE(e);
    EXPECT_EQ(check(*e), (Findings{true, true, true}));
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    ASSERT_TRUE(write_sql(*e, "insert into t values (1), (2)"));
    EXPECT_EQ(check(*e), (Findings{true, true, true}));
    ASSERT_TRUE(engine_snapshot(*e));
    ASSERT_TRUE(write_sql(*e, "insert into t values (3)"));
    EXPECT_EQ(check(*e), (Findings{true, true, true}));
}

// A member of a group that has decided nothing yet has no image, rightly.
TEST(IntegrityCheck, NoImageIsHealthyOnlyWhileNothingIsDecided) {
    TempDir dir;
    EngineOptions o = standalone_options(dir / "data");
    // With two voters and nothing decided, no image exists, and the check must still report every
    // finding healthy.
    o.voter_ids = {1, 2};
    EnginePtr e = open_engine(platform::posix_fs(), o);
    ASSERT_TRUE(e);
    ASSERT_FALSE(fs::exists(dir / "data/current.db"));
    ASSERT_EQ(e->core->decided_slot, 0u);
    EXPECT_EQ(check(*e), (Findings{true, true, true}));
}

TEST(IntegrityCheck, EachKindOfDamageShowsInItsOwnFinding) {
    struct Case {
        const char* name;
        // Damages the directory after the workload; gets the payload file of
        // the newest write.
        std::function<void(Engine&, const std::string& dir, const std::string& newest)> damage;
        Findings expected;
    };
    const Case cases[] = {
        {"a retained write's payload removed",
         [](Engine&, const std::string&, const std::string& newest) { fs::remove(newest); },
         {true, true, false}},
        {"a retained write's payload damaged",
         [](Engine&, const std::string&, const std::string& newest) { flip_byte(newest, 100); },
         {true, true, false}},
        {"a journal record damaged",
         [](Engine& e, const std::string& dir, const std::string&) {
             // Flips a byte three bytes before the active segment's end, inside the last data
             // written to the journal.
             flip_byte(dir + "/consensus/" + segment_file_name(e.journal->active_first_slot),
                       e.journal->active.end_offset - 3);
         },
         {true, false, true}},
        {"a barrier whose chain head the journal does not continue",
         [](Engine& e, const std::string&, const std::string&) {
             // Rewrites the barrier with one bit of its chain head flipped and its generation
             // raised, so it names a head the journal does not continue.
             auto barrier = applied_barrier_load(*e.fs, e.journal->consensus_dir(), e.database_id);
             ASSERT_TRUE(barrier);
             barrier->generation++;
             barrier->chain_head[0] ^= 1;
             ASSERT_TRUE(applied_barrier_write(*e.fs, e.journal->consensus_dir(), *barrier));
         },
         {true, false, true}},
        {"an image page damaged",
         [](Engine& e, const std::string& dir, const std::string&) {
             // Checkpointing on close moves the WAL's pages into current.db, so the flips land on
             // the image file itself. The loop leaves the first 4096 bytes alone and flips 64
             // bytes from offset 8 of each later 4096-byte block.
             close_write_connection(e.sql, WalOnClose::checkpoint);
             std::string db = dir + "/current.db";
             for (uint64_t at = 4096; at < fs::file_size(db); at += 4096) {
                 for (uint64_t i = 0; i < 64; i++) flip_byte(db, at + 8 + i);
             }
         },
         {false, true, true}},
        {"the image gone after slots were decided",
         [](Engine& e, const std::string& dir, const std::string&) {
             // Slots have been decided here, so a missing image is a finding, unlike the two-voter
             // case above.
             close_write_connection(e.sql, WalOnClose::checkpoint);
             fs::remove(dir + "/current.db");
         },
         {false, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir / "data";
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        ASSERT_TRUE(write_sql(*e, "create table t(x)"));
        ASSERT_TRUE(write_sql(*e, "create index tx on t(x)"));
        ASSERT_TRUE(write_sql(*e, "insert into t values (1), (2)"));
        ASSERT_TRUE(engine_snapshot(*e));
        // Taken after the snapshot, so the single write that follows adds exactly one payload
        // file.
        std::vector<std::string> before = payload_files(path);
        ASSERT_TRUE(write_sql(*e, "with recursive n(i) as (select 1 union all select i + 1 from n where i < 200) "
                                   "insert into t select randomblob(100) from n"));
        std::string newest = newest_payload(path, before);
        ASSERT_FALSE(newest.empty());
        c.damage(*e, path, newest);
        EXPECT_EQ(check(*e), c.expected);
        // Damage is reported as findings and does not mark the engine failed.
        EXPECT_FALSE(e->failed);
    }
}

TEST(IntegrityCheck, AFailedEngineIsAnErrorAndAPendingRebuildRunsFirst) {
    TempDir dir;
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(dir / "data"));
    ASSERT_TRUE(e);
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    // A pending rebuild is carried out by the check, which then reports healthy and clears the
    // flag.
    e->needs_rebuild = true;
    EXPECT_EQ(check(*e), (Findings{true, true, true}));
    EXPECT_FALSE(e->needs_rebuild);
    // A failed engine makes the call itself return an error rather than a report.
    e->failed = true;
    auto report = engine_integrity_check(*e);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), Error::StorageFailed);
    e->failed = false;
}

}  // namespace
}  // namespace qv::test
