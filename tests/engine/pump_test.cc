// The engine pump and apply: what a step syncs, what leaves before the sync,
// how decided entries move the chains, and the trim and pin decisions.
#include <filesystem>

#include "engine/engine_pump.h"
#include "engine/journal/segment_format.h"
#include "engine/journal/trim_format.h"
#include "engine/store/hash_chain.h"
#include "tests/engine/counting_fs.h"
#include "tests/engine/engine_test_support.h"

namespace qv::test {
namespace {

// Each test gets a fresh standalone engine in its own temporary directory, opened through
// CountingFs so that syncs can be counted. The syncs made by the open itself are cleared, so every
// count in a test starts at zero.
class Pump : public ::testing::Test {
protected:
    void SetUp() override {
        e = open_engine(counting, standalone_options(path));
        ASSERT_TRUE(e);
        counting.syncs.clear();
    }
    // This is the descriptor of the journal's active segment. Sync counts are filtered by it to
    // tell journal syncs apart from payload and folder syncs.
    int journal_fd() const { return e->journal->active.file.fd; }

    // Declaration order matters. path is built from dir, so dir must come first. Members are
    // destroyed in reverse order, so the engine closes before CountingFs and the directory go
    // away.
    TempDir dir;
    std::string path = dir / "data";
    CountingFs counting;
    EnginePtr e;
};

TEST_F(Pump, AStandaloneWriteSyncsTheJournalOnceAndSendsNothing) {
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    // The syncs made by the create table are dropped, so only the insert is counted.
    counting.syncs.clear();
    ASSERT_TRUE(write_sql(*e, "insert into t values (1)"));
    EXPECT_EQ(counting.syncs_of(journal_fd()), 1u);
    // The payload file, its folder entry (and payloads/ when that folder is
    // new) and the journal: nothing else.
    size_t files = 0, folders = 0;
    // Each sync event is tallied as a folder sync or a file sync according to its kind.
    for (const CountingFs::SyncEvent& s : counting.syncs) (s.kind == CountingFs::SyncKind::Dir ? folders : files)++;
    // The two file syncs are the payload file and the journal; the line above already checks that
    // the journal is synced exactly once.
    EXPECT_EQ(files, 2u);
    EXPECT_GE(folders, 1u);
    EXPECT_LE(folders, 2u);
    // A standalone engine has no peers, so nothing is left queued for the network or for delivery
    // to itself.
    EXPECT_TRUE(e->outbox.empty());
    EXPECT_TRUE(e->loopback.empty());
}

// A step that carries only a commit record completes without a single sync. It leaves
// journal_unsynced set instead; PagesAreWrittenOnlyAfterTheJournalIsSynced later starts from that
// state.
TEST_F(Pump, AStepOfCommitRecordsAloneDoesNotSync) {
    PersistRecord commit;
    commit.kind = JournalRecordKind::commit;
    // The commit names the core's decided slot, so it is a record of a slot that is already
    // decided.
    commit.slot = e->core->decided_slot;
    commit.value = make_noop_value();
    // The output is reset so that this step carries the one commit record and nothing else.
    e->output->reset();
    e->output->append_record(commit);
    ASSERT_TRUE(engine_pump(*e));
    EXPECT_EQ(counting.sync_count(), 0u);
    EXPECT_TRUE(e->journal_unsynced);
}

// Three messages are queued next to an unsynced accept record: a heartbeat, an accept to a peer
// and an accepted. Only the accept may go out ahead of the journal sync.
TEST_F(Pump, OnlyAcceptsToOthersLeaveBeforeTheSync) {
    PaxosOutput& out = *e->output;
    out.reset();
    PersistRecord accept;
    accept.kind = JournalRecordKind::accept;
    accept.slot = e->core->next_slot;
    accept.ballot = e->core->ballot;
    accept.value = make_noop_value();
    out.append_record(accept);
    PaxosMessage to_peer;
    to_peer.kind = MessageKind::accept;
    to_peer.from = 1;
    to_peer.to = 2;
    PaxosMessage heartbeat = to_peer;
    heartbeat.kind = MessageKind::heartbeat;
    PaxosMessage accepted = to_peer;
    accepted.kind = MessageKind::accepted;
    out.append_message(heartbeat);
    out.append_message(to_peer);
    out.append_message(accepted);

    // The flush hook records what the outbox holds at the moment it is called, and whether the
    // journal had been synced by then.
    std::vector<MessageKind> at_flush;
    bool synced_before_flush = false;
    e->flush = [&] {
        for (const PaxosMessage& m : e->outbox) at_flush.push_back(m.kind);
        synced_before_flush = counting.syncs_of(journal_fd()) != 0;
        return ok();
    };
    ASSERT_TRUE(engine_pump(*e));
    // The pre-sync flush carries only the accept; the heartbeat and the accepted wait for the
    // sync.
    EXPECT_EQ(at_flush, std::vector<MessageKind>{MessageKind::accept});
    EXPECT_FALSE(synced_before_flush);
    EXPECT_EQ(counting.syncs_of(journal_fd()), 1u);
    // After the step all three messages are in the outbox, with the heartbeat at index 1 and the
    // accepted at index 2, which is the order they were queued in.
    ASSERT_EQ(e->outbox.size(), 3u);
    EXPECT_EQ(e->outbox[1].kind, MessageKind::heartbeat);
    EXPECT_EQ(e->outbox[2].kind, MessageKind::accepted);
}

// A failing send must not undo durability. The promise record is still synced once, and the step
// returns the flush's error, but the engine is not marked failed.
TEST_F(Pump, AFailingFlushIsReportedAfterTheSyncWithoutFailingTheEngine) {
    PaxosOutput& out = *e->output;
    out.reset();
    PersistRecord promise;
    promise.kind = JournalRecordKind::promise;
    promise.ballot = e->core->ballot;
    out.append_record(promise);
    PaxosMessage m;
    m.kind = MessageKind::accept;
    m.from = 1;
    m.to = 3;
    out.append_message(m);
    // This flush returns ConnectionRefused on every call.
    e->flush = [] { return Status(fail(Error::ConnectionRefused)); };
    auto st = engine_pump(*e);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), Error::ConnectionRefused);
    EXPECT_EQ(counting.syncs_of(journal_fd()), 1u);
    EXPECT_FALSE(e->failed);
    // confirmed() is true: the promise counts as durable even though the send failed.
    EXPECT_TRUE(out.confirmed());
}

