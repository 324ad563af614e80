// A power cut, or a failure, at every file operation of a reclamation:
// whatever MANIFEST, the segment files and the payload store hold
// afterwards, the directory reopens whole, with every row.
#include <memory>

#include "engine/maintenance/integrity_check.h"
#include "engine/maintenance/reclamation.h"
#include "engine/maintenance/snapshot.h"
#include "platform/power_cut_fs.h"
#include "tests/maintenance/maintenance_test_support.h"

namespace qv::test {
namespace {

using platform::PowerCutFs;

TEST(PowerCut, AtEveryOperationOfAReclamationTheDirectoryReopensWhole) {
    TempDir source;
    GrownDirectory grown = grow_directory(source / "data", 2);
    ASSERT_EQ(grown.segments.size(), 2u);
    {
        // A barrier and an adopted trim, with a window that holds back the
        // reclamation until the sweep runs it.
        EngineOptions o = standalone_options(grown.path);
        o.retention_window = uint64_t(1) << 40;
        EnginePtr e = open_engine(platform::posix_fs(), o);
        ASSERT_TRUE(e);
        ASSERT_TRUE(engine_snapshot(*e));
        ASSERT_EQ(e->journal->sealed_segments.size(), 2u);
        ASSERT_GT(e->trim.trim_slot, grown.segments[1].last_slot);
    }

    enum class Fault { PowerCut, FailedOperation };
    for (Fault fault : {Fault::PowerCut, Fault::FailedOperation}) {
        bool completed = false;
        uint64_t step = 0;
        for (; !completed; step++) {
            SCOPED_TRACE((fault == Fault::PowerCut ? "power cut at step " : "failure at step ") + std::to_string(step));
            ASSERT_LT(step, 500u) << "the reclamation never completed";
            TempDir dir;
            std::string path = dir / "data";
            copy_directory(grown.path, path);
            auto fs = std::make_unique<PowerCutFs>(dir.path());
            {
                EnginePtr e = open_engine(*fs, standalone_options(path));
                ASSERT_TRUE(e);
                uint64_t start = fs->op_count();
                if (fault == Fault::PowerCut) {
                    fs->crash_at(start + step);
                } else {
                    fs->fail_at(start + step, Error::InputOutput);
                }
                Status st = reclaim_storage(*e);
                completed = fs->op_count() <= start + step;
                if (completed) {
                    ASSERT_TRUE(st) << error_name(st.error());
                    EXPECT_TRUE(e->journal->sealed_segments.empty());
                }
            }
            if (fault == Fault::PowerCut) {
                ASSERT_TRUE(fs->power_cut());
            }
            fs.reset();
            EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
            ASSERT_TRUE(e);
            EXPECT_EQ(query(*e, "select x from t order by x"), grown.rows);
            auto report = engine_integrity_check(*e);
            ASSERT_TRUE(report) << error_name(report.error());
            EXPECT_TRUE(report->all_ok());
            // Whatever the fault left behind, the next reclamation finishes it.
            ASSERT_TRUE(reclaim_storage(*e));
            EXPECT_TRUE(e->journal->sealed_segments.empty());
            EXPECT_EQ(segment_files(path).size(), 1u);
        }
        // MANIFEST, both segment deletes and the payload deletes at least.
        EXPECT_GT(step, 10u);
    }
}

TEST(PowerCut, AfterTheFirstSnapshotTheImageSurvives) {
    // SQLite creates current.db behind the file layer; the snapshot's barrier
    // (and the trim that follows it in a group of one) must not outlive the
    // image's directory entry.
    TempDir dir;
    std::string path = dir / "data";
    {
        auto fs = std::make_unique<PowerCutFs>(dir.path());
        {
            EnginePtr e = open_engine(*fs, standalone_options(path));
            ASSERT_TRUE(e);
            ASSERT_TRUE(write_sql(*e, "create table t(x); insert into t values (1), (2)"));
            ASSERT_TRUE(engine_snapshot(*e));
        }
        ASSERT_TRUE(fs->power_cut());
    }
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
    ASSERT_TRUE(e);
    EXPECT_EQ(query(*e, "select x from t order by x"), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace qv::test
