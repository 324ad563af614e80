// A standalone engine driven through the core and the pump alone: writes
// built outside SQLite's write connection, proposed, journaled, decided and
// applied page by page into current.db, then brought back by a reopen; the
// history across a stop sign; and what a rebuild or a kill may not break.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "engine/engine_pump.h"
#include "engine/maintenance/snapshot.h"
#include "engine/sql/read_query_engine.h"
#include "engine/store/applied_barrier.h"
#include "engine/store/hash_chain.h"
#include "engine/store/identity_file.h"
#include "platform/failpoint.h"
#include "tests/engine/counting_fs.h"
#include "tests/engine/engine_test_support.h"
#include "tests/platform/child_process.h"
#include "util/hex.h"

namespace qv::test {
namespace {

void exec_or_fail(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << (message ? message : "?");
    }
    sqlite3_free(message);
}

// The image `sql` leaves behind when run on a copy of `current`, with the
// meta row that names `batch` as the last applied write.
std::string next_image(const std::string& scratch, const std::string& current, const std::string& sql,
                       const BatchId& batch) {
    std::filesystem::copy_file(current, scratch, std::filesystem::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(scratch.c_str(), &db), SQLITE_OK);
    exec_or_fail(db, "begin; " + sql + "; insert or replace into __qavel_meta(key, value) values ('batch_id', '" +
                         hex_bytes_in_order(batch) + "'); commit");
    sqlite3_close(db);
    return read_text(scratch);
}

// Every page of `image` as one range, the last page carrying the size.
std::vector<uint8_t> whole_image_payload(const std::string& image, const DatabaseId& database_id) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
    uint32_t pages = uint32_t(image.size() / kEnginePageSize);
    std::vector<PayloadPage> list;
    for (uint32_t i = 0; i < pages; i++) {
        PayloadPage p;
        p.descriptor = {i + 1, i + 1 == pages ? pages : 0};
        p.image = std::span<const uint8_t>(bytes + uint64_t(i) * kEnginePageSize, kEnginePageSize);
        list.push_back(p);
    }
    PayloadRange range;
    range.page_count = pages;
    range.change_count = 1;
    return encode_payload(kEnginePageSize, database_id, std::span(&range, 1), list);
}

// Proposes the write of the stored `payload` as the next slot and pumps it
// through.
Result<uint64_t> propose_stored(Engine& e, const Digest& digest, const std::vector<uint8_t>& payload,
                                const BatchId& batch) {
    WriteEntry w;
    w.database_id = e.database_id;
    w.batch_id = batch;
    w.base_slot = e.applied.last_write_slot;
    w.base_chain = e.applied.chain_head;
    w.payload_digest = digest;
    w.payload_length = payload.size();
    w.range_count = 1;
    w.page_count = uint32_t(payload.size() / (kEnginePageSize + kPayloadDescriptorSize));
    w.result_chain = chain_step(w.base_chain, w);
    e.output->reset();
    QV_ASSIGN_OR_RETURN(uint64_t slot, paxos_propose(*e.core, make_write_value(w), *e.output));
    QV_TRY(engine_pump(e));
    return slot;
}

Result<uint64_t> propose_write(Engine& e, const std::vector<uint8_t>& payload, const BatchId& batch) {
    QV_ASSIGN_OR_RETURN(Digest digest, e.payloads.store(payload));
    return propose_stored(e, digest, payload, batch);
}

// The core learns `value` decided at `slot`, as from a commit, and the pump
// carries out what it emits.
Status learn(Engine& e, uint64_t slot, const PaxosValue& value) {
    e.output->reset();
    QV_TRY(paxos_commit_slot(*e.core, slot, value, *e.output));
    return engine_pump(e);
}

