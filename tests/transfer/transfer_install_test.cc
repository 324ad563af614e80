// A state transfer between two directories of one database, without the
// network: a sender's pinned image staged and installed by a receiver that
// lags behind it. The install reaches the sender's heads and survives a
// restart; refused transfers and a crash at any install failpoint leave the
// receiver either where it was or on the whole new image, which the stock
// sqlite3 shell finds intact.
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "engine/sql/read_query_engine.h"
#include "engine/transfer/transfer_install.h"
#include "tests/transfer/transfer_pin_support.h"
#include "engine/transfer/transfer_staging.h"
#include "platform/failpoint.h"
#include "platform/power_cut_fs.h"
#include "tests/maintenance/maintenance_test_support.h"
#include "tests/platform/child_process.h"

namespace qv::test {
namespace {

// What a sender streams: the offer and every image byte.
struct PinnedImage {
    TransferOffer offer;
    std::vector<uint8_t> bytes;
    EngineHeads heads;
};

PinnedImage pin_image(Engine& e) {
    PinnedImage out;
    auto pin = pin_whole_image(e);
    EXPECT_TRUE(pin) << (pin ? "" : error_name(pin.error()));
    if (!pin) return out;
    out.offer = pin->offer;
    // The barrier's heads: a group of one decides its trim after the pin.
    out.heads = {pin->offer.chain_head, pin->offer.history_digest, pin->offer.applied_slot,
                 pin->offer.last_write_slot};
    std::vector<uint8_t> chunk(kMaxTransferChunk);
    for (uint64_t offset = 0;;) {
        auto n = read_transfer_pin(*e.fs, *pin, offset, chunk);
        EXPECT_TRUE(n);
        if (!n || *n == 0) break;
        out.bytes.insert(out.bytes.end(), chunk.begin(), chunk.begin() + long(*n));
        offset += *n;
    }
    release_transfer_pin(*e.fs, e.data_dir.root(), *pin);
    return out;
}

// The first `upto` bytes staged (all of them by default), finished only when
// all are in.
Result<StagedImage> stage(Engine& e, const TransferOffer& offer, const std::vector<uint8_t>& bytes,
                          size_t upto = SIZE_MAX) {
    TransferStaging staging;
    QV_TRY(check_transfer_offer(e, offer, uint64_t(1) << 40));
    QV_TRY(begin_transfer_staging(e, offer, staging));
    const size_t end = std::min(upto, bytes.size());
    for (size_t offset = 0; offset < end; offset += kMaxTransferChunk) {
        size_t n = std::min(kMaxTransferChunk, end - offset);
        Status st = stage_transfer_chunk(e, staging, offset, std::span<const uint8_t>(bytes.data() + offset, n));
        if (!st) {
            reset_transfer_staging(e, staging);
            return fail(st.error());
        }
    }
    if (end < bytes.size()) {
        reset_transfer_staging(e, staging);
    } else {
        QV_TRY(finish_transfer_staging(e, staging));
    }
    return staged_image(e, staging);
}

// A standalone engine runs no read meanwhile: an install never waits.
Status installed(const Result<bool>& answer) {
    if (!answer) return fail(answer.error());
    EXPECT_TRUE(*answer);
    return ok();
}

Status install(Engine& e, const StagedImage& staged) {
    return installed(install_staged_image(e, staged, verify_staged_image(staged)));
}

Status stage_and_install(Engine& e, const PinnedImage& image) {
    QV_ASSIGN_OR_RETURN(StagedImage staged, stage(e, image.offer, image.bytes));
    return install(e, staged);
}

std::string shell_integrity(const std::string& path) {
    std::string command = "sqlite3 '" + path + "/current.db' 'pragma integrity_check' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "<no shell>";
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    ::pclose(pipe);
    return out;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// A sender far ahead of a receiver copied from it earlier: rows, a
// checkpoint and slots the receiver never saw.
class TransferInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            EnginePtr a = open_engine(platform::posix_fs(), standalone_options(sender));
            ASSERT_TRUE(a);
            ASSERT_TRUE(write_sql(*a, "create table t(x integer primary key, y text)"));
            ASSERT_TRUE(write_sql(*a, "insert into t values (1, 'before')"));
        }
        copy_directory(sender, receiver);
        {
            EnginePtr b = open_engine(platform::posix_fs(), standalone_options(receiver));
            ASSERT_TRUE(b);
            old_heads = heads(*b);
            old_rows = query(*b, "select x, y from t order by x");
        }
        EnginePtr a = open_engine(platform::posix_fs(), standalone_options(sender));
        ASSERT_TRUE(a);
        auto many = write_sql(*a,
                              "with recursive n(i) as (select 2 union all select i + 1 from n where i < 1000) "
                              "insert into t select i, hex(randomblob(200)) from n");
        ASSERT_TRUE(many) << error_name(many.error());
        decide_noops(*a, 100);
        ASSERT_TRUE(write_sql(*a, "insert into t values (5000, 'after')"));
        image = pin_image(*a);
        ASSERT_FALSE(image.bytes.empty());
        new_rows = query(*a, "select x, y from t order by x");
        EXPECT_FALSE(exists(sender + "/transfer-pin.db"));
    }

