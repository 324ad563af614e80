// The sender's pin while writes go on: the copy, made without the node
// mutex, is the snapshot's image however many writes reach the WAL
// meanwhile; whatever would rewrite current.db is held off until the pin
// ends; and a process killed, or a machine cut off, anywhere in the pin
// loses no acknowledged write.
#include "engine/maintenance/integrity_check.h"
#include "engine/maintenance/snapshot.h"
#include "engine/transfer/transfer_install.h"
#include "platform/failpoint.h"
#include "platform/power_cut_fs.h"
#include "tests/transfer/transfer_pin_support.h"
#include "tests/maintenance/maintenance_test_support.h"
#include "tests/platform/child_process.h"

namespace qv::test {
namespace {

std::vector<uint8_t> pinned_bytes(Engine& e, const TransferPin& pin) {
    std::vector<uint8_t> bytes(pin.offer.image_size);
    auto n = read_transfer_pin(*e.fs, pin, 0, bytes);
    EXPECT_TRUE(n && *n == bytes.size());
    return bytes;
}

void expect_whole(Engine& e) {
    auto report = engine_integrity_check(e);
    ASSERT_TRUE(report) << error_name(report.error());
    EXPECT_TRUE(report->all_ok());
}

TEST(TransferPin, RewritesWaitForThePinWhileWritesGoOnIntoTheWal) {
    TempDir dir;
    std::string path = dir / "data";
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
    ASSERT_TRUE(e);
    ASSERT_TRUE(write_sql(*e, "create table t(x integer primary key)"));
    ASSERT_TRUE(write_sql(*e, "insert into t values (1), (2)"));

    auto pin = begin_transfer_pin(*e);
    ASSERT_TRUE(pin) << error_name(pin.error());
    const uint64_t pinned_slot = e->applied.durable_state_slot;
    EXPECT_EQ(pin->offer.applied_slot, pinned_slot);
    // Writes are acknowledged during the pin; what would rewrite the file
    // is refused and touches nothing.
    ASSERT_TRUE(write_sql(*e, "insert into t values (3)"));
    ASSERT_TRUE(write_sql(*e, "insert into t values (4)"));
    struct Refused {
        const char* name;
        std::function<Status()> run;
    };
    const Refused refused[] = {
        {"snapshot", [&] { return engine_snapshot(*e); }},
        {"rebuild", [&] { return rebuild_image(*e); }},
        {"second pin", [&]() -> Status {
             auto second = begin_transfer_pin(*e);
             if (second) return ok();
             return fail(second.error());
         }},
        {"install", [&] {
             StagedImage ahead;
             ahead.offer = pin->offer;
             ahead.offer.applied_slot += 1000;
             Result<bool> installed = install_staged_image(*e, ahead, ok());
             return installed ? ok() : Status(fail(installed.error()));
         }},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        Status st = r.run();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), Error::TransferPinInProgress) << error_name(st.error());
        EXPECT_FALSE(e->failed);
        EXPECT_EQ(e->applied.durable_state_slot, pinned_slot);
        EXPECT_TRUE(e->sql.connection_open());
    }

    ASSERT_TRUE(copy_transfer_pin(*e->fs, *pin));
    ASSERT_TRUE(write_sql(*e, "insert into t values (5)"));
    end_transfer_pin(*e, *pin);