TEST(PumpHarness, SyntheticWritesAppliedByThePumpSurviveAReopenByteForByte) {
    TempDir dir;
    std::string path = dir / "data";
    std::string current = path + "/current.db";
    EngineHeads live;
    std::string image;
    {
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        ASSERT_TRUE(paxos_is_leader(*e->core));
        // From here on the pump writes the pages itself.
        close_write_connection(e->sql, WalOnClose::checkpoint);
        const char* statements[] = {
            "create table t(id integer primary key, v text)",
            "with recursive c(i) as (select 1 union all select i + 1 from c where i < 300) "
            "insert into t(v) select printf('row %d', i) from c",
            "update t set v = upper(v) where id % 7 = 0",
            "delete from t where id > 250",
        };
        uint8_t n = 0;
        for (const char* sql : statements) {
            SCOPED_TRACE(sql);
            BatchId batch{};
            batch[0] = ++n;
            image = next_image(dir / "scratch.db", current, sql, batch);
            auto slot = propose_write(*e, whole_image_payload(image, e->database_id), batch);
            ASSERT_TRUE(slot) << error_name(slot.error());
            EXPECT_FALSE(e->failed);
            EXPECT_FALSE(e->needs_rebuild);
            EXPECT_EQ(e->applied.applied_slot, *slot);
            EXPECT_EQ(e->applied.last_write_slot, *slot);
            EXPECT_EQ(e->applied_writes[*slot % kAppliedWriteRingSize].batch_id, batch);
            EXPECT_EQ(e->applied.history_ring[*slot % kHistoryRingSize].digest, e->applied.history_digest);
            EXPECT_FALSE(e->journal_unsynced);
            EXPECT_EQ(read_text(current), image);
        }
        live = heads(*e);
    }
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
    ASSERT_TRUE(e);
    EXPECT_EQ(heads(*e), live);
    EXPECT_EQ(read_text(current), image);
    EXPECT_EQ(query(*e, "select count(*), sum(v = upper(v)) from t"), std::vector<std::string>{"250|35"});
    EXPECT_TRUE(write_sql(*e, "insert into t(v) values ('after')"));
}

// Writes several times the apply's read buffer land byte for byte; one whose
// stored payload was damaged in its last page fails the engine before any
// page reaches the image.
TEST(PumpHarness, ALargeWriteAppliesWholeAndADamagedOneTouchesNothing) {
    TempDir dir;
    std::string path = dir / "data";
    std::string current = path + "/current.db";
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
    ASSERT_TRUE(e);
    ASSERT_TRUE(write_sql(*e, "create table t(id integer primary key, v blob)"));
    close_write_connection(e->sql, WalOnClose::checkpoint);
    const char* fill = "with recursive c(i) as (select 1 union all select i + 1 from c where i < 2000) "
                       "insert into t(v) select randomblob(2000) from c";
    BatchId batch{};
    batch[0] = 1;
    std::string image = next_image(dir / "scratch.db", current, fill, batch);
    auto payload = whole_image_payload(image, e->database_id);
    ASSERT_GT(payload.size(), 3 * kPayloadPieceBytes);
    ASSERT_TRUE(propose_write(*e, payload, batch));
    ASSERT_FALSE(e->failed);
    ASSERT_EQ(read_text(current), image);

    batch[0] = 2;
    std::string next = next_image(dir / "scratch.db", current, "update t set v = randomblob(2000)", batch);
    payload = whole_image_payload(next, e->database_id);
    auto digest = e->payloads.store(payload);
    ASSERT_TRUE(digest);
    std::string stored = path + "/payloads/" + payload_file_name(*digest);
    std::string bytes = read_text(stored);
    bytes.back() ^= 1;
    write_text(stored, bytes);
    auto slot = propose_stored(*e, *digest, payload, batch);
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error(), Error::PayloadMissing);
    EXPECT_TRUE(e->failed);
    EXPECT_EQ(read_text(current), image);
}

// After a stop sign the slots of the next configuration step under its id.
// A member reopened under that id rebuilds the same history it held live.
TEST(PumpHarness, HistoryAfterAStopSignIsRebuiltUnderTheNextConfiguration) {
    TempDir dir;
    std::string path = dir / "data";
    EngineHeads live;
    DatabaseId database_id{};
    {
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        ASSERT_TRUE(write_sql(*e, "create table t(x)"));
        PaxosValue stop_value = stop_sign_to_configuration_2();
        e->output->reset();
        auto slot = paxos_propose(*e->core, stop_value, *e->output);
        ASSERT_TRUE(slot) << error_name(slot.error());
        ASSERT_TRUE(engine_pump(*e));
        ASSERT_TRUE(e->sealed());
        // The change completes: the member serves configuration 2 and learns
        // the first slots decided under it.
        e->configuration_id = 2;
        e->applied.configuration_id = 2;
        PaxosOutput& out = *e->output;
        out.reset();
        for (uint64_t s = *slot + 1; s <= *slot + 2; s++) {
            PersistRecord commit;
            commit.kind = JournalRecordKind::commit;
            commit.slot = s;
            commit.value = make_noop_value();
            out.append_record(commit);
            out.append_decided(make_noop_value(), s);
        }
        ASSERT_TRUE(engine_pump(*e));
        ASSERT_EQ(e->applied.applied_slot, *slot + 2);
        ASSERT_TRUE(sync_journal(*e));
        live = heads(*e);
        database_id = e->database_id;
    }
    {
        platform::Fs& fs = platform::posix_fs();
        auto root = fs.open_dir_path(path, false);
        ASSERT_TRUE(root);
        ASSERT_TRUE(write_identity_file(fs, *root, database_id, 2, 1, NodeRole::DataVoter));
        fs.close(*root);
    }
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->configuration_id, 2u);
    EXPECT_EQ(heads(*e), live);
}