// Builds a write entry on top of the applied chain head, with the base slot the caller chooses.
// result_chain comes from chain_step over the base chain and the entry as it stands, so it is set
// last, after every other field.
WriteEntry continuing_entry(const Engine& e, uint64_t base_slot) {
    WriteEntry w;
    w.database_id = e.database_id;
    w.batch_id[0] = 0x5A;
    w.base_slot = base_slot;
    w.base_chain = e.applied.chain_head;
    w.result_chain = chain_step(w.base_chain, w);
    return w;
}

// The base slot is last_write_slot + 7 rather than the last write slot itself, so the entry does
// not continue the chain. Apply refuses it with ChainMismatch and fails the engine. After that,
// every write is refused with StorageFailed.
TEST_F(Pump, AWriteThatDoesNotContinueTheChainFailsTheEngine) {
    uint64_t last = e->applied.last_write_slot;
    WriteEntry w = continuing_entry(*e, last + 7);
    ::testing::internal::CaptureStderr();
    auto st = apply_decided_entry(*e, {make_write_value(w), e->applied.applied_slot + 1});
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), Error::ChainMismatch);
    EXPECT_TRUE(e->failed);
    // Exactly one newline: the mismatch is reported on a single stderr line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_NE(err.find("chain mismatch at slot"), std::string::npos);
    auto refused = write_sql(*e, "select 1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::StorageFailed);
}

// A local write holds slot s, but a noop is decided there. Applying the noop drops the in-flight
// write and marks the image for rebuild. The noop moves the history digest but not the write
// chain.
TEST_F(Pump, AWriteInFlightOvertakenByANoopIsMarkedForRebuild) {
    uint64_t s = e->applied.applied_slot + 1;
    // Marks a local write of batch 1 as in flight at slot s.
    e->in_flight = {BatchId{1}, s, true};
    EngineHeads before = heads(*e);
    ASSERT_TRUE(apply_decided_entry(*e, {make_noop_value(), s}));
    EXPECT_FALSE(e->in_flight.active);
    EXPECT_TRUE(e->needs_rebuild);
    EXPECT_EQ(e->applied.applied_slot, s);
    EXPECT_EQ(e->applied.chain_head, before.chain_head);
    EXPECT_NE(e->applied.history_digest, before.history_digest);
    // The history ring is indexed by slot modulo 64; for example, slot 70 would land in entry 6.
    EXPECT_EQ(e->applied.history_ring[s % 64].slot, s);
}

