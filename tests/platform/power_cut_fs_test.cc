/*
 * Tests PowerCutFs, a filesystem double that records which data and directory entries have been
 * made durable. power_cut rewrites the real tree to match only that durable state and invalidates
 * every handle opened before the cut. Each test builds a Tree, in which the files a and b exist
 * before the double is made and so count as durable. The table test applies an action, cuts power
 * and reads the real files back. Further tests cover stale handles, operation numbering for
 * fail_at, and crash_at, which fails every operation from a given number onward.
 */
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/power_cut_fs.h"
#include "tests/platform/temp_dir.h"

namespace qv::platform {
namespace {

std::span<const uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A double over a root that already holds a="A" and b="B", both durable.
struct Tree {
    // The files are written with plain file I/O before the double exists, so the double takes them
    // as its durable starting state.
    Tree() {
        test::write_text(tmp / "a", "A");
        test::write_text(tmp / "b", "B");
        fs = std::make_unique<PowerCutFs>(tmp.path());
        dir = *fs->open_dir_path(tmp.path(), false);
    }
    File open(const std::string& name, bool create = false) {
        OpenFlags f;
        f.write = true;
        f.create = create;
        auto r = fs->open_at(dir, name, f);
        EXPECT_TRUE(r) << name;
        return r ? *r : File{};
    }
    // The file is truncated to zero first, so shorter text fully replaces longer text. Only the
    // file's data is synced, never the directory, so a newly created name is not durable until
    // sync_dir.
    void write(const std::string& name, std::string_view text, bool sync, bool create = true) {
        File f = open(name, create);
        ASSERT_TRUE(fs->truncate(f, 0));
        ASSERT_TRUE(fs->pwrite(f, 0, bytes(text)));
        if (sync) {
            ASSERT_TRUE(fs->datasync(f));
        }
        fs->close(f);
    }

