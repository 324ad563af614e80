// Reclamation: which journal segments and payloads go after a trim, what
// keeps them, and that the directory reopens whole afterwards.
#include <filesystem>
#include <optional>

#include "engine/maintenance/integrity_check.h"
#include "engine/journal/manifest_format.h"
#include "engine/journal/segment_format.h"
#include "engine/store/data_dir.h"
#include "engine/store/durable_file.h"
#include "engine/maintenance/reclamation.h"
#include "engine/maintenance/snapshot.h"
#include "tests/maintenance/maintenance_test_support.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

TEST(ReclamationPoint, TheLeastOfEveryBound) {
    struct Case {
        const char* name;
        uint64_t trim_slot, durable_slot, applied_slot, window;
        std::vector<uint64_t> pins;
        bool local_store;
        uint64_t expected;
    };
    const Case cases[] = {
        {"no trim decision yet", 0, 60, 60, 0, {}, true, 0},
        {"the trim slot", 50, 60, 61, 0, {}, true, 50},
        {"the durable state slot", 50, 40, 61, 0, {}, true, 40},
        {"a window wider than the log", 30, 40, 40, 100, {}, true, 0},
        {"a window narrower than the trim", 50, 60, 61, 5, {}, true, 50},
        {"a window reaching below the trim", 50, 60, 61, 20, {}, true, 41},
        {"a pin keeps its own slot", 50, 60, 61, 0, {7}, true, 6},
        {"the lowest of several pins", 50, 60, 61, 0, {30, 20, 45}, true, 19},
        {"a pin at slot 0", 50, 60, 61, 0, {0}, true, 0},
        {"no local store: no durable bound", 50, 0, 61, 0, {}, false, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        e.trim.trim_slot = c.trim_slot;
        e.applied.durable_state_slot = c.durable_slot;
        e.applied.applied_slot = c.applied_slot;
        e.retention_window = c.window;
        for (uint64_t pinned : c.pins) e.trim.pins[e.trim.pin_count++] = {e.trim.pin_count + 1u, pinned, 0, 0};
        e.capabilities.has_local_store = c.local_store;
        EXPECT_EQ(reclamation_point(e), c.expected);
    }
}

// Decides a retention pin through the log, as a replicated pin arrives.
void pin_slot(Engine& e, uint64_t pin_id, uint64_t pinned_slot) {
    Command pin;
    pin.kind = CommandKind::pin_add;
    pin.pin_add.pin_id = pin_id;
    pin.pin_add.pinned_slot = pinned_slot;
    ASSERT_TRUE(paxos_propose(*e.core, make_command_value(pin), *e.output));
    ASSERT_TRUE(engine_pump(e));
}

void expect_integrity_holds(Engine& e) {
    auto report = engine_integrity_check(e);
    ASSERT_TRUE(report) << error_name(report.error());
    EXPECT_TRUE(report->sqlite_ok);
    EXPECT_TRUE(report->chain_ok);
    EXPECT_TRUE(report->payloads_ok);
}

TEST(Reclamation, SegmentsGoUpToTheReclamationPointAndNoFurther) {
    TempDir dir;
    GrownDirectory grown = grow_directory(dir / "grown", 2);
    ASSERT_EQ(grown.segments.size(), 2u);
    const uint64_t first_last = grown.segments[0].last_slot;
    const uint64_t second_last = grown.segments[1].last_slot;

    // Each case arranges the engine just before its snapshot, whose trim to
    // the applied slot A (decided at A + 1) leaves the other bounds in force.
    enum class Bound { None, WindowAtFirst, WindowBelowFirst, PinAboveFirst, PinAtFirst, PinInSecond };
    struct Case {
        const char* name;
        Bound bound;
        size_t removed;  // leading sealed segments that go
    };
    const Case cases[] = {
        {"only the trim", Bound::None, 2},
        {"window ending exactly at the first segment's last slot", Bound::WindowAtFirst, 1},
        {"window ending one slot before it", Bound::WindowBelowFirst, 0},
        {"pin just above the first segment", Bound::PinAboveFirst, 1},
        {"pin at the first segment's last slot", Bound::PinAtFirst, 0},
        {"pin inside the second segment", Bound::PinInSecond, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / ("case-" + std::to_string(&c - cases));
        copy_directory(grown.path, path);
        {
            EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
            ASSERT_TRUE(e);
            switch (c.bound) {
                case Bound::None:
                    break;
                case Bound::WindowAtFirst:
                case Bound::WindowBelowFirst: {
                    // Reclamation runs once the trim decision is applied.
                    uint64_t applied = e->applied.applied_slot + 1;
                    e->retention_window = applied - first_last + (c.bound == Bound::WindowBelowFirst ? 1 : 0);
                    break;
                }
                case Bound::PinAboveFirst:
                    pin_slot(*e, 1, first_last + 1);
                    break;
                case Bound::PinAtFirst:
                    pin_slot(*e, 1, first_last);
                    break;
                case Bound::PinInSecond:
                    pin_slot(*e, 1, second_last - 10);
                    break;
            }
            const uint64_t journal_bytes = e->journal->sealed_bytes;
            ASSERT_TRUE(engine_snapshot(*e));

            std::vector<std::string> expected_segments;
            uint64_t removed_bytes = 0;
            for (size_t i = 0; i < grown.segments.size(); i++) {
                std::string name = segment_file_name(grown.segments[i].first_slot);
                if (i < c.removed) {
                    removed_bytes += fs::file_size(grown.path + "/consensus/" + name);
                } else {
                    expected_segments.push_back(name);
                }
            }
            expected_segments.push_back(segment_file_name(e->journal->active_first_slot));
            EXPECT_EQ(segment_files(path), expected_segments);
            ASSERT_EQ(e->journal->sealed_segments.size(), 2 - c.removed);
            EXPECT_EQ(e->journal->sealed_bytes, journal_bytes - removed_bytes);

            // A write's payload goes exactly when its segment went.
            uint64_t removed_through = c.removed == 0 ? 0 : grown.segments[c.removed - 1].last_slot;
            for (const GrownWrite& w : grown.writes) {
                SCOPED_TRACE(w.slot);
                EXPECT_EQ(fs::exists(path + "/payloads/" + w.payload), w.slot > removed_through);
            }
            expect_integrity_holds(*e);
        }
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        EXPECT_EQ(query(*e, "select x from t order by x"), grown.rows);
        EXPECT_EQ(e->journal->first_retained_slot(), c.removed == 0 ? 1 : grown.segments[c.removed - 1].last_slot + 1);
        expect_integrity_holds(*e);
        ASSERT_TRUE(write_sql(*e, "insert into t values (200000)"));
    }
}

// Payload collection also runs without a segment going, once a newer trim
// decision was adopted: a stored payload that no record names goes, one that
// only an accept record names stays (a later leader may still decide it).
TEST(Reclamation, CollectsPayloadsThatNoRetainedRecordNames) {
    TempDir dir;
    std::string path = dir / "data";
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
    ASSERT_TRUE(e);
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    ASSERT_TRUE(write_sql(*e, "insert into t values (1)"));
    ASSERT_TRUE(engine_snapshot(*e));
    const uint64_t first_decision = e->payload_gc_watermark;
    const std::vector<std::string> committed = payload_files(path);

    const std::vector<uint8_t> orphan_bytes(1000, 0x11);
    const std::vector<uint8_t> accepted_bytes(2000, 0x22);
    auto orphan = e->payloads.store(orphan_bytes);
    auto accepted = e->payloads.store(accepted_bytes);
    ASSERT_TRUE(orphan && accepted);
    WriteEntry entry;
    entry.database_id = e->database_id;
    entry.payload_digest = *accepted;
    entry.payload_length = accepted_bytes.size();
    PersistRecord record;
    record.kind = JournalRecordKind::accept;
    record.value = make_write_value(entry);
    record.ballot = e->core->ballot;
    record.slot = e->core->next_slot + 100;
    ASSERT_TRUE(e->journal->append(std::span(&record, 1)));

    ASSERT_TRUE(write_sql(*e, "insert into t values (2)"));
    ASSERT_TRUE(engine_snapshot(*e));
    EXPECT_GT(e->payload_gc_watermark, first_decision);
    EXPECT_TRUE(e->journal->sealed_segments.empty());
    EXPECT_FALSE(fs::exists(path + "/payloads/" + payload_file_name(*orphan)));
    EXPECT_TRUE(fs::exists(path + "/payloads/" + payload_file_name(*accepted)));
    for (const std::string& name : committed) EXPECT_TRUE(fs::exists(path + "/payloads/" + name)) << name;
    // The store's count follows the files.
    uint64_t on_disk = 0;
    for (const std::string& name : payload_files(path)) on_disk += fs::file_size(path + "/payloads/" + name);
    EXPECT_EQ(e->payloads.retained_bytes(), on_disk);
}

// Files that do not name a payload are not the collection's to remove.
TEST(Reclamation, LeavesFilesThatAreNotPayloadsAlone) {
    TempDir dir;
    std::string path = dir / "data";
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
    ASSERT_TRUE(e);
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    fs::create_directories(path + "/payloads/ab");
    fs::create_directories(path + "/payloads/notes");
    const std::string strangers[] = {
        "payloads/ab/" + std::string(62, 'Z'),  // not hex
        "payloads/ab/" + std::string(61, 'a'),  // too short
        "payloads/ab/0123456789abcdef",         // a store in progress
        "payloads/notes/" + std::string(62, 'a'),
        "payloads/" + std::string(64, 'a'),
    };
    for (const std::string& name : strangers) write_text(path + "/" + name, "x");
    ASSERT_TRUE(engine_snapshot(*e));
    for (const std::string& name : strangers) EXPECT_TRUE(fs::exists(path + "/" + name)) << name;
}

// A segment that cannot be deleted once MANIFEST no longer lists it is an
// error of the call, and a stray file that the next open removes.
TEST(Reclamation, ASegmentLeftBehindIsRemovedAtTheNextOpen) {
    TempDir dir;
    GrownDirectory grown = grow_directory(dir / "data", 2);
    ASSERT_EQ(grown.segments.size(), 2u);
    const std::string stuck = segment_file_name(grown.segments[1].first_slot);
    {
        FaultFs faulty;
        faulty.fail_name = [&](std::string_view name) -> std::optional<Error> {
            if (name == stuck) return Error::InputOutput;
            return std::nullopt;
        };
        EnginePtr e = open_engine(faulty, standalone_options(grown.path));
        ASSERT_TRUE(e);
        Status st = engine_snapshot(*e);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), Error::InputOutput);
        EXPECT_TRUE(e->journal->sealed_segments.empty());
        EXPECT_TRUE(fs::exists(grown.path + "/consensus/" + stuck));
        EXPECT_FALSE(e->failed);
    }
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(grown.path));
    ASSERT_TRUE(e);
    EXPECT_FALSE(fs::exists(grown.path + "/consensus/" + stuck));
    EXPECT_EQ(query(*e, "select x from t order by x"), grown.rows);
    expect_integrity_holds(*e);
}