// Slot s is decided as a write from continuing_entry rather than the in-flight batch. The decided
// write is applied, so last_write_slot moves to s and the write ring records its batch, and the
// image is still marked for rebuild.
TEST_F(Pump, ADecidedWriteOfAnotherBatchInOurSlotIsMarkedForRebuild) {
    uint64_t s = e->applied.applied_slot + 1;
    e->in_flight = {BatchId{1}, s, true};
    WriteEntry w = continuing_entry(*e, e->applied.last_write_slot);
    ASSERT_TRUE(apply_decided_entry(*e, {make_write_value(w), s}));
    EXPECT_TRUE(e->needs_rebuild);
    EXPECT_EQ(e->applied.last_write_slot, s);
    EXPECT_EQ(e->applied_writes[s % 64].batch_id, w.batch_id);
}

// Apply takes the slot after the last applied one and nothing else: a gap
// or a repeat fails the engine before any state moves.
TEST_F(Pump, ASlotThatDoesNotFollowTheAppliedOneFailsTheEngine) {
    // Each offset is counted from the applied slot, where only +1 would be accepted: +2 leaves a
    // gap, kWindowSlots + 1 lies past the window, 0 repeats the applied slot, and -1 lies behind
    // it.
    const struct {
        const char* name;
        int64_t offset;  // from the applied slot
    } cases[] = {{"a gap", 2}, {"far ahead", int64_t(kWindowSlots) + 1}, {"a repeat", 0}, {"behind", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case fails its engine, so each case opens a fresh one in its own scratch
        // directory.
        TempDir scratch;
        EnginePtr engine = open_engine(platform::posix_fs(), standalone_options(scratch / "data"));
        ASSERT_TRUE(engine);
        ASSERT_TRUE(write_sql(*engine, "create table t(x)"));
        const EngineHeads before = heads(*engine);
        // The arithmetic goes through int64_t so that a negative offset subtracts. For example,
        // applied slot 3 with offset -1 gives slot 2.
        const uint64_t slot = uint64_t(int64_t(engine->applied.applied_slot) + c.offset);
        ::testing::internal::CaptureStderr();
        auto st = apply_decided_entry(*engine, {make_noop_value(), slot});
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), Error::SlotOutOfOrder);
        EXPECT_TRUE(engine->failed);
        // The heads are unchanged, which shows the order check runs before any state moves.
        EXPECT_EQ(heads(*engine), before);
        EXPECT_NE(err.find("apply out of order"), std::string::npos);
    }
}

// Slots applied that the journal cannot replay (their commits never reached
// it): a runtime rebuild would end below them, so the engine stops instead.
TEST_F(Pump, ARuntimeRebuildThatCannotReachTheAppliedSlotFailsTheEngine) {
    // The noop is applied directly at slot s, so no commit for s reaches the journal. A replay of
    // the journal therefore ends at s - 1.
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    const uint64_t s = e->applied.applied_slot + 1;
    ASSERT_TRUE(apply_decided_entry(*e, {make_noop_value(), s}));
    e->needs_rebuild = true;
    ::testing::internal::CaptureStderr();
    auto st = rebuild_image(*e);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), Error::RebuildIncomplete);
    EXPECT_TRUE(e->failed);
    EXPECT_NE(err.find("image rebuild incomplete"), std::string::npos);
    // The rebuild stops on the short replay itself and does not go on to report a chain mismatch.
    EXPECT_EQ(err.find("chain mismatch"), std::string::npos);
}