// Live apply keeps the same rule as the rebuild: a stop sign seals only a
// member still serving an older configuration, but every slot after it
// steps under the configuration it starts.
TEST(PumpHarness, SlotsAfterAStopSignStepUnderTheNextConfigurationWhateverTheMembersId) {
    struct Case {
        uint64_t serving;
        bool seals;
    };
    for (const Case c : {Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE(c.serving);
        TempDir dir;
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(dir / "data"));
        ASSERT_TRUE(e);
        e->configuration_id = c.serving;
        PaxosValue stop_value = stop_sign_to_configuration_2();
        uint64_t s = e->applied.applied_slot + 1;
        Digest before = e->applied.history_digest;
        ASSERT_TRUE(apply_decided_entry(*e, {stop_value, s}));
        EXPECT_EQ(e->sealed(), c.seals);
        Digest after_stop = history_step(before, e->database_id, 1, s, stop_value);
        EXPECT_EQ(e->applied.history_digest, after_stop);
        ASSERT_TRUE(apply_decided_entry(*e, {make_noop_value(), s + 1}));
        EXPECT_EQ(e->applied.history_digest, history_step(after_stop, e->database_id, 2, s + 1, make_noop_value()));
    }
}


// A rebuild replays the journal as the file holds it; commits that no sync
// has covered must reach the disk before their pages reach current.db.
TEST(PumpHarness, ARebuildSyncsTheJournalBeforeItWritesPages) {
    TempDir dir;
    CountingFs counting;
    EnginePtr e = open_engine(counting, standalone_options(dir / "data"));
    ASSERT_TRUE(e);
    ASSERT_TRUE(write_sql(*e, "create table t(x); insert into t values (1)"));
    // A commit-only step leaves its record unsynced.
    const uint64_t slot = e->applied.applied_slot + 1;
    ASSERT_TRUE(learn(*e, slot, make_noop_value()));
    ASSERT_TRUE(e->journal_unsynced);

    int journal_fd = e->journal->active.file.fd;
    counting.log.clear();
    e->needs_rebuild = true;
    ASSERT_TRUE(rebuild_image(*e));
    ASSERT_FALSE(counting.log.empty());
    EXPECT_EQ(counting.log.front(), std::make_pair('s', journal_fd));
    EXPECT_FALSE(e->journal_unsynced);
    EXPECT_EQ(e->applied.applied_slot, slot);
}


// The pump's step for one commit: its journal record, and the decided entry
// when `decided` (a commit far ahead of the decided slot is journaled, not
// yet applied).
Status pump_commit(Engine& e, uint64_t slot, const PaxosValue& value, bool record, bool decided) {
    PaxosOutput& out = *e.output;
    out.reset();
    PersistRecord commit;
    commit.kind = JournalRecordKind::commit;
    commit.slot = slot;
    commit.value = value;
    if (record) out.append_record(commit);
    if (decided) out.append_decided(value, slot);
    return engine_pump(e);
}

// The write of `payload`, stored, continuing the engine's chain from the
// last write applied or from `base` (slot and chain) when given.
PaxosValue stored_write(Engine& e, const std::vector<uint8_t>& payload, const BatchId& batch, uint64_t base_slot,
                        const Digest& base_chain) {
    auto digest = e.payloads.store(payload);
    EXPECT_TRUE(digest);
    WriteEntry w;
    w.database_id = e.database_id;
    w.batch_id = batch;
    w.base_slot = base_slot;
    w.base_chain = base_chain;
    w.payload_digest = digest ? *digest : Digest{};
    w.payload_length = payload.size();
    w.range_count = 1;
    w.page_count = uint32_t(payload.size() / (kEnginePageSize + kPayloadDescriptorSize));
    w.result_chain = chain_step(w.base_chain, w);
    return make_write_value(w);
}

