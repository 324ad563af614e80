// Reclamation: which journal segments and payloads go after a trim, what
// keeps them, and that the directory reopens whole afterwards.
#include <filesystem>

#include "engine/maintenance/integrity_check.h"
#include "engine/journal/segment_format.h"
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

}  // namespace
}  // namespace qv::test