// Builds a trim command value. Only the first byte of the anchor digest is set, so two values
// built with different digest_byte arguments have different anchors.
PaxosValue trim_value(uint64_t trim_slot, uint64_t configuration_id, uint8_t digest_byte) {
    Command c;
    c.kind = CommandKind::trim;
    c.trim.trim_slot = trim_slot;
    c.trim.configuration_id = configuration_id;
    c.trim.anchor_digest[0] = digest_byte;
    return make_command_value(c);
}

// slot is the decision slot the value is applied at, and trim_slot is the trim the record names.
// digest is the first anchor byte, line is the expected stderr text, ignored is the expected
// trim_ignored count, and adopted says whether TRIM is rewritten.
struct TrimCase {
    const char* name;
    uint64_t slot;
    uint64_t trim_slot;
    uint8_t digest;
    const char* line;  // "" for none
    bool fails;
    Error error;
    uint64_t ignored;
    bool adopted;
    uint64_t core_marker_trim_slot = 0;  // the core's marker at decision slot 30
};

TEST_F(Pump, TrimDecisionsAreAdoptedOnlyWhenTheyMoveForward) {
    // Every case starts from an adopted trim of (decision 20, trim 35, digest 7), with the core
    // decided at 60. Decision 20 naming 35 again is silent. Decision 20 naming 36, or decision 40
    // naming 35 with digest 8, diverges and fails. Decision 40 naming 30, or decision 10 with any
    // trim, is stale and is counted as ignored. Decision 40 naming 50 is adopted. Trim 100000 lies
    // past decided slot 60.
    const TrimCase cases[] = {
        {"same decision again", 20, 35, 7, "", false, Error::Unexpected, 0, false},
        {"same slot, other trim", 20, 36, 7, "trim diverged: decision=20 adopted=(20,35,07000000) record=(36,07000000)",
         true, Error::TrimRegression, 0, false},
        {"stale decision", 40, 30, 7, "trim ignore_stale: decision=40 adopted=(20,35,07000000) record=(30,07000000)",
         false, Error::Unexpected, 1, false},
        {"older slot", 10, 50, 7, "trim ignore_stale", false, Error::Unexpected, 1, false},
        {"duplicate", 40, 35, 7, "trim ignore_duplicate", false, Error::Unexpected, 1, false},
        {"diverged duplicate", 40, 35, 8, "trim diverged", true, Error::TrimRegression, 0, false},
        {"adopt", 40, 50, 9, "", false, Error::Unexpected, 0, true},
        {"beyond the decided slot", 40, 100000, 9, "", true, Error::InvalidSlot, 0, false},
        {"behind the core's marker", 40, 40, 9, "", true, Error::TrimRegression, 0, false, 45},
    };
    for (const TrimCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one engine, so failed, the ignore count, the adopted trim, the core's
        // decided slot and its marker are reset before each one.
        e->failed = false;
        e->trim_ignored = 0;
        e->trim = {};
        e->trim.decision_slot = 20;
        e->trim.trim_slot = 35;
        e->trim.configuration_id = 1;
        e->trim.anchor_digest[0] = 7;
        e->core->decided_slot = 60;
        e->core->trim_marker = c.core_marker_trim_slot != 0 ? TrimMarker{30, c.core_marker_trim_slot, {}} : TrimMarker{};
        // TRIM is removed so that a file present after the apply can only have been written by
        // this case.
        std::filesystem::remove(path + "/consensus/TRIM");
        e->output->reset();
        // Each decision is the next slot to apply, whatever slot it names.
        e->applied.applied_slot = c.slot - 1;

        ::testing::internal::CaptureStderr();
        auto st = apply_decided_entry(*e, {trim_value(c.trim_slot, 1, c.digest), c.slot});
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(st.has_value(), !c.fails);
        EXPECT_EQ(e->failed, c.fails);
        if (c.fails) {
            EXPECT_EQ(st.error(), c.error);
        }
        // An empty expected line means stderr must stay empty.
        if (*c.line == 0) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find(c.line), std::string::npos) << err;
        }
        EXPECT_EQ(e->trim_ignored, c.ignored);
        // A refused decision never reaches TRIM.
        std::string trim = read_text(path + "/consensus/TRIM");
        // read_text returns "<absent>" for a missing file, so this checks that TRIM exists only
        // when the case adopted.
        EXPECT_EQ(trim != "<absent>", c.adopted);
        if (c.adopted) {
            // An adoption reaches every copy of the trim: the TRIM file, the engine's trim, the
            // core's marker and the journal's marker. It also queues exactly one trim_marker
            // record.
            auto decoded = decode_trim_record({reinterpret_cast<const uint8_t*>(trim.data()), trim.size()});
            ASSERT_TRUE(decoded);
            EXPECT_EQ(*decoded, e->trim);
            EXPECT_EQ(e->trim.decision_slot, 40u);
            EXPECT_EQ(e->trim.trim_slot, 50u);
            EXPECT_EQ(e->core->trim_marker.trim_slot, 50u);
            EXPECT_EQ(e->journal->trim_marker.decision_slot, 40u);
            ASSERT_EQ(e->output->records().size(), 1u);
            EXPECT_EQ(e->output->records()[0].kind, JournalRecordKind::trim_marker);
            // The queued trim_marker record is marked durable before the next case resets the
            // output.
            e->output->confirmWritesDurable();
        }
    }
    // The last case fails the engine, so the flag is cleared again for teardown.
    e->failed = false;
}