// Commits reach the journal in the order a member learned them: after a
// restart a leader's catch-up sent a run more than a window above the
// decided slot before the gap below it. When the core keeps that run, it
// hands it over once the gap is filled. When it does not (after a restart
// its window keeps one slot per position), the run is in the journal while
// the core must learn it again: a rebuild at runtime stops at the core's
// decided slot, and the run applies in order as the core learns it. Either
// way the next decided write continues the chain, and an open that replays
// from genesis comes to the same heads.
TEST(PumpHarness, CommitsJournaledFarAheadOfTheirGapReplayUpToWhatTheCoreDecided) {
    for (const bool core_holds_run : {true, false}) {
        SCOPED_TRACE(core_holds_run ? "the core holds the far run" : "the core must learn the far run again");
        TempDir dir;
        std::string path = dir / "data";
        std::string current = path + "/current.db";
        std::string scratch = dir / "scratch.db";
        EngineHeads live;
        uint64_t last = 0;
        {
            EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
            ASSERT_TRUE(e);
            close_write_connection(e->sql, WalOnClose::checkpoint);
            BatchId b0{0x70}, b1{0x71}, b2{0x72};
            ASSERT_TRUE(propose_write(
                *e, whole_image_payload(next_image(scratch, current, "create table t(x)", b0), e->database_id), b0));
            const uint64_t base = e->applied.applied_slot;
            const uint64_t far = base + kWindowSlots + 50;
            // The far run: noops with one write in it, journaled first.
            std::vector<PaxosValue> run(10, make_noop_value());
            run[5] = stored_write(
                *e, whole_image_payload(next_image(scratch, current, "insert into t values (1)", b1), e->database_id),
                b1, base, e->applied.chain_head);
            for (uint64_t i = 0; i < run.size(); i++) {
                if (core_holds_run) {
                    ASSERT_TRUE(learn(*e, far + i, run[i]));
                } else {
                    ASSERT_TRUE(pump_commit(*e, far + i, run[i], true, false));
                }
            }
            ASSERT_EQ(e->applied.applied_slot, base);
            // Then the gap, which lets the run apply in slot order.
            for (uint64_t s = base + 1; s < far; s++) ASSERT_TRUE(learn(*e, s, make_noop_value()));
            const uint64_t decided = core_holds_run ? far + 9 : far - 1;
            ASSERT_EQ(e->core->decided_slot, decided);
            ASSERT_EQ(e->applied.applied_slot, decided);
            const EngineHeads applied = heads(*e);

            e->needs_rebuild = true;
            ASSERT_TRUE(rebuild_image(*e));
            EXPECT_EQ(heads(*e), applied);
            if (!core_holds_run) {
                for (uint64_t i = 0; i < run.size(); i++) ASSERT_TRUE(learn(*e, far + i, run[i]));
                EXPECT_FALSE(e->failed);
            }
            ASSERT_EQ(e->applied.applied_slot, far + 9);
            ASSERT_EQ(e->applied.last_write_slot, far + 5);
            EXPECT_EQ(e->applied.chain_head, run[5].command.write.result_chain);

            PaxosValue next = stored_write(
                *e, whole_image_payload(next_image(scratch, current, "insert into t values (2)", b2), e->database_id),
                b2, far + 5, e->applied.chain_head);
            ASSERT_TRUE(learn(*e, far + 10, next));
            EXPECT_FALSE(e->failed);
            last = far + 10;
            EXPECT_EQ(e->applied.last_write_slot, last);
            live = heads(*e);
        }
        // Without the image and the barriers, the open replays from genesis.
        for (const char* name : {"current.db", "consensus/APPLIED.0", "consensus/APPLIED.1"})
            std::filesystem::remove(path + "/" + name);
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->applied.applied_slot, last);
        EXPECT_EQ(heads(*e), live);
        EXPECT_EQ(query(*e, "select group_concat(x) from t"), std::vector<std::string>{"1,2"});
    }
}

// A member applying a decided write page by page is killed at each failpoint
// of that apply; the reopened engine holds the write, which the log decided.
TEST(PumpHarness, AKillWhileThePumpAppliesPagesLosesNothingDecided) {
    for (std::string_view failpoint :
         {platform::failpoint::kAfterCommitSyncBeforeApply, platform::failpoint::kBeforeApply}) {
        SCOPED_TRACE(failpoint);
        TempDir dir;
        std::string path = dir / "data";
        std::string current = path + "/current.db";
        BatchId batch{};
        batch[0] = 0x77;
        ChildOutcome child = run_child([&] {
            auto opened = engine_open(platform::posix_fs(), standalone_options(path));
            if (!opened || !write_sql(**opened, "create table t(x)")) ::_exit(10);
            Engine& e = **opened;
            close_write_connection(e.sql, WalOnClose::checkpoint);
            std::string image = next_image(dir / "scratch.db", current, "insert into t values (1), (2)", batch);
            platform::arm_failpoint(failpoint);
            (void)propose_write(e, whole_image_payload(image, e.database_id), batch);
            ::_exit(11);
        });
        ASSERT_EQ(child.exit_code, platform::kFailpointExitCode) << child.err;
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->applied.last_write_batch_id, batch);
        EXPECT_EQ(query(*e, "select x from t order by x"), (std::vector<std::string>{"1", "2"}));
        EXPECT_TRUE(write_sql(*e, "insert into t values (3)"));
    }
}

