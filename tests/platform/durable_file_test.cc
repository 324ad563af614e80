#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/store/data_dir.h"
#include "engine/store/durable_file.h"
#include "platform/power_cut_fs.h"
#include "tests/platform/temp_dir.h"

namespace qv {
namespace {

using platform::Dir;
using platform::PowerCutFs;

std::span<const uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

constexpr const char* kAbsent = "<absent>";

// A directory under a power-cut double, with the target's starting content
// (kAbsent for none) already durable.
struct Fixture {
    explicit Fixture(const std::string& start, bool leftover_scratch = false) {
        if (start != kAbsent) test::write_text(tmp / "target", start);
        if (leftover_scratch) test::write_text(tmp / ".QV-DELETED", "stale");
        fs = std::make_unique<PowerCutFs>(tmp.path());
        dir = *fs->open_dir_path(tmp.path(), false);
    }
    ~Fixture() { fs->close(dir); }
    std::string target() const { return test::read_text(tmp / "target"); }
    // Names in the directory other than the target.
    std::vector<std::string> others() const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(tmp.path())) {
            std::string n = e.path().filename().string();
            if (n != "target") out.push_back(n);
        }
        return out;
    }
    Status cut() {
        fs->close(dir);
        QV_TRY(fs->power_cut());
        dir = *fs->open_dir_path(tmp.path(), false);
        return ok();
    }

    test::TempDir tmp;
    std::unique_ptr<PowerCutFs> fs;
    Dir dir;
};

using Operation = std::function<Status(Fixture&)>;

Status write_new(Fixture& f) { return write_file_durably(*f.fs, f.dir, "target", bytes("new")); }
Status delete_target(Fixture& f) { return delete_file_durably(*f.fs, f.dir, "target"); }

uint64_t count_ops(const std::string& start, const Operation& op) {
    Fixture f(start);
    uint64_t base = f.fs->op_count();
    EXPECT_TRUE(op(f));
    return f.fs->op_count() - base;
}

struct Scenario {
    const char* name;
    std::string start;
    Operation op;
    std::string done;  // the target once the operation has taken effect
};

const Scenario kScenarios[] = {
    {"replace", "old", write_new, "new"},
    {"first write", kAbsent, write_new, "new"},
    {"delete", "old", delete_target, kAbsent},
};

// A failure injected at every step: the target is entirely old or entirely
// new, no temporary file is left, and a success is durable.
TEST(DurableFileTest, FaultAtEveryStep) {
    for (const Scenario& s : kScenarios) {
        uint64_t steps = count_ops(s.start, s.op);
        ASSERT_GT(steps, 3u) << s.name;
        for (uint64_t i = 0; i < steps; ++i) {
            SCOPED_TRACE(std::string(s.name) + " failing step " + std::to_string(i));
            Fixture f(s.start);
            f.fs->fail_at(f.fs->op_count() + i, Error::NoSpaceLeft);
            Status st = s.op(f);
            std::string now = f.target();
            EXPECT_TRUE(now == s.start || now == s.done) << now;
            if (st) {
                EXPECT_EQ(now, s.done);
            } else {
                EXPECT_EQ(st.error(), Error::NoSpaceLeft);
            }
            for (const std::string& n : f.others()) {
                // Only a delete may leave its scratch file behind (a failed
                // scratch sync or final unlink); the next delete removes it.
                EXPECT_EQ(n, ".QV-DELETED");
                EXPECT_EQ(s.done, kAbsent);
            }
            ASSERT_TRUE(f.cut());
            now = f.target();
            EXPECT_TRUE(now == s.start || now == s.done) << now;
            if (st) {
                EXPECT_EQ(now, s.done);
            }
        }
    }
}

// A power cut at every step: afterwards the target is entirely old or
// entirely new, what was reported durable is there, and no temporary file
// survives.
TEST(DurableFileTest, PowerCutAtEveryStep) {
    for (const Scenario& s : kScenarios) {
        uint64_t steps = count_ops(s.start, s.op);
        for (uint64_t i = 0; i <= steps; ++i) {
            SCOPED_TRACE(std::string(s.name) + " cut at step " + std::to_string(i));
            Fixture f(s.start);
            f.fs->crash_at(f.fs->op_count() + i);
            Status st = s.op(f);
            EXPECT_EQ(bool(st), i == steps);
            for (const std::string& n : f.others()) {
                // Before the cut, the only strays are the operation's own.
                EXPECT_TRUE(is_temporary_name(n) || n == ".QV-DELETED") << n;
            }
            ASSERT_TRUE(f.cut());
            std::string now = f.target();
            EXPECT_TRUE(now == s.start || now == s.done) << now;
            if (st) {
                EXPECT_EQ(now, s.done);
            }
            EXPECT_EQ(f.others(), std::vector<std::string>{});
        }
    }
}