// The pinned slot is ten times the id; for example, pin 3 pins slot 30.
PaxosValue pin_add(uint64_t id) {
    Command c;
    c.kind = CommandKind::pin_add;
    c.pin_add.pin_id = id;
    c.pin_add.pinned_slot = id * 10;
    return make_command_value(c);
}

// Four pins fill the set. A fifth id and a repeat of id 2 are both dropped without rewriting TRIM.
// Removing pin 1 brings the count to 3, puts pin 4 in the first place and rewrites TRIM.
TEST_F(Pump, AFifthPinIsDroppedWithoutRewritingTrim) {
    uint64_t s = e->applied.applied_slot;
    // ++s gives each decision the slot right after the one applied before it.
    for (uint64_t id = 1; id <= 4; id++) ASSERT_TRUE(apply_decided_entry(*e, {pin_add(id), ++s}));
    EXPECT_EQ(e->trim.pin_count, 4);
    // With TRIM removed, the file's reappearance shows that a later apply rewrote it, and its
    // continued absence shows that none did.
    std::filesystem::remove(path + "/consensus/TRIM");
    ASSERT_TRUE(apply_decided_entry(*e, {pin_add(5), ++s}));
    ASSERT_TRUE(apply_decided_entry(*e, {pin_add(2), ++s}));
    EXPECT_EQ(e->trim.pin_count, 4);
    EXPECT_FALSE(std::filesystem::exists(path + "/consensus/TRIM"));

    Command remove;
    remove.kind = CommandKind::pin_remove;
    remove.pin_remove.pin_id = 1;
    ASSERT_TRUE(apply_decided_entry(*e, {make_command_value(remove), ++s}));
    EXPECT_EQ(e->trim.pin_count, 3);
    EXPECT_EQ(e->trim.pins[0].pin_id, 4u);
    EXPECT_TRUE(std::filesystem::exists(path + "/consensus/TRIM"));
}