// An engine whose large writes' pages go to an image worker, driven here by
// the test in the worker's place.
struct WorkerEngine {
    TempDir dir;
    std::string path = dir / "data";
    std::string current = path + "/current.db";
    std::string scratch = dir / "scratch.db";
    EnginePtr e;

    WorkerEngine() {
        e = open_engine(platform::posix_fs(), standalone_options(path));
        if (!e || !write_sql(*e, "create table t(id integer primary key, v blob)")) return;
        close_write_connection(e->sql, WalOnClose::checkpoint);
        e->pages_to_worker = true;
    }
    // The write of `rows` blobs of 2000 bytes, as the next slot would carry it.
    PaxosValue write_of(uint32_t rows, uint8_t tag, std::string& image) {
        BatchId batch{};
        batch[0] = tag;
        image = next_image(scratch, current,
                           "with recursive c(i) as (select 1 union all select i + 1 from c where i < " +
                               std::to_string(rows) + ") insert into t(v) select randomblob(2000) from c",
                           batch);
        return stored_write(*e, whole_image_payload(image, e->database_id), batch, e->applied.last_write_slot,
                            e->applied.chain_head);
    }
    std::string payload_path(const PaxosValue& v) const {
        return path + "/payloads/" + payload_file_name(v.command.write.payload_digest);
    }
};

// A small write goes into the image in place. A large one is handed over
// whole: until the worker has written it, nothing of the applied state
// moves, later slots wait behind it, and neither a rebuild nor a checkpoint
// touches the image; once written, its slot applies without reading the
// payload again, and a reopen finds the same heads.
TEST(ImageWorkerPages, ALargeWriteAppliesOnlyOnceTheWorkerHasWrittenItsPages) {
    WorkerEngine w;
    ASSERT_TRUE(w.e);
    Engine& e = *w.e;
    std::string image;
    const uint64_t small_slot = e.applied.applied_slot + 1;
    ASSERT_TRUE(pump_commit(e, small_slot, w.write_of(20, 1, image), true, true));
    EXPECT_FALSE(e.image_busy);
    EXPECT_EQ(e.applied.applied_slot, small_slot);
    EXPECT_EQ(read_text(w.current), image);

    const std::string before = image;
    const EngineHeads heads_before = heads(e);
    const uint64_t s = small_slot + 1;
    const PaxosValue large = w.write_of(1000, 2, image);
    ASSERT_GE(uint64_t(large.command.write.page_count) * kEnginePageSize, kWorkerPagesMinBytes);
    ASSERT_TRUE(pump_commit(e, s, large, true, true));
    ASSERT_TRUE(pump_commit(e, s + 1, make_noop_value(), true, true));
    EXPECT_TRUE(e.image_busy);
    EXPECT_TRUE(e.sql.read_pool.holding());
    ASSERT_TRUE(e.pages_due);
    EXPECT_EQ(e.pages_due->slot, s);
    EXPECT_EQ(heads(e), heads_before);
    EXPECT_EQ(e.apply_backlog.size(), 2u);
    EXPECT_EQ(read_text(w.current), before);
    e.needs_rebuild = true;
    EXPECT_EQ(rebuild_image(e).error(), Error::WriteInFlight);
    EXPECT_EQ(engine_snapshot(e).error(), Error::WriteInFlight);
    EXPECT_EQ(heads(e), heads_before);
    e.needs_rebuild = false;

    PagesJob job = take_pages_job(e);
    ASSERT_TRUE(write_job_pages(job));
    EXPECT_EQ(read_text(w.current), image);
    ASSERT_TRUE(finish_pages_job(e, job, ok()));
    EXPECT_FALSE(e.image_busy);
    EXPECT_FALSE(e.sql.read_pool.holding());
    // The pages are in: applying the slot must not need the payload again.
    const std::string payload = read_text(w.payload_path(large));
    write_text(w.payload_path(large), "gone");
    e.output->reset();
    ASSERT_TRUE(engine_pump(e));
    EXPECT_FALSE(e.failed);
    EXPECT_EQ(e.applied.applied_slot, s + 1);
    EXPECT_EQ(e.applied.last_write_slot, s);
    EXPECT_EQ(e.applied.chain_head, large.command.write.result_chain);
    EXPECT_TRUE(e.apply_backlog.empty());
    EXPECT_FALSE(e.pages_written);
    EXPECT_EQ(read_text(w.current), image);
    const EngineHeads live = heads(e);
    w.e.reset();
    // The open replays the slot from the journal.
    write_text(w.payload_path(large), payload);
    EnginePtr reopened = open_engine(platform::posix_fs(), standalone_options(w.path));
    ASSERT_TRUE(reopened);
    EXPECT_EQ(heads(*reopened), live);
    EXPECT_EQ(query(*reopened, "select count(*) from t"), std::vector<std::string>{"1020"});
}

