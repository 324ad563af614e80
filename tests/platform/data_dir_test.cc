/*
 * Tests opening and locking a data directory, covering the cross-process lock, private parent
 * creation, durability under power cuts, the durability probe, legacy layout refusal, control-file
 * read limits and removal of temporary files. The fault-injection tests build a PowerCutFs rooted
 * in a temp dir and let setup run first. They then schedule a crash or failure at fs.op_count()
 * plus an offset, so offsets count from the first operation of the code under test. Some tests use
 * real POSIX calls and std::filesystem to check what actually reached disk.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/store/data_dir.h"
#include "engine/store/durable_file.h"
#include "platform/power_cut_fs.h"
#include "tests/platform/child_process.h"
#include "tests/platform/temp_dir.h"

namespace qv {
namespace {

using platform::Fs;
using platform::posix_fs;

// Exit code of a child process that tries to lock `path`: 0 NodeLocked,
// 1 locked, 2 any other failure.
int lock_in_child(const std::string& path) {
    // The body always calls _exit itself, so run_child's default exit code of 0 after a returning
    // body is never what is reported here. A child that gets the lock exits with 1.
    return test::run_child([&] {
               auto d = open_and_lock_data_dir(posix_fs(), path);
               ::_exit(d ? 1 : d.error() == Error::NodeLocked ? 0 : 2);
           }).exit_code;
}

TEST(DataDirTest, SecondLockIsRefusedAndTheFirstHolderKeepsIt) {
    test::TempDir tmp;
    std::string path = tmp / "data";
    auto first = open_and_lock_data_dir(posix_fs(), path);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->locked());

    auto second = open_and_lock_data_dir(posix_fs(), path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), Error::NodeLocked);
    // A separate process is also refused, so the lock holds across processes and not only within
    // this one.
    EXPECT_EQ(lock_in_child(path), 0);
    // The failed attempts, and the child's exit, left the first lock in place.
    EXPECT_EQ(open_and_lock_data_dir(posix_fs(), path).error(), Error::NodeLocked);
    EXPECT_EQ(lock_in_child(path), 0);

    // Once the holder closes, a child can take the lock (1). That child's exit frees it again,
    // which is why the parent can lock at the next line.
    first->close();
    EXPECT_EQ(lock_in_child(path), 1);
    EXPECT_TRUE(open_and_lock_data_dir(posix_fs(), path));
}

TEST(DataDirTest, OpenCreatesPrivateParentsAndLeavesNoProbeFiles) {
    test::TempDir tmp;
    // Leftovers of a probe that a crash interrupted.
    std::string path = tmp / "a/b/data";
    // The whole tree under a is removed before opening, so the open has to create a, a/b and data
    // itself.
    std::filesystem::create_directories(path);
    test::write_text(path + "/.qv-probe-held", "");
    test::write_text(path + "/.qv-probe-spare", "");
    std::filesystem::remove_all(tmp / "a");

    auto d = open_and_lock_data_dir(posix_fs(), path);
    ASSERT_TRUE(d);
    for (const std::string& p : {tmp / "a", tmp / "a/b", path}) {
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        // Only the permission bits are compared, and each level of the created path must be
        // exactly 0700.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    auto names = posix_fs().list(d->root());
    ASSERT_TRUE(names);
    // LOCK is the only entry, so no probe file outlives the open.
    EXPECT_EQ(*names, std::vector<std::string>{"LOCK"});
}

// A power cut at every step of creating the directory and its parents: once
// the open has succeeded, the whole path survives the cut.
TEST(DataDirTest, CreatedDirectoryIsDurable) {
    // A first run with no crash counts the operations a full open takes.
    uint64_t steps = 0;
    {
        test::TempDir tmp;
        platform::PowerCutFs fs(tmp.path());
        ASSERT_TRUE(open_data_dir(fs, tmp / "a/b/data"));
        steps = fs.op_count();
    }
    for (uint64_t i = 0; i <= steps; ++i) {
        SCOPED_TRACE(i);
        test::TempDir tmp;
        platform::PowerCutFs fs(tmp.path());
        // Offset i crashes before that many operations of the open have run, so only i == steps
        // lets the open finish. For example, with steps = 5, offsets 0 to 4 must fail and offset 5
        // must succeed.
        fs.crash_at(fs.op_count() + i);
        bool opened = bool(open_data_dir(fs, tmp / "a/b/data"));
        EXPECT_EQ(opened, i == steps);
        ASSERT_TRUE(fs.power_cut());
        // Only an open that reported success has to leave the directory in place after the cut.
        if (opened) {
            EXPECT_TRUE(std::filesystem::is_directory(tmp / "a/b/data"));
        }
    }
}

TEST(DataDirTest, ProbeLeftoversAreRemoved) {
    test::TempDir tmp;
    test::write_text(tmp / ".qv-probe-held", "");
    test::write_text(tmp / ".qv-probe-spare", "");
    auto d = open_and_lock_data_dir(posix_fs(), tmp.path());
    ASSERT_TRUE(d);
    auto names = posix_fs().list(d->root());
    EXPECT_EQ(*names, std::vector<std::string>{"LOCK"});
}

TEST(DataDirTest, ProbeFailuresAreReportedAndCleanedUp) {
    // The probe's steps, counted from its first operation: unlink held,
    // unlink spare, create held, create spare, rename spare over held.
    struct Case {
        uint64_t step;
        Error injected;
        Error want;
    };
    // Step 1 is not tested. A failed leftover removal is ignored, a failed create is reported as
    // is, and a failed rename is reported as UnsupportedDurabilityPlatform rather than the
    // injected error.
    const Case cases[] = {
        {0, Error::AccessDenied, Error::None},  // leftover removal: ignored
        {2, Error::NoSpaceLeft, Error::NoSpaceLeft},
        {3, Error::NoSpaceLeft, Error::NoSpaceLeft},
        {4, Error::InputOutput, Error::UnsupportedDurabilityPlatform},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        test::TempDir tmp;
        platform::PowerCutFs fs(tmp.path());
        auto d = open_data_dir(fs, tmp.path());
        ASSERT_TRUE(d);
        fs.fail_at(fs.op_count() + c.step, c.injected);
        Status st = probe_durability(*d);
        EXPECT_EQ(st ? Error::None : st.error(), c.want);
        auto names = fs.list(d->root());
        ASSERT_TRUE(names);
        // The directory is left empty in every case, including failed probes.
        EXPECT_EQ(*names, std::vector<std::string>{});
    }
}

TEST(DataDirTest, LegacyLayoutIsRefused) {
    struct Case {
        const char* name;
        bool as_dir;
        Error want;
    };
    // Only the exact upper-case CURRENT, as a file or a directory, and the journal with sequence 1
    // are refused. Matching is case-sensitive, and other sequence numbers pass.
    const Case cases[] = {
        {"CURRENT", false, Error::UnsupportedLegacyFormat},
        {"CURRENT", true, Error::UnsupportedLegacyFormat},
        {"paxos-0000000000000001.log", false, Error::UnsupportedLegacyFormat},
        {"paxos-0000000000000002.log", false, Error::None},
        {"current", false, Error::None},
        {"current.db", false, Error::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tmp;
        if (c.as_dir) {
            std::filesystem::create_directory(tmp / c.name);
        } else {
            test::write_text(tmp / c.name, "x");
        }
        auto d = open_and_lock_data_dir(posix_fs(), tmp.path());
        ASSERT_TRUE(d);
        Status st = check_legacy_layout(*d);
        EXPECT_EQ(st ? Error::None : st.error(), c.want);
    }
}

TEST(DataDirTest, ControlFileReadLimits) {
    struct Case {
        std::string_view file;
        size_t limit;
    };
    const Case cases[] = {
        {data_dir_name::kRegistry, read_limit::kRegistry},
        {data_dir_name::kIdentity, read_limit::kIdentity},
        {data_dir_name::kJoin, read_limit::kJoin},
        {data_dir_name::kPendingOp, read_limit::kPendingOp},
    };
    test::TempDir tmp;
    auto d = open_and_lock_data_dir(posix_fs(), tmp.path());
    ASSERT_TRUE(d);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = tmp / std::string(c.file);
        // This is a boundary check: exactly the limit is accepted, and one byte more gives
        // StreamTooLong.
        test::write_text(path, std::string(c.limit, 'a'));
        EXPECT_TRUE(read_small_file(posix_fs(), d->root(), c.file, c.limit));
        test::write_text(path, std::string(c.limit + 1, 'a'));
        EXPECT_EQ(read_small_file(posix_fs(), d->root(), c.file, c.limit).error(),
                  Error::StreamTooLong);
    }
    // These two limits are pinned to fixed values, including kRegistryBlob, which the table does
    // not cover.
    EXPECT_EQ(read_limit::kRegistry, 64u);
    EXPECT_EQ(read_limit::kRegistryBlob, 4646u);
}

TEST(DataDirTest, RemovesOnlyTemporaryFiles) {
    test::TempDir tmp;
    // Only names of exactly 16 lower-case hex digits are removed.
    const std::string removed[] = {"0123456789abcdef", "ffffffffffffffff"};
    const std::string kept[] = {
        "0123456789ABCDEF",      // upper case is not ours
        "0123456789abcde",       // 15 digits
        "0123456789abcdef0",     // 17 digits
        "0123456789abcdeg",      // not hex
        "0000000000000001.qvj",  // a journal segment
        "MANIFEST",
    };
    for (const auto& n : removed) test::write_text(tmp / n, "x");
    for (const auto& n : kept) test::write_text(tmp / n, "x");
    // A directory with a temporary-looking name is kept, so removal applies to files only.
    std::filesystem::create_directory(tmp / "aaaaaaaaaaaaaaaa");  // a folder stays
    Fs& fs = posix_fs();
    auto dir = fs.open_dir_path(tmp.path(), false);
    ASSERT_TRUE(dir);
    ASSERT_TRUE(remove_temporary_files(fs, *dir));
    auto names = *fs.list(*dir);
    std::sort(names.begin(), names.end());
    std::vector<std::string> want(std::begin(kept), std::end(kept));
    want.push_back("aaaaaaaaaaaaaaaa");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    fs.close(*dir);
}

}  // namespace
}  // namespace qv
