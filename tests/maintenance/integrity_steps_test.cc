// The integrity check in the steps a node runs without its mutex between:
// what the walk reads is the journal as the plan saw it, and something found
// missing is told apart from what a reclamation removed meanwhile.
#include <filesystem>

#include "engine/maintenance/integrity_check.h"
#include "engine/maintenance/snapshot.h"
#include "tests/maintenance/maintenance_test_support.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

TEST(IntegritySteps, AFindingOfSomethingMissingIsToldApartFromAReclamationMeanwhile) {
    TempDir dir;
    GrownDirectory grown = grow_directory(dir / "grown", 1);
    ASSERT_EQ(grown.segments.size(), 1u);
    struct Case {
        const char* name;
        // Done between the plan and the walk, with the engine's path.
        std::function<void(Engine&, const std::string&)> meanwhile;
        IntegrityWalk walk;
        bool overtaken;
    };
    const std::string newest = grown.writes.back().payload;
    const Case cases[] = {
        {"nothing", [](Engine&, const std::string&) {}, {true, true, false}, false},
        {"a write lands", [](Engine& e, const std::string&) { ASSERT_TRUE(write_sql(e, "insert into t values (1000000)")); },
         {true, true, false}, false},
        {"a checkpoint reclaims the segments and their payloads",
         [](Engine& e, const std::string&) { ASSERT_TRUE(engine_snapshot(e)); }, {false, true, true}, true},
        {"a payload file is lost",
         [&](Engine&, const std::string& path) { ASSERT_TRUE(fs::remove(path + "/payloads/" + newest)); },
         {true, false, true}, false},
        {"a payload file is damaged",
         [&](Engine&, const std::string& path) { fs::resize_file(path + "/payloads/" + newest, 10); },
         {true, false, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / ("case-" + std::to_string(&c - cases));
        copy_directory(grown.path, path);
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        Result<IntegrityPlan> plan = plan_integrity_check(*e);
        ASSERT_TRUE(plan) << error_name(plan.error());
        c.meanwhile(*e, path);
        const IntegrityWalk walk = walk_integrity(*plan);
        EXPECT_EQ(walk.chain_ok, c.walk.chain_ok);
        EXPECT_EQ(walk.payloads_ok, c.walk.payloads_ok);
        EXPECT_EQ(walk.missing, c.walk.missing);
        EXPECT_EQ(integrity_walk_overtaken(*e, *plan), c.overtaken);
    }
}

}  // namespace
}  // namespace qv::test