    // The receiver as a restart finds it.
    void expect_state(const EngineHeads& want_heads, const std::vector<std::string>& want_rows) {
        {
            EnginePtr b = open_engine(platform::posix_fs(), standalone_options(receiver));
            ASSERT_TRUE(b);
            EXPECT_EQ(heads(*b), want_heads);
            EXPECT_EQ(query(*b, "select x, y from t order by x"), want_rows);
        }
        EXPECT_EQ(shell_integrity(receiver), "ok\n");
        EXPECT_FALSE(exists(receiver + "/consensus/INSTALL"));
    }

    TempDir dir;
    std::string sender = dir / "sender";
    std::string receiver = dir / "receiver";
    PinnedImage image;
    EngineHeads old_heads;
    std::vector<std::string> old_rows, new_rows;
};

TEST_F(TransferInstallTest, InstalledImageCarriesTheSendersHeadsAcrossARestart) {
    EXPECT_GT(image.offer.applied_slot, old_heads.applied_slot + 100);
    EXPECT_EQ(image.offer.image_size % kEnginePageSize, 0u);
    {
        EnginePtr b = open_engine(platform::posix_fs(), standalone_options(receiver));
        ASSERT_TRUE(b);
        Status st = stage_and_install(*b, image);
        ASSERT_TRUE(st) << error_name(st.error());
        EXPECT_EQ(heads(*b), image.heads);
        EXPECT_EQ(b->applied.durable_state_slot, image.offer.applied_slot);
        EXPECT_FALSE(exists(receiver + "/.transfer-install.db"));
    }
    expect_state(image.heads, new_rows);
}

// An install never waits for a read that began on the old image: it holds
// new reads back and changes nothing while the read answers from that image
// to its end; the next attempt, the pool idle, installs and lets reads go,
// and the next read finds the installed image. A refusal ends the hold too.
TEST_F(TransferInstallTest, AnInstallHoldsReadsAndWaitsForTheRunningOneToEnd) {
    EnginePtr b = open_engine(platform::posix_fs(), standalone_options(receiver));
    ASSERT_TRUE(b);
    auto staged = stage(*b, image.offer, image.bytes);
    ASSERT_TRUE(staged);
    auto count_on = [](const ReadConnection& connection) {
        LastSqlError error;
        auto table = run_read_query(connection, error, heap_memory(), "select count(*) from t", {}, {});
        EXPECT_TRUE(table) << error.message();
        return table ? table->rows[0].cells[0].payload.integer : -1;
    };
    const Status verified = verify_staged_image(*staged);
    ASSERT_TRUE(verified);
    LastSqlError error;
    auto running = std::make_unique<ReadConnection>();
    ASSERT_TRUE(begin_pooled_read(*b, *running, error)) << error.message();
    // The old code waited here for the read, under the caller's node mutex.
    std::future<Result<bool>> attempt =
        std::async(std::launch::async, [&] { return install_staged_image(*b, *staged, verified); });
    const bool in_time = attempt.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!in_time) running.reset();
    Result<bool> first = attempt.get();
    ASSERT_TRUE(in_time) << "the install waited for the read";
    ASSERT_TRUE(first) << error_name(first.error());
    EXPECT_FALSE(*first);
    EXPECT_TRUE(b->sql.read_pool.holding(ReadHold::install));
    EXPECT_EQ(heads(*b), old_heads);
    EXPECT_TRUE(exists(receiver + "/.transfer-install.db"));
    ReadConnection held;
    EXPECT_EQ(begin_pooled_read(*b, held, error).error(), Error::WriteInFlight);
    EXPECT_EQ(count_on(*running), int64_t(old_rows.size()));
    // A refusal meanwhile lets reads go.
    StagedImage stale = *staged;
    stale.generation++;
    Result<bool> refused = install_staged_image(*b, stale, verified);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::StaleTransfer);
    EXPECT_FALSE(b->sql.read_pool.holding());
    Result<bool> again = install_staged_image(*b, *staged, verified);
    ASSERT_TRUE(again) << error_name(again.error());
    EXPECT_FALSE(*again);
    EXPECT_TRUE(b->sql.read_pool.holding(ReadHold::install));

    running.reset();
    ASSERT_TRUE(installed(install_staged_image(*b, *staged, verified)));
    EXPECT_FALSE(b->sql.read_pool.holding());
    EXPECT_EQ(heads(*b), image.heads);
    EXPECT_EQ(b->sql.read_pool.kept(), 0u);
    ReadConnection after;
    ASSERT_TRUE(begin_pooled_read(*b, after, error)) << error.message();
    EXPECT_EQ(count_on(after), int64_t(new_rows.size()));
}

