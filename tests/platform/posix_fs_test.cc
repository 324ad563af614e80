/*
 * Exercises the POSIX file layer returned by posix_fs() inside a fresh temporary directory. The
 * fixture opens that directory as a handle before each test and closes it afterwards, and every
 * name is resolved relative to that handle. The tests check several behaviours: errno values map
 * to named errors; reads and writes work at given offsets; rename can replace a target while
 * rename_noreplace refuses to; missing parent directories are created with mode 0700; and
 * exclusive locks conflict between two descriptors of the same file.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/platform/temp_dir.h"

namespace qv::platform {
namespace {

// The members are built in order: the layer, then the temporary directory, then the handle. SetUp
// runs only after the directory exists, and TearDown closes the handle before the directory's
// destructor removes it.
class PosixFsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = fs.open_dir_path(tmp.path(), false);
        ASSERT_TRUE(d);
        dir = *d;
    }
    void TearDown() override { fs.close(dir); }

    // On failure, create records a non-fatal failure and returns an empty File, so the test keeps
    // running.
    File create(const std::string& name) {
        OpenFlags f;
        f.write = true;
        f.create = true;
        auto r = fs.open_at(dir, name, f);
        EXPECT_TRUE(r) << name;
        return r ? *r : File{};
    }

    Fs& fs = posix_fs();
    test::TempDir tmp;
    Dir dir;
};

TEST_F(PosixFsTest, ErrnoBecomesNamedError) {
    test::write_text(tmp / "file", "x");
    ::mkdir((tmp / "sub").c_str(), 0700);
    OpenFlags excl;
    excl.write = excl.create = excl.exclusive = true;

    EXPECT_EQ(fs.open_at(dir, "missing", OpenFlags{}).error(), Error::FileNotFound);
    EXPECT_EQ(fs.open_at(dir, "file", excl).error(), Error::PathAlreadyExists);
    // A single 300-byte component is longer than a name may be, so it maps to NameTooLong.
    EXPECT_EQ(fs.open_at(dir, std::string(300, 'n'), OpenFlags{}).error(), Error::NameTooLong);
    EXPECT_EQ(fs.open_dir_at(dir, "file", false).error(), Error::NotDir);
    OpenFlags w;
    w.write = true;
    EXPECT_EQ(fs.open_at(dir, "sub", w).error(), Error::IsDir);
    EXPECT_EQ(fs.mkdir(dir, "sub", 0700).error(), Error::PathAlreadyExists);
    EXPECT_EQ(fs.stat_at(dir, "missing").error(), Error::FileNotFound);
    EXPECT_EQ(fs.unlink(dir, "missing").error(), Error::FileNotFound);
    // An empty path gives FileNotFound even when creation is allowed.
    EXPECT_EQ(fs.open_dir_path("", true).error(), Error::FileNotFound);
    // A path that continues below a regular file gives NotDir rather than FileNotFound.
    EXPECT_EQ(fs.open_dir_path(tmp / "file/below", true).error(), Error::NotDir);
    // Every descriptor of the layer is opened close-on-exec.
    File f = create("cloexec");
    EXPECT_TRUE(::fcntl(f.fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(dir.fd, F_GETFD) & FD_CLOEXEC);
    fs.close(f);
}

TEST_F(PosixFsTest, WritesAndReadsAtOffsets) {
    File f = create("data");
    const uint8_t a[] = {1, 2, 3, 4};
    ASSERT_TRUE(fs.pwrite(f, 0, a));
    // Writing at offset 6 into a 4-byte file leaves bytes 4 and 5 as zeros, which makes the file
    // 10 bytes long.
    ASSERT_TRUE(fs.pwrite(f, 6, a));  // leaves a hole of two zero bytes
    uint8_t out[16] = {};
    auto n = fs.pread(f, 0, out);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 10u);  // short only at the end of the file
    const uint8_t want[] = {1, 2, 3, 4, 0, 0, 1, 2, 3, 4};
    EXPECT_TRUE(std::equal(want, want + 10, out));
    ASSERT_TRUE(fs.truncate(f, 3));
    EXPECT_EQ(fs.stat(f)->size, 3u);
    // After truncating to 3 bytes, a read at offset 5 lies past the end and returns 0 bytes
    // instead of an error.
    EXPECT_EQ(*fs.pread(f, 5, out), 0u);
    ASSERT_TRUE(fs.sync(f));
    ASSERT_TRUE(fs.datasync(f));
    ASSERT_TRUE(fs.sync_dir(dir));
    fs.close(f);
}

TEST_F(PosixFsTest, RenameReplacesButNoReplaceRefuses) {
    test::write_text(tmp / "a", "A");
    test::write_text(tmp / "b", "B");
    test::write_text(tmp / "c", "C");
    // The refused move must leave both the source and the target untouched, as the next two checks
    // confirm.
    EXPECT_EQ(fs.rename_noreplace(dir, "a", dir, "b").error(), Error::PathAlreadyExists);
    EXPECT_EQ(test::read_text(tmp / "a"), "A");
    EXPECT_EQ(test::read_text(tmp / "b"), "B");
    ASSERT_TRUE(fs.rename_noreplace(dir, "a", dir, "fresh"));
    EXPECT_EQ(test::read_text(tmp / "a"), "<absent>");
    EXPECT_EQ(test::read_text(tmp / "fresh"), "A");
    ASSERT_TRUE(fs.rename(dir, "c", dir, "b"));
    EXPECT_EQ(test::read_text(tmp / "b"), "C");
    // "c" was already moved onto "b", so a second rename finds no source.
    EXPECT_EQ(fs.rename(dir, "c", dir, "b").error(), Error::FileNotFound);
}

TEST_F(PosixFsTest, OpenDirPathCreatesPrivateParents) {
    std::string deep = tmp / "x/y/z";
    // Without creation allowed, a missing path fails and creates nothing.
    EXPECT_EQ(fs.open_dir_path(deep, false).error(), Error::FileNotFound);
    // Creation walks every missing part, x, then x/y, then x/y/z, and accepts a trailing slash.
    auto d = fs.open_dir_path(deep + "/", true);
    ASSERT_TRUE(d);
    fs.close(*d);
    for (const char* part : {"x", "x/y", "x/y/z"}) {
        auto info = fs.stat_at(dir, part);
        ASSERT_TRUE(info) << part;
        EXPECT_EQ(info->kind, FileKind::Directory);
        EXPECT_EQ(info->mode, 0700u) << part;
    }
    auto sub = fs.open_dir_at(dir, "made", true, 0700);
    ASSERT_TRUE(sub);
    fs.close(*sub);
    auto names = fs.list(dir);
    ASSERT_TRUE(names);
    // list returns names in no guaranteed order, so they are sorted before the comparison.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"made", "x"}));
}

TEST_F(PosixFsTest, ExclusiveLockConflictsInsideOneProcess) {
    File first = create("LOCK");
    // Each call opens a separate descriptor of the same file, and the lock conflict is checked
    // between these descriptors.
    File second = create("LOCK");
    ASSERT_TRUE(fs.try_lock_exclusive(first));
    EXPECT_EQ(fs.try_lock_exclusive(second).error(), Error::WouldBlock);
    // Unlike record locks, closing another descriptor of the file keeps it.
    File third = create("LOCK");
    fs.close(third);
    EXPECT_EQ(fs.try_lock_exclusive(second).error(), Error::WouldBlock);
    ASSERT_TRUE(fs.unlock(first));
    // Once the first holder unlocks, the second descriptor can take the lock.
    EXPECT_TRUE(fs.try_lock_exclusive(second));
    fs.close(first);
    fs.close(second);
}

}  // namespace
}  // namespace qv::platform