// A payload that no longer checks out fails the engine from the worker's
// report, and the image stays as it was.
TEST(ImageWorkerPages, ADamagedPayloadFailsTheEngineAndLeavesTheImage) {
    WorkerEngine w;
    ASSERT_TRUE(w.e);
    Engine& e = *w.e;
    const std::string before = read_text(w.current);
    const EngineHeads heads_before = heads(e);
    std::string image;
    const PaxosValue large = w.write_of(1000, 3, image);
    std::string bytes = read_text(w.payload_path(large));
    bytes.back() ^= 1;
    write_text(w.payload_path(large), bytes);
    ASSERT_TRUE(pump_commit(e, e.applied.applied_slot + 1, large, true, true));
    ASSERT_TRUE(e.image_busy);
    PagesJob job = take_pages_job(e);
    Status written = write_job_pages(job);
    ASSERT_FALSE(written);
    EXPECT_EQ(finish_pages_job(e, job, written).error(), Error::PayloadMissing);
    EXPECT_TRUE(e.failed);
    EXPECT_FALSE(e.image_busy);
    EXPECT_EQ(heads(e), heads_before);
    EXPECT_EQ(read_text(w.current), before);
}

// A member killed while its worker has the pages, before or after they
// reach the image, replays the slot from the journal when it opens again.
TEST(ImageWorkerPages, AKillDuringThePagesJobReplaysTheSlotOnOpen) {
    for (bool pages_written : {false, true}) {
        SCOPED_TRACE(pages_written);
        WorkerEngine w;
        ASSERT_TRUE(w.e);
        std::string image;
        const PaxosValue large = w.write_of(1000, 4, image);
        const uint64_t s = w.e->applied.applied_slot + 1;
        ChildOutcome child = run_child([&] {
            Engine& e = *w.e;
            if (!pump_commit(e, s, large, true, true) || !e.image_busy) ::_exit(10);
            PagesJob job = take_pages_job(e);
            if (pages_written && !write_job_pages(job)) ::_exit(11);
            ::_exit(12);
        });
        ASSERT_EQ(child.exit_code, 12) << child.err;
        w.e.reset();
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(w.path));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->applied.applied_slot, s);
        EXPECT_EQ(e->applied.chain_head, large.command.write.result_chain);
        EXPECT_EQ(query(*e, "select count(*) from t"), std::vector<std::string>{"1000"});
    }
}

// Runs `step` on a thread of its own while `read` runs: false when it was
// still waiting after a time no busy machine reaches; the read is then let
// go so that it can end.
bool returns_while_read_runs(const std::function<void()>& step, ReadConnection& read) {
    std::future<void> done = std::async(std::launch::async, step);
    if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
    read.release();
    done.wait();
    return false;
}

int64_t row_count(const ReadConnection& read) {
    LastSqlError error;
    auto table = run_read_query(read, error, heap_memory(), "select count(*) from t", {}, {});
    EXPECT_TRUE(table) << error.message();
    return table ? table->rows[0].cells[0].payload.integer : -1;
}