// A directory copied from `grown` with a barrier and an adopted trim past
// both sealed segments, the pass held back until the window is dropped.
EnginePtr open_with_trim_held_back(platform::Fs& fs, const GrownDirectory& grown, const std::string& path) {
    copy_directory(grown.path, path);
    EngineOptions o = standalone_options(path);
    o.retention_window = uint64_t(1) << 40;
    EnginePtr e = open_engine(fs, o);
    EXPECT_TRUE(e);
    if (!e) return e;
    EXPECT_TRUE(engine_snapshot(*e));
    EXPECT_EQ(e->journal->sealed_segments.size(), 2u);
    EXPECT_GT(e->trim.trim_slot, grown.segments[1].last_slot);
    e->retention_window = 0;
    return e;
}

std::string payload_path(const std::string& path, const Digest& name) {
    return path + "/payloads/" + payload_file_name(name);
}

// An accept record naming the payload, as a follower journals one.
void journal_accept_naming(Engine& e, const Digest& payload, uint64_t length) {
    WriteEntry entry;
    entry.database_id = e.database_id;
    entry.payload_digest = payload;
    entry.payload_length = length;
    PersistRecord record;
    record.kind = JournalRecordKind::accept;
    record.value = make_write_value(entry);
    record.ballot = e.core->ballot;
    record.slot = e.core->next_slot + 100;
    ASSERT_TRUE(e.journal->append(std::span(&record, 1)));
}

