/*
 * Checks the applied-barrier file in four ways: its exact 180-byte encoding, where each generation
 * is stored (APPLIED.0 or APPLIED.1, by parity), which of the two files load returns, and where
 * the write's failpoints fire. The fixture opens a consensus directory inside a scratch directory
 * and loads against the test database id. The barrier() helper builds records whose nonzero bytes
 * sit at known offsets. The failpoint test runs the write in a child process, because a firing
 * failpoint ends the process with its own exit code.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/store/applied_barrier.h"
#include "journal_test_support.h"
#include "platform/failpoint.h"
#include "tests/platform/child_process.h"
#include "util/le.h"

namespace qv {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::test_database_id;
using testing::write_file;

// Single marked bytes in batch id, history digest and chain head let the layout test find each
// field by offset; last_write_slot equals applied_slot unless a test changes it.
AppliedBarrier barrier(uint64_t generation, uint64_t applied_slot) {
    AppliedBarrier b;
    b.database_id = test_database_id();
    b.generation = generation;
    b.applied_slot = applied_slot;
    b.configuration_id = 1;
    b.page_count = 3;
    b.page_size = 4096;
    b.last_write_slot = applied_slot;
    b.last_write_batch_id[2] = 9;
    b.history_digest[0] = 1;
    b.chain_head[31] = 2;
    return b;
}

TEST(AppliedBarrierFormatTest, LayoutAndRoundTrip) {
    AppliedBarrier b = barrier(7, 40);
    // Eight distinct bytes expose a wrong byte order or offset, and last_write_slot 39 differs
    // from applied_slot 40, so swapping the two fields fails.
    b.configuration_id = 0x0102030405060708;
    b.last_write_slot = 39;
    auto bytes = encode_applied_barrier(b);
    // Every field at its offset, built apart from the encoder.
    std::vector<uint8_t> expected;
    ByteWriter w(expected);
    w.bytes(std::string_view("QVAP"));
    w.u16(1);
    w.u16(0);
    w.u64(7);
    // The database id spans bytes 16..31, which puts applied_slot at 32, the configuration at 40
    // and the 32-byte history digest at 48.
    w.bytes(test_database_id());
    w.u64(40);
    w.u64(0x0102030405060708);
    w.bytes(b.history_digest);
    w.u32(4096);
    w.u64(3);
    w.u64(39);
    // The batch id takes bytes 100..115 and the chain head 116..147, so batch byte 2 is file byte
    // 102 and chain byte 31 is byte 147.
    w.bytes(b.last_write_batch_id);
    w.bytes(b.chain_head);
    ASSERT_EQ(expected.size(), 148u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin()));
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QVAP");
    EXPECT_EQ(get_u16(bytes.data() + 4), 1);
    EXPECT_EQ(get_u64(bytes.data() + 8), 7u);
    EXPECT_EQ(get_u64(bytes.data() + 32), 40u);
    EXPECT_EQ(get_u32(bytes.data() + 80), 4096u);
    EXPECT_EQ(get_u64(bytes.data() + 84), 3u);
    EXPECT_EQ(bytes[102], 9);
    EXPECT_EQ(bytes[147], 2);
    // A SHA-256 of the first 148 bytes follows them, making the file 148 + 32 = 180 bytes.
    Digest d = sha256({std::span<const uint8_t>(bytes.data(), 148)});
    EXPECT_TRUE(std::equal(d.begin(), d.end(), bytes.begin() + 148));
    auto back = decode_applied_barrier(bytes, test_database_id());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);
    // Odd generation 7 maps to APPLIED.1 and even 8 to APPLIED.0, so consecutive writes alternate
    // between the files and never overwrite the one just written.
    EXPECT_STREQ(applied_barrier_file_name(7), "APPLIED.1");
    EXPECT_STREQ(applied_barrier_file_name(8), "APPLIED.0");
}

class AppliedBarrierTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(dir_ / ("consensus"));
        auto d = fs().open_dir_path(dir_ / ("consensus"), false);
        ASSERT_TRUE(d);
        consensus_ = *d;
    }
    void TearDown() override { fs().close(consensus_); }
    static platform::Fs& fs() { return platform::posix_fs(); }
    std::optional<AppliedBarrier> load() { return applied_barrier_load(fs(), consensus_, test_database_id()); }

    ScratchDir dir_;
    platform::Dir consensus_;
};

TEST_F(AppliedBarrierTest, GenerationsAlternateBetweenTheTwoFiles) {
    ASSERT_TRUE(applied_barrier_write(fs(), consensus_, barrier(7, 1)));
    EXPECT_TRUE(std::filesystem::exists(dir_ / ("consensus/APPLIED.1")));
    EXPECT_FALSE(std::filesystem::exists(dir_ / ("consensus/APPLIED.0")));
    // Generation 8 goes to the other file; with both files present, load returns the higher
    // generation.
    ASSERT_TRUE(applied_barrier_write(fs(), consensus_, barrier(8, 2)));
    EXPECT_EQ(read_file(dir_ / ("consensus/APPLIED.0")).size(), kAppliedBarrierSize);
    EXPECT_EQ(load()->generation, 8u);
}

TEST_F(AppliedBarrierTest, LoadPicksTheNewestValidFile) {
    using Bytes = std::optional<std::vector<uint8_t>>;
    auto file = [](AppliedBarrier b) {
        auto a = encode_applied_barrier(b);
        return Bytes(std::vector<uint8_t>(a.begin(), a.end()));
    };
    // damaged flips one bit without refreshing the digest; foreign changes the database id before
    // encoding, so its digest still matches.
    auto damaged = [&](AppliedBarrier b, size_t at) {
        auto v = *file(b);
        v[at] ^= 1;
        return Bytes(v);
    };
    auto foreign = [&](AppliedBarrier b) {
        b.database_id[0] ^= 1;
        return file(b);
    };
    auto longer = [&](AppliedBarrier b) {
        auto v = *file(b);
        v.push_back(0xff);
        return Bytes(v);
    };
    auto shorter = [&](AppliedBarrier b) {
        auto v = *file(b);
        v.pop_back();
        return Bytes(v);
    };
    struct Case {
        const char* what;
        Bytes applied0, applied1;
        std::optional<uint64_t> applied_slot;  // identifies the winner
    };
    // Offset 179 is the last digest byte, and offsets 10 and 150 hit the generation and the
    // digest. A foreign file loses even with the higher generation, equal generations go to
    // APPLIED.0, and the table expects a 181-byte file to load while a 179-byte one is skipped.
    const Case cases[] = {
        {"none", std::nullopt, std::nullopt, std::nullopt},
        {"newer in APPLIED.1", file(barrier(4, 40)), file(barrier(5, 50)), 50},
        {"newer corrupted in its last byte", file(barrier(4, 40)), damaged(barrier(5, 50), 179), 40},
        {"foreign database", foreign(barrier(6, 60)), file(barrier(5, 50)), 50},
        {"equal generations", file(barrier(5, 10)), file(barrier(5, 11)), 10},
        {"181 bytes", longer(barrier(8, 80)), std::nullopt, 80},
        {"179 bytes", shorter(barrier(8, 80)), file(barrier(3, 30)), 30},
        {"both corrupted", damaged(barrier(2, 20), 10), damaged(barrier(3, 30), 150), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are removed first so no case sees another's leftovers.
        std::filesystem::remove(dir_ / ("consensus/APPLIED.0"));
        std::filesystem::remove(dir_ / ("consensus/APPLIED.1"));
        if (c.applied0) write_file(dir_ / ("consensus/APPLIED.0"), *c.applied0);
        if (c.applied1) write_file(dir_ / ("consensus/APPLIED.1"), *c.applied1);
        auto b = load();
        // Presence must match; the applied slot then shows which file won.
        ASSERT_EQ(b.has_value(), c.applied_slot.has_value());
        if (b) {
            EXPECT_EQ(b->applied_slot, *c.applied_slot);
        }
    }
}

TEST_F(AppliedBarrierTest, FailpointsSurroundTheWrite) {
    struct Case {
        const char* failpoint;
        bool file_written;
    };
    const Case cases[] = {
        {"before_applied_write", false},
        {"after_applied_barrier", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failpoint);
        // Generation 1 is odd, so APPLIED.1 is the file to watch.
        std::filesystem::remove(dir_ / ("consensus/APPLIED.1"));
        // The failpoint variable is set only inside the child, which the failpoint ends with
        // kFailpointExitCode and its name on stderr. before_applied_write fires while no file
        // exists yet; after_applied_barrier fires once APPLIED.1 exists.
        auto outcome = test::run_child([&] {
            ::setenv(platform::kFailpointEnv, c.failpoint, 1);
            (void)applied_barrier_write(fs(), consensus_, barrier(1, 5));
        });
        EXPECT_EQ(outcome.exit_code, platform::kFailpointExitCode);
        EXPECT_NE(outcome.err.find(c.failpoint), std::string::npos);
        EXPECT_EQ(std::filesystem::exists(dir_ / ("consensus/APPLIED.1")), c.file_written);
    }
}

}  // namespace
}  // namespace qv