// A decided write whose pages would go into current.db while a read runs
// waits its turn instead of waiting for the read: the pump holds new reads
// back, keeps the write and the slots after it in the backlog, journaled
// and decided, and tries again at each pump. The pump after the read ends
// applies them, the pages in place or handed to the worker, and lets reads
// go. A rebuild that ran meanwhile already replayed them: none is applied
// twice. Without a read (a standalone engine's one caller) the write
// applies at once, as it always did.
TEST(ApplyWaitsForReads, AWriteWaitsInTheBacklogWhileAReadRunsAndAppliesAtALaterPump) {
    struct Case {
        const char* name;
        uint32_t rows;
        bool read_runs;
        bool rebuild_meanwhile;
    };
    const Case cases[] = {
        {"no read: applied at once", 20, false, false},
        {"small write, pages in place", 20, true, false},
        {"large write, pages to the worker", 1000, true, false},
        {"a rebuild after the read", 20, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerEngine w;
        ASSERT_TRUE(w.e);
        Engine& e = *w.e;
        const std::string before = read_text(w.current);
        const EngineHeads heads_before = heads(e);
        const uint64_t s = e.applied.applied_slot + 1;
        std::string image;
        const PaxosValue write = w.write_of(c.rows, 7, image);
        const bool to_worker = uint64_t(write.command.write.page_count) * kEnginePageSize >= kWorkerPagesMinBytes;
        LastSqlError error;
        ReadConnection read;
        if (c.read_runs) {
            ASSERT_TRUE(begin_pooled_read(e, read, error)) << error.message();
        }

        Status committed = ok();
        ASSERT_TRUE(returns_while_read_runs(
            [&] {
                committed = learn(e, s, write);
                if (committed) committed = learn(e, s + 1, make_noop_value());
            },
            read))
            << "the apply waited for the read";
        ASSERT_TRUE(committed) << error_name(committed.error());
        EXPECT_EQ(e.core->decided_slot, s + 1);
        if (c.read_runs) {
            EXPECT_EQ(heads(e), heads_before);
            EXPECT_EQ(e.apply_backlog.size(), 2u);
            EXPECT_FALSE(e.image_busy);
            EXPECT_TRUE(e.sql.read_pool.holding(ReadHold::apply));
            EXPECT_EQ(read_text(w.current), before);
            ReadConnection held;
            EXPECT_EQ(begin_pooled_read(e, held, error).error(), Error::WriteInFlight);
            // The running read still sees the image it began on; a pump
            // meanwhile changes nothing.
            EXPECT_EQ(row_count(read), 0);
            e.output->reset();
            ASSERT_TRUE(engine_pump(e));
            EXPECT_EQ(heads(e), heads_before);
            EXPECT_EQ(e.apply_backlog.size(), 2u);
            read.release();
            if (c.rebuild_meanwhile) {
                e.needs_rebuild = true;
                ASSERT_TRUE(rebuild_image(e));
                EXPECT_EQ(e.applied.applied_slot, s + 1);
            }
            e.output->reset();
            ASSERT_TRUE(engine_pump(e));
            EXPECT_FALSE(e.sql.read_pool.holding(ReadHold::apply));
        }
        if (to_worker) {
            ASSERT_TRUE(e.image_busy);
            EXPECT_TRUE(e.sql.read_pool.holding(ReadHold::image_job));
            PagesJob job = take_pages_job(e);
            ASSERT_TRUE(write_job_pages(job));
            ASSERT_TRUE(finish_pages_job(e, job, ok()));
            e.output->reset();
            ASSERT_TRUE(engine_pump(e));
        }
        EXPECT_FALSE(e.failed);
        EXPECT_FALSE(e.image_busy);
        EXPECT_FALSE(e.sql.read_pool.holding());
        EXPECT_TRUE(e.apply_backlog.empty());
        EXPECT_EQ(e.applied.applied_slot, s + 1);
        EXPECT_EQ(e.applied.last_write_slot, s);
        EXPECT_EQ(e.applied.chain_head, write.command.write.result_chain);
        EXPECT_EQ(read_text(w.current), image);
        ReadConnection after;
        ASSERT_TRUE(begin_pooled_read(e, after, error)) << error.message();
        EXPECT_EQ(row_count(after), int64_t(c.rows));
        after.release();
        const EngineHeads live = heads(e);
        w.e.reset();
        EnginePtr reopened = open_engine(platform::posix_fs(), standalone_options(w.path));
        ASSERT_TRUE(reopened);
        EXPECT_EQ(heads(*reopened), live);
    }
}

// A backlog that waited for a read goes in a step a pump on an engine that
// applies in steps (a node's, whose ticker pumps again): no pump applies
// more than a step's entries, nor pages past a step's bytes but for its
// last write, and the steps apply every entry in slot order to the heads a
// reopen replays. An engine that no ticker drives applies it in one pump.
TEST(ApplyInSteps, ABacklogGoesInAStepAPumpInSlotOrder) {
    struct Case {
        const char* name;
        bool in_steps;
        uint32_t writes;      // of `rows` blobs of 2000 bytes each, in place
        uint32_t rows;
        uint32_t noops;       // after the writes
        size_t fewest_pumps;
    };
    const Case cases[] = {
        {"entries without pages", true, 1, 5, 300, 3},
        {"writes with pages", true, 14, 300, 0, 2},
        {"no ticker: one pump", false, 1, 5, 300, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerEngine w;
        ASSERT_TRUE(w.e);
        Engine& e = *w.e;
        e.apply_in_steps = c.in_steps;
        LastSqlError error;
        ReadConnection read;
        ASSERT_TRUE(begin_pooled_read(e, read, error)) << error.message();

        // Decided while the read runs: the first write waits, and all after it.
        const uint64_t first = e.applied.applied_slot + 1;
        std::vector<uint64_t> page_bytes;
        std::string image;
        uint64_t base_slot = e.applied.last_write_slot;
        Digest base_chain = e.applied.chain_head;
        for (uint32_t i = 0; i < c.writes; i++) {
            BatchId batch{};
            batch[0] = uint8_t(i + 1);
            image = next_image(w.scratch, w.current,
                               "with recursive c(i) as (select 1 union all select i + 1 from c where i < " +
                                   std::to_string(c.rows) + ") insert into t(v) select randomblob(2000) from c",
                               batch);
            const PaxosValue write =
                stored_write(e, whole_image_payload(image, e.database_id), batch, base_slot, base_chain);
            const uint64_t bytes = uint64_t(write.command.write.page_count) * kEnginePageSize;
            ASSERT_LT(bytes, kWorkerPagesMinBytes);
            base_slot = first + i;
            base_chain = write.command.write.result_chain;
            page_bytes.push_back(bytes);
            ASSERT_TRUE(learn(e, first + i, write));
        }
        for (uint32_t i = 0; i < c.noops; i++) {
            page_bytes.push_back(0);
            ASSERT_TRUE(learn(e, first + c.writes + i, make_noop_value()));
        }
        const uint64_t last = first + page_bytes.size() - 1;
        ASSERT_EQ(e.apply_backlog.size(), page_bytes.size());
        read.release();

        size_t pumps = 0;
        while (e.applied.applied_slot < last && pumps <= page_bytes.size()) {
            const uint64_t before = e.applied.applied_slot;
            e.output->reset();
            ASSERT_TRUE(engine_pump(e));
            pumps++;
            const uint64_t applied = e.applied.applied_slot - before;
            ASSERT_GT(applied, 0u);
            EXPECT_EQ(e.apply_backlog.size(), last - e.applied.applied_slot);
            if (!c.in_steps) continue;
            EXPECT_LE(applied, kApplyStepEntries);
            uint64_t bytes_before_last = 0;
            for (uint64_t s = before + 1; s < e.applied.applied_slot; s++) bytes_before_last += page_bytes[s - first];
            EXPECT_LT(bytes_before_last, kApplyStepPageBytes);
        }
        EXPECT_GE(pumps, c.fewest_pumps);
        if (!c.in_steps) {
            EXPECT_EQ(pumps, 1u);
        }
        EXPECT_FALSE(e.failed);
        EXPECT_FALSE(e.sql.read_pool.holding());
        EXPECT_EQ(e.applied.applied_slot, last);
        EXPECT_EQ(e.applied.chain_head, base_chain);
        EXPECT_EQ(read_text(w.current), image);
        const EngineHeads live = heads(e);
        w.e.reset();
        EnginePtr reopened = open_engine(platform::posix_fs(), standalone_options(w.path));
        ASSERT_TRUE(reopened);
        EXPECT_EQ(heads(*reopened), live);
    }
}

// The checkpoint's barrier names the state copied before the image step,
// though a slot was decided while the image was busy.
TEST(ImageWorkerCheckpoint, TheBarrierNamesTheStateCopiedBeforeTheFold) {
    TempDir dir;
    std::string path = dir / "data";
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
    ASSERT_TRUE(e);
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    ASSERT_TRUE(write_sql(*e, "insert into t values (1)"));
    auto plan = snapshot_prepare(*e);
    ASSERT_TRUE(plan && *plan);
    const uint64_t planned = e->applied.applied_slot;
    const Digest planned_history = e->applied.history_digest;
    EXPECT_TRUE((*plan)->fold);
    EXPECT_EQ((*plan)->barrier.applied_slot, planned);
    begin_image_job(*e);
    e->sql.own_image();
    e->output->reset();
    ASSERT_TRUE(paxos_propose(*e->core, make_noop_value(), *e->output));
    ASSERT_TRUE(engine_pump(*e));
    EXPECT_EQ(e->applied.applied_slot, planned);
    EXPECT_EQ(e->apply_backlog.size(), 1u);
    auto bytes = snapshot_image(*e, **plan);
    ASSERT_TRUE(bytes);
    end_image_job(*e);
    ASSERT_TRUE(snapshot_finish(*e, **plan, *bytes));
    e->output->reset();
    ASSERT_TRUE(engine_pump(*e));
    EXPECT_EQ(e->applied.durable_state_slot, planned);
    EXPECT_EQ(e->applied.anchor_history_digest, planned_history);
    EXPECT_GT(e->applied.applied_slot, planned);
    auto barrier = applied_barrier_load(*e->fs, e->journal->consensus_dir(), e->database_id);
    ASSERT_TRUE(barrier);
    EXPECT_EQ(barrier->applied_slot, planned);
    EXPECT_EQ(barrier->history_digest, planned_history);
    EXPECT_EQ(barrier->page_count * barrier->page_size, *bytes);
}

}  // namespace
}  // namespace qv::test