// The writer's sealed bytes follow the segment files as each goes, since a
// node's pass deletes them off its mutex while status and the storage
// ceiling read the count: a pass that stops part way, or one still going,
// leaves it equal to the sealed files on disk, and its finish takes nothing
// more off.
TEST(Reclamation, SealedBytesFollowEachSegmentThatGoes) {
    TempDir dir;
    GrownDirectory grown = grow_directory(dir / "grown", 2);
    ASSERT_EQ(grown.segments.size(), 2u);
    const std::string second = segment_file_name(grown.segments[1].first_slot);
    struct Case {
        const char* name;
        bool second_stuck;
    };
    const Case cases[] = {{"both segments go", false}, {"the second cannot be deleted", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / ("case-" + std::to_string(&c - cases));
        FaultFs faulty;
        EnginePtr e = open_with_trim_held_back(faulty, grown, path);
        ASSERT_TRUE(e);
        const std::string active = segment_file_name(e->journal->active_first_slot);
        auto sealed_on_disk = [&] {
            uint64_t bytes = 0;
            for (const std::string& name : segment_files(path)) {
                if (name != active) bytes += fs::file_size(path + "/consensus/" + name);
            }
            return bytes;
        };
        auto counted = [&]() -> uint64_t { return e->journal->sealed_bytes; };
        ASSERT_EQ(counted(), sealed_on_disk());

        // Read as the second segment is deleted, the first already gone.
        std::optional<uint64_t> counted_then, on_disk_then;
        faulty.fail_name = [&](std::string_view name) -> std::optional<Error> {
            if (name != second) return std::nullopt;
            counted_then = counted();
            on_disk_then = sealed_on_disk();
            return c.second_stuck ? std::optional(Error::InputOutput) : std::nullopt;
        };
        auto plan = plan_reclamation(*e);
        ASSERT_TRUE(plan && *plan);
        ASSERT_EQ((*plan)->segments.size(), 2u);
        ReclamationOutcome outcome = carry_out_reclamation(*e->journal, e->payloads, **plan, [] { return false; });
        EXPECT_EQ(bool(outcome.status), !c.second_stuck);
        ASSERT_TRUE(counted_then && on_disk_then);
        EXPECT_EQ(*counted_then, *on_disk_then) << "while the pass ran";
        EXPECT_EQ(counted(), sealed_on_disk()) << "once the pass ended";
        (void)finish_reclamation(*e, **plan, outcome);
        EXPECT_EQ(counted(), sealed_on_disk()) << "once the pass was taken in";
        EXPECT_EQ(segment_files(path).size(), c.second_stuck ? 2u : 1u);
    }
}

// A pass is planned, then the journal and the store move on before and
// while it is carried out, as they do on a node: a MANIFEST that a seal
// writes in between stands for the pass's older one, the snapshot still
// reads across the seal, and every payload that something stored, checked
// or named after the plan stays; only the untouched dead one goes.
TEST(Reclamation, WhatComesAfterThePlanSurvivesThePass) {
    TempDir dir;
    GrownDirectory grown = grow_directory(dir / "grown", 2);
    ASSERT_EQ(grown.segments.size(), 2u);
    enum class Seal { BeforeTheCarryOut, AfterTheCarryOut };
    for (Seal seal : {Seal::BeforeTheCarryOut, Seal::AfterTheCarryOut}) {
        SCOPED_TRACE(seal == Seal::BeforeTheCarryOut ? "sealed before the carry-out" : "sealed after it");
        std::string path = dir / (seal == Seal::BeforeTheCarryOut ? "before" : "after");
        std::vector<std::string> rows = grown.rows;
        {
            // The accept journaled below names no real write: the directory
            // is not reopened.
            EnginePtr e = open_with_trim_held_back(platform::posix_fs(), grown, path);
            ASSERT_TRUE(e);
            const std::vector<uint8_t> dead_bytes(1000, 0x11), relied_bytes(2000, 0x22), fresh_bytes(3000, 0x33);
            auto dead = e->payloads.store(dead_bytes);
            auto relied = e->payloads.store(relied_bytes);
            ASSERT_TRUE(dead && relied);

            auto plan = plan_reclamation(*e);
            ASSERT_TRUE(plan && *plan);
            EXPECT_EQ((*plan)->segments, grown.segments);
            EXPECT_TRUE((*plan)->collect);
            EXPECT_TRUE(e->journal->sealed_segments.empty());

            auto fresh = e->payloads.store(fresh_bytes);
            ASSERT_TRUE(fresh);
            // A follower checks its copy under its mutex, then journals the accept.
            ASSERT_TRUE(e->payloads.present(*relied));
            journal_accept_naming(*e, *relied, relied_bytes.size());
            ASSERT_TRUE(write_sql(*e, "insert into t values (500000)"));
            rows.push_back("500000");
            const uint64_t sealed_before = e->journal->manifest_generation;
            if (seal == Seal::BeforeTheCarryOut) {
                ASSERT_TRUE(e->journal->seal());
            }
            ReclamationOutcome outcome = carry_out_reclamation(*e->journal, e->payloads, **plan, [] { return false; });
            if (seal == Seal::AfterTheCarryOut) {
                ASSERT_TRUE(e->journal->seal());
            }
            EXPECT_GT(e->journal->manifest_generation, sealed_before);
            ASSERT_TRUE(finish_reclamation(*e, **plan, outcome));
            EXPECT_TRUE(outcome.collected);
            EXPECT_EQ(e->payload_gc_watermark, e->trim.decision_slot);
            ASSERT_EQ(e->journal->sealed_segments.size(), 1u);

            for (const ManifestSegment& segment : grown.segments)
                EXPECT_FALSE(fs::exists(path + "/consensus/" + segment_file_name(segment.first_slot)));
            EXPECT_FALSE(fs::exists(payload_path(path, *dead)));
            EXPECT_TRUE(fs::exists(payload_path(path, *relied)));
            EXPECT_TRUE(fs::exists(payload_path(path, *fresh)));
            // The newest MANIFEST on disk lists what the writer lists, and
            // those are the segment files present.
            auto bytes = read_small_file(platform::posix_fs(), e->journal->consensus_dir(), data_dir_name::kManifest,
                                         kMaxManifestSize);
            ASSERT_TRUE(bytes);
            auto manifest = decode_manifest(*bytes, e->database_id);
            ASSERT_TRUE(manifest);
            EXPECT_EQ(manifest->generation, e->journal->manifest_generation);
            EXPECT_EQ(manifest->sealed, e->journal->sealed_segments);
            EXPECT_EQ(segment_files(path), (std::vector<std::string>{segment_file_name(manifest->sealed[0].first_slot),
                                                                     segment_file_name(e->journal->active_first_slot)}));
            EXPECT_EQ(query(*e, "select x from t order by x"), rows);
            expect_integrity_holds(*e);
        }
    }
}

// A pass whose MANIFEST cannot be written, or that is cut short (a stopping
// node), hands its segments back and leaves its payloads; the next pass
// removes all of it.
TEST(Reclamation, APassThatStopsShortLeavesItsWorkToTheNext) {
    TempDir dir;
    GrownDirectory grown = grow_directory(dir / "grown", 2);
    ASSERT_EQ(grown.segments.size(), 2u);
    enum class Stop { ManifestFails, CancelledAtOnce, CancelledAmongThePayloads };
    struct Case {
        const char* name;
        Stop stop;
        bool segments_go;
    };
    const Case cases[] = {
        {"the MANIFEST write fails", Stop::ManifestFails, false},
        {"cancelled before anything", Stop::CancelledAtOnce, false},
        {"cancelled among the payloads", Stop::CancelledAmongThePayloads, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / ("case-" + std::to_string(&c - cases));
        FaultFs faulty;
        EnginePtr e = open_with_trim_held_back(faulty, grown, path);
        ASSERT_TRUE(e);
        auto dead = e->payloads.store(std::vector<uint8_t>(1000, 0x44));
        ASSERT_TRUE(dead);
        const uint64_t watermark = e->payload_gc_watermark;
        ASSERT_LT(watermark, e->trim.decision_slot);

        if (c.stop == Stop::ManifestFails) {
            faulty.fail_name = [](std::string_view name) -> std::optional<Error> {
                if (name == "MANIFEST") return Error::InputOutput;
                return std::nullopt;
            };
        }
        // Asked before the MANIFEST, before the journal is read, then
        // before each dead payload.
        int asked = 0;
        auto cancelled = [&] {
            asked++;
            if (c.stop == Stop::CancelledAtOnce) return true;
            return c.stop == Stop::CancelledAmongThePayloads && asked > 2;
        };
        auto plan = plan_reclamation(*e);
        ASSERT_TRUE(plan && *plan);
        ReclamationOutcome outcome = carry_out_reclamation(*e->journal, e->payloads, **plan, cancelled);
        Status finished = finish_reclamation(*e, **plan, outcome);
        if (c.stop == Stop::ManifestFails) {
            ASSERT_FALSE(finished);
            EXPECT_EQ(finished.error(), Error::InputOutput);
        } else {
            EXPECT_TRUE(finished);
        }
        EXPECT_FALSE(outcome.collected);
        EXPECT_EQ(e->journal->sealed_segments.size(), c.segments_go ? 0u : 2u);
        EXPECT_EQ(segment_files(path).size(), c.segments_go ? 1u : 3u);
        EXPECT_TRUE(fs::exists(payload_path(path, *dead)));
        EXPECT_LT(e->payload_gc_watermark, e->trim.decision_slot);
        EXPECT_FALSE(e->failed);

        faulty.fail_name = nullptr;
        ASSERT_TRUE(reclaim_storage(*e));
        EXPECT_TRUE(e->journal->sealed_segments.empty());
        EXPECT_EQ(segment_files(path).size(), 1u);
        EXPECT_FALSE(fs::exists(payload_path(path, *dead)));
        for (const GrownWrite& w : grown.writes) {
            SCOPED_TRACE(w.slot);
            EXPECT_EQ(fs::exists(path + "/payloads/" + w.payload), w.slot > grown.segments[1].last_slot);
        }
        EXPECT_EQ(e->payload_gc_watermark, e->trim.decision_slot);
        expect_integrity_holds(*e);
    }
}

}  // namespace
}  // namespace qv::test