// A follower-style apply: with the write connection closed, the pages go into
// current.db, and only after the journal is synced.
TEST_F(Pump, PagesAreWrittenOnlyAfterTheJournalIsSynced) {
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    // Checkpointing and closing the write connection sends the next apply down the path that
    // writes pages into current.db.
    close_write_connection(e->sql, WalOnClose::checkpoint);
    const WindowSlot* decided = nullptr;
    // Finds the window slot that holds the decided value of the last write, so its pages can be
    // applied once more.
    for (const WindowSlot& ws : e->core->window) {
        if (ws.decided && ws.slot == e->applied.last_write_slot) decided = &ws;
    }
    ASSERT_NE(decided, nullptr);
    ASSERT_TRUE(decided->decided_value.is_command(CommandKind::write));
    // The same pages once more, as a write of another batch.
    WriteEntry again = decided->decided_value.command.write;
    // Flipping the first byte of the batch id makes this a different batch, so the local in-flight
    // bookkeeping does not match it.
    again.batch_id[0] ^= 0xFF;
    again.base_slot = e->applied.last_write_slot;
    again.base_chain = e->applied.chain_head;
    again.result_chain = chain_step(again.base_chain, again);

    // A commit record rides unsynced, as after a commit-only step.
    PersistRecord commit;
    commit.kind = JournalRecordKind::commit;
    commit.slot = decided->slot;
    commit.value = decided->decided_value;
    // The commit is appended without a sync, and journal_unsynced records that it is pending.
    ASSERT_TRUE(e->journal->append({&commit, 1}));
    e->journal_unsynced = true;
    // The logs are cleared so that their first event is the apply's own.
    counting.syncs.clear();
    counting.log.clear();
    ASSERT_TRUE(apply_decided_entry(*e, {make_write_value(again), e->applied.applied_slot + 1}));
    EXPECT_FALSE(e->needs_rebuild);
    EXPECT_EQ(counting.syncs_of(journal_fd()), 1u);
    EXPECT_FALSE(e->journal_unsynced);
    EXPECT_EQ(e->applied.last_write_slot, e->applied.applied_slot);
    ASSERT_FALSE(counting.log.empty());
    // The first logged event is a sync ('s') of the journal. At least one page write ('w') follows
    // it, so the pages never land ahead of the sync.
    EXPECT_EQ(counting.log.front(), std::make_pair('s', journal_fd()));
    EXPECT_TRUE(std::any_of(counting.log.begin(), counting.log.end(), [](auto& ev) { return ev.first == 'w'; }));
}

// A standalone node steps down and campaigns again. One pump carries the prepare to itself and
// both answers, and leaves the node leader under a higher ballot with nothing queued.
TEST(PumpHarness, ASelfPrepareIsAnsweredAndTheElectionCompletedWithinOnePump) {
    TempDir dir;
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(dir / "data"));
    ASSERT_TRUE(e);
    Ballot before = e->core->ballot;
    e->output->reset();
    // Step down and campaign again: prepare to self, promise, promise_range.
    e->core->role = PaxosRole::follower;
    ASSERT_TRUE(paxos_campaign(*e->core, *e->output));
    ASSERT_TRUE(engine_pump(*e));
    EXPECT_TRUE(paxos_is_leader(*e->core));
    EXPECT_GT(e->core->ballot, before);
    EXPECT_TRUE(e->loopback.empty());
    EXPECT_TRUE(e->outbox.empty());
    EXPECT_TRUE(write_sql(*e, "create table t(x)"));
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// A stop sign's own history step is taken under configuration 1, the one it ends. The noop at the
// next slot is stepped under configuration 2.
TEST_F(Pump, AStopSignStepsUnderTheConfigurationItEndsAndLaterSlotsUnderTheNext) {
    PaxosValue stop_value = stop_sign_to_configuration_2();
    Digest before = e->applied.history_digest;
    uint64_t s = e->applied.applied_slot + 1;
    ASSERT_TRUE(apply_decided_entry(*e, {stop_value, s}));
    EXPECT_TRUE(e->sealed());
    // history_step folds the database id, the configuration, the slot and the value into the
    // previous digest.
    Digest after_stop = history_step(before, e->database_id, 1, s, stop_value);
    EXPECT_EQ(e->applied.history_digest, after_stop);
    ASSERT_TRUE(apply_decided_entry(*e, {make_noop_value(), s + 1}));
    EXPECT_EQ(e->applied.history_digest, history_step(after_stop, e->database_id, 2, s + 1, make_noop_value()));
}

// A stop sign decided live seals the log and refuses later writes with LogSealed. Reopening from
// disk gives the same heads and still reports the log as sealed.
TEST(PumpHarness, ALiveStopSignAndItsRebuildAgree) {
    TempDir dir;
    std::string path = dir / "data";
    EngineHeads live;
    {
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        ASSERT_TRUE(write_sql(*e, "create table t(x)"));
        PaxosValue stop_value = stop_sign_to_configuration_2();
        e->output->reset();
        // paxos_propose returns the slot it assigns. The pump then drives the stop sign through to
        // apply, which the check against applied_slot confirms.
        auto slot = paxos_propose(*e->core, stop_value, *e->output);
        ASSERT_TRUE(slot) << error_name(slot.error());
        ASSERT_TRUE(engine_pump(*e));
        ASSERT_EQ(e->applied.applied_slot, *slot);
        EXPECT_TRUE(e->sealed());
        auto refused = write_sql(*e, "insert into t values (1)");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), Error::LogSealed);
        // The heads are taken before the scope closes the engine, so the reopen is compared
        // against the live state.
        live = heads(*e);
    }
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
    ASSERT_TRUE(e);
    EXPECT_EQ(heads(*e), live);
    EXPECT_TRUE(e->sealed());
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