TEST(DurableFileTest, DeleteOfMissingFileSucceedsWithoutScratch) {
    for (bool leftover : {false, true}) {
        SCOPED_TRACE(leftover ? "with leftover scratch" : "clean");
        Fixture f(kAbsent, leftover);
        ASSERT_TRUE(delete_target(f));
        EXPECT_EQ(f.target(), kAbsent);
        EXPECT_EQ(f.others(), std::vector<std::string>{});
    }
}

TEST(DurableFileTest, LeftoverScratchIsRemovedByTheNextDelete) {
    Fixture f("old", true);
    ASSERT_TRUE(delete_target(f));
    EXPECT_EQ(f.target(), kAbsent);
    EXPECT_EQ(f.others(), std::vector<std::string>{});
    ASSERT_TRUE(f.cut());
    EXPECT_EQ(f.target(), kAbsent);
}

TEST(DurableFileTest, WriteReplacesWholeContent) {
    Fixture f("a much longer old content");
    ASSERT_TRUE(write_new(f));
    EXPECT_EQ(f.target(), "new");
    ASSERT_TRUE(write_file_durably(*f.fs, f.dir, "target", {}));
    EXPECT_EQ(f.target(), "");
    EXPECT_EQ(f.others(), std::vector<std::string>{});
}

TEST(DurableFileTest, MoveWithoutReplacingIsDurable) {
    for (bool other_dir : {false, true}) {
        SCOPED_TRACE(other_dir ? "into another directory" : "same directory");
        Fixture f("old");
        std::filesystem::create_directory(f.tmp / "in");
        test::write_text(f.tmp / "in/staged", "payload");
        test::write_text(f.tmp / "in/second", "other");
        // Files written behind the double's back are taken as durable at the
        // next sync of their directory.
        ASSERT_TRUE(f.fs->sync_dir(f.dir));
        Dir in = *f.fs->open_dir_at(f.dir, "in", false);
        Dir to = other_dir ? f.dir : in;
        ASSERT_TRUE(move_noreplace_durably(*f.fs, in, "staged", to, "moved"));
        // An existing target is never replaced, and the source stays.
        ASSERT_TRUE(f.fs->rename(f.dir, "target", to, "taken"));
        EXPECT_EQ(move_noreplace_durably(*f.fs, in, "second", to, "taken").error(),
                  Error::PathAlreadyExists);
        f.fs->close(in);
        ASSERT_TRUE(f.cut());
        std::string to_path = other_dir ? f.tmp.path() : f.tmp / "in";
        EXPECT_EQ(test::read_text(to_path + "/moved"), "payload");
        EXPECT_EQ(test::read_text(f.tmp / "in/staged"), kAbsent);
        EXPECT_EQ(test::read_text(f.tmp / "in/second"), "other");
    }
}

TEST(DurableFileTest, ReadSmallFileKeepsItsLimit) {
    struct Case {
        const char* name;
        std::string content;  // kAbsent: no file
        size_t limit;
        Error error;          // None: read succeeds
    };
    const Case cases[] = {
        {"empty", "", 64, Error::None},
        {"exactly the limit", std::string(64, '0'), 64, Error::None},
        {"one byte over", std::string(65, '0'), 64, Error::StreamTooLong},
        {"far over, in several pieces", std::string(20000, 'x'), 4646, Error::StreamTooLong},
        {"larger than one piece", std::string(9000, 'y'), 9000, Error::None},
        {"missing", kAbsent, 64, Error::FileNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.content);
        auto r = read_small_file(*f.fs, f.dir, "target", c.limit);
        if (c.error == Error::None) {
            ASSERT_TRUE(r);
            EXPECT_EQ(std::string(r->begin(), r->end()), c.content);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace qv