// A write executing or an image job owns the image for a while: the install
// answers "not yet" and holds new reads back meanwhile, and the same checked
// image installs once they end.
TEST_F(TransferInstallTest, AnInstallWaitsForAWriteOrAnImageJob) {
    int n = 0;
    for (const InstallBusyCase& c : kInstallBusyCases) {
        SCOPED_TRACE(c.name);
        const std::string copy = dir / ("busy-" + std::to_string(n++));
        copy_directory(receiver, copy);
        EnginePtr b = open_engine(platform::posix_fs(), standalone_options(copy));
        ASSERT_TRUE(b);
        auto staged = stage(*b, image.offer, image.bytes);
        ASSERT_TRUE(staged);
        const Status verified = verify_staged_image(*staged);
        ASSERT_TRUE(verified);
        auto waits = [&](bool held) {
            Result<bool> answer = install_staged_image(*b, *staged, verified);
            ASSERT_TRUE(answer) << error_name(answer.error());
            EXPECT_FALSE(*answer);
            EXPECT_EQ(b->sql.read_pool.holding(ReadHold::install), held);
            EXPECT_EQ(heads(*b), old_heads);
            EXPECT_TRUE(exists(copy + "/.transfer-install.db"));
        };
        if (c.read_first) {
            LastSqlError error;
            ReadConnection running;
            ASSERT_TRUE(begin_pooled_read(*b, running, error)) << error.message();
            ASSERT_NO_FATAL_FAILURE(waits(true));
        }
        // Once the read ends, before the install is tried again.
        c.busy(*b, true);
        ASSERT_NO_FATAL_FAILURE(waits(true));
        c.busy(*b, false);
        ASSERT_TRUE(installed(install_staged_image(*b, *staged, verified)));
        EXPECT_FALSE(b->sql.read_pool.holding());
        EXPECT_EQ(heads(*b), image.heads);
        b.reset();
        b = open_engine(platform::posix_fs(), standalone_options(copy));
        ASSERT_TRUE(b);
        EXPECT_EQ(query(*b, "select x, y from t order by x"), new_rows);
    }
}

// The image is checked without the node mutex, and a staging begun
// meanwhile takes the staged file: the checked image is refused, whatever
// its check found, and the file left to the later staging, which installs.
TEST_F(TransferInstallTest, AStagingBegunAfterTheCheckTakesTheFile) {
    struct Case {
        const char* name;
        Status verified;
    };
    const Case cases[] = {
        {"checked whole", ok()},
        {"check failed", fail(Error::TransferDigestMismatch)},
    };
    const std::string pristine = dir / "pristine";
    copy_directory(receiver, pristine);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            EnginePtr b = open_engine(platform::posix_fs(), standalone_options(receiver));
            ASSERT_TRUE(b);
            auto checked = stage(*b, image.offer, image.bytes);
            ASSERT_TRUE(checked) << error_name(checked.error());
            ASSERT_TRUE(verify_staged_image(*checked));
            TransferStaging later;
            ASSERT_TRUE(begin_transfer_staging(*b, image.offer, later));
            const size_t half = image.bytes.size() / 2;
            ASSERT_TRUE(stage_transfer_chunk(*b, later, 0, std::span(image.bytes).first(half)));

            Status refused = installed(install_staged_image(*b, *checked, c.verified));
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), Error::StaleTransfer) << error_name(refused.error());
            EXPECT_EQ(heads(*b), old_heads);
            EXPECT_FALSE(b->failed);
            ASSERT_TRUE(exists(receiver + "/.transfer-install.db"));

            ASSERT_TRUE(stage_transfer_chunk(*b, later, half, std::span(image.bytes).subspan(half)));
            ASSERT_TRUE(finish_transfer_staging(*b, later));
            Status st = install(*b, staged_image(*b, later));
            ASSERT_TRUE(st) << error_name(st.error());
        }
        expect_state(image.heads, new_rows);
        std::filesystem::remove_all(receiver);
        copy_directory(pristine, receiver);
    }
}

struct Refusal {
    const char* name;
    std::function<void(PinnedImage&)> spoil;
    Error error;
};