TEST_F(Pump, LearnRequestsAreServedFromTheJournal) {
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    ASSERT_TRUE(write_sql(*e, "insert into t values (1)"));
    uint64_t last = e->applied.applied_slot;
    ASSERT_GE(last, 3u);
    struct Case {
        uint64_t from;
        uint32_t count;
        uint64_t first_expected;
        uint64_t last_expected;
    };
    // Each case is {from, count, first expected, last expected}. {2, 2} answers slots 2 and 3. {1,
    // 64} answers 1 through the last applied slot. {last, 1} answers only the last slot. A request
    // from last + 1 expects 1..0, which is an empty range, so no commit is sent.
    const Case cases[] = {{2, 2, 2, 3}, {1, 64, 1, last}, {last, 1, last, last}, {last + 1, 5, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        e->outbox.clear();
        e->output->reset();
        // The request asks for c.count slots from c.from on behalf of node 2, and every answer
        // must go to node 2.
        e->output->append_learn_request({c.from, 2, c.count});
        ASSERT_TRUE(engine_pump(*e));
        std::vector<uint64_t> slots;
        for (const PaxosMessage& m : e->outbox) {
            EXPECT_EQ(m.kind, MessageKind::commit);
            EXPECT_EQ(m.to, 2u);
            // The answers come from this engine's node, id 1.
            EXPECT_EQ(m.from, 1u);
            slots.push_back(m.slot);
        }
        std::vector<uint64_t> expected;
        for (uint64_t s = c.first_expected; s <= c.last_expected; s++) expected.push_back(s);
        EXPECT_EQ(slots, expected);
    }
    e->outbox.clear();
}

// A learn reads what its range needs, not the journal: here the range lies
// in the first sealed segment, and a later segment that also holds a commit
// of a slot of the range (one learned late) is not read once every slot of
// the range went out.
TEST_F(Pump, ALearnReadsTheSegmentOfItsRangeNotTheWholeJournal) {
    JournalWriter& journal = *e->journal;
    // base is the first slot above everything the journal holds, and first = base + 100 starts the
    // 64-slot range to be learned.
    const uint64_t base = journal.highest_journaled_slot + 1;
    const uint64_t first = base + 100, last = first + 63;
    std::vector<PersistRecord> records;
    auto commit = [&](uint64_t slot) {
        PersistRecord r;
        r.kind = JournalRecordKind::commit;
        r.slot = slot;
        r.value = make_noop_value();
        records.push_back(r);
    };
    // Two and a half segments' worth of commits seal two segments. A second commit of first is
    // then appended at the end, outside the segment that holds the range.
    for (uint64_t slot = base; slot < base + 2 * kSegmentRecordLimit + kSegmentRecordLimit / 2; slot++) commit(slot);
    commit(first);
    ASSERT_TRUE(journal.append(records));
    ASSERT_TRUE(journal.sync());
    ASSERT_EQ(journal.sealed_segments.size(), 2u);
    const uint64_t segment_size = std::filesystem::file_size(
        std::filesystem::path(path) / "consensus" / segment_file_name(journal.sealed_segments[0].first_slot));

    // The byte counter is zeroed so that only the learn's reads are counted.
    counting.bytes_read = 0;
    e->outbox.clear();
    e->output->reset();
    e->output->append_learn_request({first, 2, 64});
    ASSERT_TRUE(engine_pump(*e));
    std::vector<uint64_t> slots, expected;
    for (const PaxosMessage& m : e->outbox) slots.push_back(m.slot);
    for (uint64_t s = first; s <= last; s++) expected.push_back(s);
    EXPECT_EQ(slots, expected);
    // Verified whole, then read: twice the one segment.
    EXPECT_LE(counting.bytes_read, 2 * segment_size);
    e->outbox.clear();
}

}  // namespace
}  // namespace qv::test
