// A power cut at every file operation of a local write: the reopened engine
// keeps every acknowledged write, and the interrupted one is either whole or
// absent. Walked once as a local handle writes and once as a node does, the
// lock let go while the statements run and the payload is stored, and the
// payload shipped before its own sync.
#include <memory>
#include <mutex>

#include "platform/power_cut_fs.h"
#include "tests/engine/engine_test_support.h"

namespace qv::test {
namespace {

using platform::PowerCutFs;

// The node's side of a write: its mutex, let go and taken back through the
// engine's hooks; the payload is shipped while the write executes unlocked.
struct NodeLikeHooks {
    std::mutex mutex;
    uint64_t shipped = 0;
    bool shipped_unlocked = true;

    void install(Engine& e) {
        e.write_hooks.release = [this] { mutex.unlock(); };
        e.write_hooks.retake = [this] { mutex.lock(); };
        e.write_hooks.payload_built = [this, &e](const Digest&, std::span<const uint8_t>) {
            shipped++;
            const bool free = mutex.try_lock();
            if (free) mutex.unlock();
            shipped_unlocked = shipped_unlocked && free && e.write_executing;
        };
    }
};

class PowerCut : public ::testing::TestWithParam<bool> {};

TEST_P(PowerCut, AtEveryOperationOfAWriteNothingAcknowledgedIsLost) {
    const bool node_like = GetParam();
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
            NodeLikeHooks hooks;
            if (node_like) hooks.install(*e);
            fs->crash_at(fs->op_count() + step);
            {
                std::lock_guard lock(hooks.mutex);
                acknowledged = write_sql(*e, "insert into t values (2)").has_value();
            }
            e->write_hooks = {};
            EXPECT_FALSE(e->write_executing);
            if (node_like && acknowledged) {
                EXPECT_EQ(hooks.shipped, 1u);
            }
            EXPECT_TRUE(hooks.shipped_unlocked);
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

INSTANTIATE_TEST_SUITE_P(Hooks, PowerCut, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NodeLike" : "Local"; });

}  // namespace
}  // namespace qv::test