TEST_F(TransferInstallTest, RefusedTransfersLeaveThePreviousStateIntact) {
    // Another database with the same schema and history length.
    PinnedImage foreign;
    {
        EnginePtr c = open_engine(platform::posix_fs(), standalone_options(dir / "foreign"));
        ASSERT_TRUE(c);
        ASSERT_TRUE(write_sql(*c, "create table t(x integer primary key, y text)"));
        decide_noops(*c, 150);
        foreign = pin_image(*c);
    }
    const Refusal refusals[] = {
        {"truncated stream", [](PinnedImage& p) { p.bytes.resize(p.bytes.size() - 1); }, Error::TransferChunkInvalid},
        {"flipped page byte", [](PinnedImage& p) { p.bytes[4096 + 100] ^= 1; }, Error::TransferDigestMismatch},
        {"wrong page size", [](PinnedImage& p) { p.offer.page_size = 8192; }, Error::TransferOfferInvalid},
        {"size not whole pages", [](PinnedImage& p) { p.offer.image_size -= 1; }, Error::TransferOfferInvalid},
        {"another database", [&](PinnedImage& p) { p = foreign; }, Error::DatabaseMismatch},
        {"another last write", [](PinnedImage& p) { p.offer.last_write_batch_id[0] ^= 1; }, Error::StateMismatch},
        {"another configuration", [](PinnedImage& p) { p.offer.configuration_id = 7; },
         Error::ConfigurationMismatch},
        {"not ahead", [&](PinnedImage& p) { p.offer.applied_slot = old_heads.applied_slot; }, Error::StaleTransfer},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        PinnedImage spoiled = image;
        r.spoil(spoiled);
        {
            EnginePtr b = open_engine(platform::posix_fs(), standalone_options(receiver));
            ASSERT_TRUE(b);
            Status st = stage_and_install(*b, spoiled);
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error(), r.error) << error_name(st.error());
            EXPECT_FALSE(b->failed);
            EXPECT_EQ(heads(*b), old_heads);
        }
        expect_state(old_heads, old_rows);
    }
}

TEST_F(TransferInstallTest, CrashAtEveryInstallFailpointKeepsOneWholeState) {
    struct Case {
        std::string_view failpoint;
        bool installed;
    };
    const Case cases[] = {
        {platform::failpoint::kAfterTransferStage, false},
        {platform::failpoint::kBeforeTransferInstall, false},
        {platform::failpoint::kAfterTransferInstall, true},
        {platform::failpoint::kAfterAppliedBarrier, true},
        {platform::failpoint::kAfterTransferAnchor, true},
    };
    std::string pristine = dir / "pristine";
    copy_directory(receiver, pristine);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.failpoint));
        std::filesystem::remove_all(receiver);
        copy_directory(pristine, receiver);
        ChildOutcome child = run_child([&] {
            auto opened = engine_open(platform::posix_fs(), standalone_options(receiver));
            if (!opened) ::_exit(10);
            platform::arm_failpoint(c.failpoint);
            (void)stage_and_install(**opened, image);
            ::_exit(11);
        });
        ASSERT_EQ(child.exit_code, platform::kFailpointExitCode) << child.err;
        if (c.installed) {
            expect_state(image.heads, new_rows);
        } else {
            expect_state(old_heads, old_rows);
            // The member asks again: a second transfer installs cleanly.
            {
                EnginePtr b = open_engine(platform::posix_fs(), standalone_options(receiver));
                ASSERT_TRUE(b);
                Status st = stage_and_install(*b, image);
                ASSERT_TRUE(st) << error_name(st.error());
            }
            expect_state(image.heads, new_rows);
        }
    }
}

// A power cut at every step of staging and installing, with only what was
// synced surviving: the restart finds the old state or the whole new one.
TEST_F(TransferInstallTest, PowerCutAtEveryStepKeepsOneWholeState) {
    bool completed = false;
    uint64_t step = 0;
    for (; !completed; step++) {
        SCOPED_TRACE(step);
        ASSERT_LT(step, 200u) << "the install never completed";
        TempDir cut;
        std::string path = cut / "receiver";
        copy_directory(receiver, path);
        auto fs = std::make_unique<platform::PowerCutFs>(cut.path());
        {
            EnginePtr b = open_engine(*fs, standalone_options(path));
            ASSERT_TRUE(b);
            fs->crash_at(fs->op_count() + step);
            completed = bool(stage_and_install(*b, image));
        }
        ASSERT_TRUE(fs->power_cut());
        EnginePtr b = open_engine(*fs, standalone_options(path));
        ASSERT_TRUE(b);
        EngineHeads now = heads(*b);
        std::vector<std::string> rows = query(*b, "select x, y from t order by x");
        if (completed) {
            EXPECT_EQ(now, image.heads);
        } else {
            EXPECT_TRUE(now == image.heads || now == old_heads);
        }
        EXPECT_EQ(rows, now == image.heads ? new_rows : old_rows);
    }
    // Staging (create, write, sync), the intent, the rename and the barrier.
    EXPECT_GT(step, 8u);
}

}  // namespace
}  // namespace qv::test
