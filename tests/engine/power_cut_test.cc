// A power cut at every file operation of a local write: the reopened engine
// keeps every acknowledged write, and the interrupted one is either whole or
// absent.
#include <memory>

#include "platform/power_cut_fs.h"
#include "tests/engine/engine_test_support.h"

namespace qv::test {
namespace {

using platform::PowerCutFs;

TEST(PowerCut, AtEveryOperationOfAWriteNothingAcknowledgedIsLost) {
    bool completed = false;
    uint64_t step = 0;
    for (; !completed; step++) {
        SCOPED_TRACE(step);
        ASSERT_LT(step, 200u) << "the write never completed";
        TempDir dir;
        auto fs = std::make_unique<PowerCutFs>(dir.path());
        std::string path = dir / "data";
        bool acknowledged = false;
        {
            EnginePtr e = open_engine(*fs, standalone_options(path));
            ASSERT_TRUE(e);
            ASSERT_TRUE(write_sql(*e, "create table t(x)"));
            ASSERT_TRUE(write_sql(*e, "insert into t values (1)"));
            fs->crash_at(fs->op_count() + step);
            acknowledged = write_sql(*e, "insert into t values (2)").has_value();
        }
        completed = acknowledged;
        ASSERT_TRUE(fs->power_cut());
        EnginePtr e = open_engine(*fs, standalone_options(path));
        ASSERT_TRUE(e);
        auto rows = query(*e, "select x from t order by x");
        if (acknowledged) {
            EXPECT_EQ(rows, (std::vector<std::string>{"1", "2"}));
        } else {
            EXPECT_TRUE(rows == std::vector<std::string>{"1"} || rows == (std::vector<std::string>{"1", "2"}));
        }
        EXPECT_TRUE(write_sql(*e, "insert into t values (3)"));
    }
    // Payload file and folder entry, journal append and sync at least.
    EXPECT_GT(step, 5u);
}

}  // namespace
}  // namespace qv::test