    // The copy is the snapshot's image: whole, with only the rows before it,
    // and its hash is the offer's.
    std::vector<uint8_t> bytes = pinned_bytes(*e, *pin);
    EXPECT_EQ(sha256({bytes}), pin->offer.image_sha256);
    std::string copy = write_image_file(dir / "copy.db", bytes);
    EXPECT_EQ(rows_of_file(copy, "pragma integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(rows_of_file(copy, "select x from t order by x"), (std::vector<std::string>{"1", "2"}));
    release_transfer_pin(*e->fs, e->data_dir.root(), *pin);
    EXPECT_FALSE(std::filesystem::exists(path + "/transfer-pin.db"));

    // Once it ends, the postponed snapshot folds every later write in.
    ASSERT_TRUE(engine_snapshot(*e));
    EXPECT_GT(e->applied.durable_state_slot, pinned_slot);
    const std::vector<std::string> all{"1", "2", "3", "4", "5"};
    EXPECT_EQ(query(*e, "select x from t order by x"), all);
    expect_whole(*e);
    e.reset();
    e = open_engine(platform::posix_fs(), standalone_options(path));
    ASSERT_TRUE(e);
    EXPECT_EQ(query(*e, "select x from t order by x"), all);
}

// A pin's files are made before its snapshot, without the node mutex:
// begin takes them only while current.db is still the file the pin's
// connection opened, with no page written behind SQLite's back since.
TEST(TransferPin, APinPreparedBeforeTheImageChangedIsPreparedAgain) {
    struct Change {
        const char* name;
        std::function<void(Engine&)> before;  // ahead of the source's reading
        std::function<void(Engine&)> after;   // between prepare and begin
    };
    const Change changes[] = {
        {"pages written into the file (the pool closed)", [](Engine&) {},
         [](Engine& e) { e.sql.read_pool.close_all(); }},
        {"an image job running when prepared", [](Engine& e) { begin_image_job(e); },
         [](Engine& e) { end_image_job(e); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        TempDir dir;
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(dir / "data"));
        ASSERT_TRUE(e);
        ASSERT_TRUE(write_sql(*e, "create table t(x integer primary key)"));
        ASSERT_TRUE(write_sql(*e, "insert into t values (1)"));
        const uint64_t durable = e->applied.durable_state_slot;
        TransferPin pin;
        change.before(*e);
        ASSERT_TRUE(prepare_transfer_pin(*e->fs, e->data_dir.root(), transfer_pin_source(*e), pin));
        change.after(*e);
        EXPECT_FALSE(transfer_pin_prepared(*e, pin));
        Status begun = begin_transfer_pin(*e, pin);
        ASSERT_FALSE(begun);
        EXPECT_EQ(begun.error(), Error::StateUnavailable);
        EXPECT_FALSE(e->transfer_pin_active);
        EXPECT_EQ(e->applied.durable_state_slot, durable) << "a snapshot was taken for a stale pin";

        ASSERT_TRUE(prepare_transfer_pin(*e->fs, e->data_dir.root(), transfer_pin_source(*e), pin));
        ASSERT_TRUE(transfer_pin_prepared(*e, pin));
        ASSERT_TRUE(begin_transfer_pin(*e, pin));
        Status copied = copy_transfer_pin(*e->fs, pin);
        end_transfer_pin(*e, pin);
        ASSERT_TRUE(copied);
        EXPECT_EQ(rows_of_file(write_image_file(dir / "copy.db", pinned_bytes(*e, pin)), "select x from t"),
                  std::vector<std::string>{"1"});
        release_transfer_pin(*e->fs, e->data_dir.root(), pin);
    }
}

// A sender killed in the middle of its copy, with writes acknowledged
// since the pin began: the reopened directory holds them all, and the
// next pin serves a whole image in place of the stray copy.
TEST(TransferPin, SenderKilledMidCopyLosesNothing) {
    TempDir dir;
    std::string path = dir / "data";
    {
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        ASSERT_TRUE(write_sql(*e, "create table t(x integer primary key, y blob)"));
        // Some blocks to copy, so the failpoint fires with the copy half done.
        ASSERT_TRUE(write_sql(*e, "with recursive n(i) as (select 1 union all select i + 1 from n where i < 200) "
                                   "insert into t select i, randomblob(4000) from n"));
    }
    for (std::string_view failpoint : {platform::failpoint::kDuringTransferPin, platform::failpoint::kAfterTransferPin}) {
        SCOPED_TRACE(std::string(failpoint));
        ChildOutcome child = run_child([&] {
            auto opened = engine_open(platform::posix_fs(), standalone_options(path));
            if (!opened) ::_exit(10);
            Engine& e = **opened;
            auto pin = begin_transfer_pin(e);
            if (!pin) ::_exit(11);
            if (!write_sql(e, "insert into t(y) values ('during')")) ::_exit(12);
            platform::arm_failpoint(failpoint);
            (void)copy_transfer_pin(*e.fs, *pin);
            ::_exit(13);
        });
        ASSERT_EQ(child.exit_code, platform::kFailpointExitCode) << child.err;
    }
    EXPECT_TRUE(std::filesystem::exists(path + "/transfer-pin.db"));
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
    ASSERT_TRUE(e);
    EXPECT_EQ(query(*e, "select count(*) from t where y = 'during'"), std::vector<std::string>{"2"});
    EXPECT_EQ(query(*e, "select count(*) from t"), std::vector<std::string>{"202"});
    expect_whole(*e);
    auto pin = pin_whole_image(*e);
    ASSERT_TRUE(pin) << error_name(pin.error());
    EXPECT_EQ(sha256({pinned_bytes(*e, *pin)}), pin->offer.image_sha256);
    release_transfer_pin(*e->fs, e->data_dir.root(), *pin);
}

// A power cut at every file operation of a pin, with a write during its
// copy and one after it: the directory reopens whole with every
// acknowledged write. (The double sees none of SQLite's own syncs of
// current.db after its first folder sync, so the walk stops short of a
// second snapshot; the test above runs the one the pin held off.)
TEST(TransferPin, PowerCutAtEveryStepOfAPinKeepsEveryAcknowledgedWrite) {
    bool completed = false;
    uint64_t step = 0;
    for (; !completed; step++) {
        SCOPED_TRACE(step);
        ASSERT_LT(step, 300u) << "the pin never completed";
        TempDir dir;
        std::string path = dir / "data";
        // The image is made through the double, which then keeps it as it
        // stands at each folder sync: SQLite syncs it behind the double's back.
        auto fs = std::make_unique<platform::PowerCutFs>(dir.path());
        std::vector<std::string> acknowledged{"1"};
        {
            EnginePtr e = open_engine(*fs, standalone_options(path));
            ASSERT_TRUE(e);
            ASSERT_TRUE(write_sql(*e, "create table t(x integer primary key)"));
            ASSERT_TRUE(write_sql(*e, "insert into t values (1)"));
            fs->crash_at(fs->op_count() + step);
            completed = [&] {
                auto pin = begin_transfer_pin(*e);
                if (!pin) return false;
                bool during = write_sql(*e, "insert into t values (2)").has_value();
                if (during) acknowledged.push_back("2");
                Status copied = copy_transfer_pin(*e->fs, *pin);
                end_transfer_pin(*e, *pin);
                release_transfer_pin(*e->fs, e->data_dir.root(), *pin);
                if (!during || !copied) return false;
                if (!write_sql(*e, "insert into t values (3)")) return false;
                acknowledged.push_back("3");
                return true;
            }();
        }
        ASSERT_TRUE(fs->power_cut());
        fs.reset();
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        std::vector<std::string> rows = query(*e, "select x from t order by x");
        // Every acknowledged write survives; an unacknowledged one may too.
        EXPECT_TRUE(std::includes(rows.begin(), rows.end(), acknowledged.begin(), acknowledged.end()))
            << testing::PrintToString(rows);
        expect_whole(*e);
        ASSERT_TRUE(write_sql(*e, "insert into t values (4)"));
    }
    // The snapshot's syncs and barrier, the pin file, the write during the
    // copy and the one after it at least.
    EXPECT_GT(step, 10u);
}

}  // namespace
}  // namespace qv::test