    test::TempDir tmp;
    std::unique_ptr<PowerCutFs> fs;
    Dir dir;
};

struct CutCase {
    const char* name;
    std::function<void(Tree&)> act;
    std::map<std::string, std::string> after_cut;  // path -> content or "<absent>"
};

TEST(PowerCutFsTest, CutKeepsExactlyWhatWasSynced) {
    const CutCase cases[] = {
        {"unsynced data lost", [](Tree& t) { t.write("a", "new", false, false); }, {{"a", "A"}}},
        {"synced data kept", [](Tree& t) { t.write("a", "new", true, false); }, {{"a", "new"}}},
        {"data synced before a later unsynced write",
         [](Tree& t) {
             t.write("a", "one", true, false);
             // The longer unsynced write is lost completely, and the cut restores the last synced
             // content, "one".
             t.write("a", "two-longer", false, false);
         },
         {{"a", "one"}}},
        {"new file with nothing synced vanishes", [](Tree& t) { t.write("n", "x", false); },
         {{"n", "<absent>"}}},
        {"new file synced but its entry not", [](Tree& t) { t.write("n", "x", true); },
         {{"n", "<absent>"}}},
        {"entry synced but data not: empty",
         [](Tree& t) {
             // The directory sync makes the entry durable but not the unsynced data, so the file
             // survives the cut as an empty file.
             t.write("n", "x", false);
             ASSERT_TRUE(t.fs->sync_dir(t.dir));
         },
         {{"n", ""}}},
        {"new file fully synced",
         [](Tree& t) {
             t.write("n", "x", true);
             ASSERT_TRUE(t.fs->sync_dir(t.dir));
         },
         {{"n", "x"}}},
        {"unsynced rename reverted",
         [](Tree& t) { ASSERT_TRUE(t.fs->rename(t.dir, "a", t.dir, "c")); },
         {{"a", "A"}, {"c", "<absent>"}}},
        {"synced rename kept",
         [](Tree& t) {
             ASSERT_TRUE(t.fs->rename(t.dir, "a", t.dir, "c"));
             ASSERT_TRUE(t.fs->sync_dir(t.dir));
         },
         {{"a", "<absent>"}, {"c", "A"}}},
        {"unsynced replacement keeps the old target",
         [](Tree& t) { ASSERT_TRUE(t.fs->rename(t.dir, "a", t.dir, "b")); },
         {{"a", "A"}, {"b", "B"}}},
        {"synced replacement carries the moved file's content",
         [](Tree& t) {
             t.write("tmp", "fresh", true);
             ASSERT_TRUE(t.fs->rename(t.dir, "tmp", t.dir, "b"));
             ASSERT_TRUE(t.fs->sync_dir(t.dir));
         },
         {{"b", "fresh"}, {"tmp", "<absent>"}}},
        {"unsynced unlink reverted", [](Tree& t) { ASSERT_TRUE(t.fs->unlink(t.dir, "a")); },
         {{"a", "A"}}},
        {"synced unlink kept",
         [](Tree& t) {
             ASSERT_TRUE(t.fs->unlink(t.dir, "a"));
             ASSERT_TRUE(t.fs->sync_dir(t.dir));
         },
         {{"a", "<absent>"}}},
        {"directory whose parent was never synced vanishes with its files",
         [](Tree& t) {
             // mkdir alone leaves the new entry undurable in t.dir, which is never synced
             // afterwards. Syncing d and its file cannot save them, so d and f both vanish at the
             // cut.
             ASSERT_TRUE(t.fs->mkdir(t.dir, "d", 0700));
             Dir d = *t.fs->open_dir_at(t.dir, "d", false);
             OpenFlags f;
             f.write = f.create = true;
             File in = *t.fs->open_at(d, "f", f);
             ASSERT_TRUE(t.fs->pwrite(in, 0, bytes("x")));
             ASSERT_TRUE(t.fs->sync(in));
             ASSERT_TRUE(t.fs->sync_dir(d));
             t.fs->close(in);
             t.fs->close(d);
         },
         {{"d/f", "<absent>"}}},
        {"directory created with open_dir_at is durable at once",
         [](Tree& t) {
             // With creation requested, open_dir_at makes the new directory durable at once, so
             // only the file's own syncs are needed to keep f.
             Dir d = *t.fs->open_dir_at(t.dir, "d", true, 0700);
             OpenFlags f;
             f.write = f.create = true;
             File in = *t.fs->open_at(d, "f", f);
             ASSERT_TRUE(t.fs->pwrite(in, 0, bytes("x")));
             ASSERT_TRUE(t.fs->sync(in));
             ASSERT_TRUE(t.fs->sync_dir(d));
             t.fs->close(in);
             t.fs->close(d);
         },
         {{"d/f", "x"}}},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        c.act(t);
        ASSERT_TRUE(t.fs->power_cut());
        for (const auto& [path, want] : c.after_cut) EXPECT_EQ(test::read_text(t.tmp / path), want) << path;
        // The handle from before the cut is stale, but it must still be closed.
        t.fs->close(t.dir);
    }
}

// After a cut, every handle opened before it fails with InputOutput, whether it is a file or a
// directory handle. The rebuilt tree keeps the mode the directory was created with.
TEST(PowerCutFsTest, CutInvalidatesHandlesAndKeepsModes) {
    Tree t;
    Dir d = *t.fs->open_dir_at(t.dir, "private", true, 0700);
    File f = t.open("a");
    ASSERT_TRUE(t.fs->power_cut());
    uint8_t buf[4];
    EXPECT_EQ(t.fs->pread(f, 0, buf).error(), Error::InputOutput);
    EXPECT_EQ(t.fs->sync_dir(t.dir).error(), Error::InputOutput);
    EXPECT_EQ(t.fs->stat_at(d, "x").error(), Error::InputOutput);
    // Stale handles still have to be closed once they stop working.
    t.fs->close(f);
    t.fs->close(d);
    t.fs->close(t.dir);
    struct stat st;
    ASSERT_EQ(::stat((t.tmp / "private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The rebuilt tree is durable as a whole and usable through new handles.
    Dir again = *t.fs->open_dir_path(t.tmp.path(), false);
    // A second cut with no changes in between leaves "a" as "A", which shows the rebuilt tree was
    // fully durable.
    ASSERT_TRUE(t.fs->power_cut());
    EXPECT_EQ(test::read_text(t.tmp / "a"), "A");
    t.fs->close(again);
}

// Only mutating calls are numbered. Arming base+1 makes the second pwrite fail, while the first
// pwrite and the following sync succeed. The sync makes "1" durable across the cut.
TEST(PowerCutFsTest, InjectedFailureHitsTheNumberedOperationOnly) {
    Tree t;
    uint64_t base = t.fs->op_count();
    t.fs->fail_at(base + 1, Error::NoSpaceLeft);
    File f = t.open("a");  // not mutating: no operation counted
    EXPECT_EQ(t.fs->op_count(), base);
    EXPECT_TRUE(t.fs->pwrite(f, 0, bytes("1")));                          // op base
    EXPECT_EQ(t.fs->pwrite(f, 0, bytes("2")).error(), Error::NoSpaceLeft);  // op base+1
    EXPECT_TRUE(t.fs->sync(f));                                           // op base+2
    EXPECT_EQ(t.fs->op_count(), base + 3);
    ASSERT_TRUE(t.fs->power_cut());
    EXPECT_EQ(test::read_text(t.tmp / "a"), "1");  // the failed write had no effect
    t.fs->close(f);
    t.fs->close(t.dir);
}

TEST(PowerCutFsTest, CrashStopsEveryLaterOperation) {
    Tree t;
    // The operation numbered base+1 and every operation after it fail, so the pwrite numbered base
    // still succeeds.
    t.fs->crash_at(t.fs->op_count() + 1);
    File f = t.open("a");
    EXPECT_TRUE(t.fs->pwrite(f, 0, bytes("z")));
    EXPECT_EQ(t.fs->sync(f).error(), Error::InputOutput);
    EXPECT_EQ(t.fs->unlink(t.dir, "b").error(), Error::InputOutput);
    // The unlink that failed under the crash left the real file in place.
    EXPECT_EQ(test::read_text(t.tmp / "b"), "B");
    ASSERT_TRUE(t.fs->power_cut());
    // The write of "z" was never synced, so the cut restores "A".
    EXPECT_EQ(test::read_text(t.tmp / "a"), "A");
    // The cut ends the crash: the new handles work again.
    Dir d = *t.fs->open_dir_path(t.tmp.path(), false);
    EXPECT_TRUE(t.fs->unlink(d, "b"));
    t.fs->close(d);
    // f belongs to the time before the cut and is stale, but it still has to be closed.
    t.fs->close(f);
    t.fs->close(t.dir);
}

}  // namespace
}  // namespace qv::platform
