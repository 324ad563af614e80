// A crash or an injected failure at every mutating step of each control-file
// update leaves a directory that reads back as the old or the new state,
// never a mix and never an error; what was reported done survives.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/store/identity_file.h"
#include "engine/store/pending_operation.h"
#include "engine/store/registry_file.h"
#include "platform/power_cut_fs.h"
#include "registry_samples.h"
#include "temp_data_dir.h"

namespace qv {
namespace {

using platform::Dir;
using platform::Fs;
using platform::PowerCutFs;

// Every pending-operation sequence writes these arguments, and expect_pending compares any record
// it reads against them. A record showing other arguments after a fault therefore fails.
const ReplacementArgs kArgs{77, 5, 2, 9, "10.0.0.9:7000"};

// The sample registry relabelled, with the base one below the id; for example, 8 gives base 7.
Registry registry_at(uint64_t configuration_id) {
    Registry r = test::sample_registry();
    r.configuration_id = configuration_id;
    r.base_configuration_id = configuration_id - 1;
    return r;
}

// setup runs without faults, update runs under the injected fault, and check runs on a reopened
// directory afterwards.
struct Sequence {
    const char* what;
    std::function<void(Fs&, Dir)> setup;
    std::function<Status(Fs&, Dir)> update;
    // Checks what a reopened directory holds; `done` when update succeeded.
    std::function<void(Fs&, Dir, bool done)> check;
};

// The blob goes down before the pointer names it. A fault between the two leaves the pointer on
// the old id, with the new blob unreferenced.
Status install_registry(Fs& fs, Dir dir, uint64_t configuration_id) {
    QV_TRY(write_registry_blob(fs, dir, registry_at(configuration_id)));
    return write_registry_pointer(fs, dir, configuration_id);
}

std::vector<Sequence> sequences() {
    // Reading must never fail, whatever the fault. No decided registry counts as id 0, the state
    // of a fresh directory.
    auto expect_registry = [](Fs& fs, Dir dir, std::vector<uint64_t> allowed) {
        auto r = read_decided_registry(fs, dir);
        ASSERT_TRUE(r.has_value()) << error_name(r.error());
        uint64_t id = r->has_value() ? (*r)->configuration_id : 0;
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), id), allowed.end()) << id;
    };
    auto expect_pending = [](Fs& fs, Dir dir, std::vector<int> allowed) {  // -1: absent
        auto r = read_pending_operation(fs, dir);
        ASSERT_TRUE(r.has_value()) << error_name(r.error());
        // Phase as an int, with -1 for no record, so that it can be looked up in the allowed list.
        int phase = r->has_value() ? static_cast<int>((*r)->phase) : -1;
        if (r->has_value()) {
            EXPECT_EQ((*r)->args, kArgs);
        }
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), phase), allowed.end()) << phase;
    };
    auto prepared = [](Fs& fs, Dir dir) {
        ASSERT_TRUE(write_pending_operation(fs, dir, kArgs, PendingPhase::Prepared).has_value());
    };
    return {
        {"first registry of a fresh directory", [](Fs&, Dir) {},
         [](Fs& fs, Dir dir) { return install_registry(fs, dir, 7); },
         [=](Fs& fs, Dir dir, bool done) {
             // A failed update may still have made the new registry visible, for example when the
             // fault hits a step after the rename. Not done therefore allows both 0 and 7.
             expect_registry(fs, dir, done ? std::vector<uint64_t>{7} : std::vector<uint64_t>{0, 7});
         }},
        {"next registry",
         [](Fs& fs, Dir dir) { ASSERT_TRUE(install_registry(fs, dir, 7).has_value()); },
         [](Fs& fs, Dir dir) { return install_registry(fs, dir, 8); },
         [=](Fs& fs, Dir dir, bool done) {
             expect_registry(fs, dir, done ? std::vector<uint64_t>{8} : std::vector<uint64_t>{7, 8});
         }},
        {"pending operation proposed", prepared,
         [](Fs& fs, Dir dir) { return write_pending_operation(fs, dir, kArgs, PendingPhase::Proposed); },
         [=](Fs& fs, Dir dir, bool done) { expect_pending(fs, dir, done ? std::vector{1} : std::vector{0, 1}); }},
        {"pending operation superseded", prepared,
         [](Fs& fs, Dir dir) {
             // Builds a decided stop at configuration 5 whose metadata describes a replacement
             // with a different new node (10). resume_pending_operation must report Superseded and
             // remove the record, so afterwards only no record or the Prepared one is allowed.
             auto core = std::make_unique<PaxosCore>();
             core->configuration_id = 5;
             ReplacementArgs other = kArgs;
             other.new_node_id = 10;
             Digest d{};
             std::string cmd = format_replacement_command(d, other).value_or("");
             core->decided_stop_present = true;
             core->decided_stop.next_configuration_id = 6;
             core->decided_stop.metadata_length = static_cast<uint16_t>(cmd.size());
             std::copy(cmd.begin(), cmd.end(), core->decided_stop.metadata.begin());
             auto outcome = resume_pending_operation(fs, dir, *core);
             // A failed resume is returned as a Status, so walk records the attempt as not done.
             if (!outcome) return Status(fail(outcome.error()));
             EXPECT_EQ(*outcome, ResumeOutcome::Superseded);
             return ok();
         },
         [=](Fs& fs, Dir dir, bool done) { expect_pending(fs, dir, done ? std::vector{-1} : std::vector{-1, 0}); }},
        {"identity rewritten",
         [](Fs& fs, Dir dir) {
             ASSERT_TRUE(write_identity_file(fs, dir, test::sample_database_id(), 1, 3, NodeRole::DataVoter)
                             .has_value());
         },
         [](Fs& fs, Dir dir) {
             return write_identity_file(fs, dir, test::sample_database_id(), 2, 3, NodeRole::DataVoter);
         },
         [](Fs& fs, Dir dir, bool done) {
             auto r = read_identity_file(fs, dir);
             ASSERT_TRUE(r.has_value() && r->has_value());
             uint64_t id = (*r)->configuration_id;
             // Only a completed rewrite pins id 2. Otherwise the old 1 or the new 2 may be there.
             if (done) EXPECT_EQ(id, 2u);
             else EXPECT_TRUE(id == 1 || id == 2) << id;
         }},
    };
}

// Walks the fault through every operation the update attempts, with either
// a power cut after a crash at that operation or one injected failure.
// Returns the number of operations walked.
uint64_t walk(const Sequence& seq, bool power_cut) {
    // Attempt n puts the fault on the n-th operation the update performs. The loop ends once an
    // update finishes without reaching operation n.
    for (uint64_t n = 0;; n++) {
        SCOPED_TRACE(std::string(seq.what) + (power_cut ? ", crash at op " : ", failure at op ") +
                     std::to_string(n));
        // A fresh directory for each attempt, so every n starts from the same setup.
        test::TempDataDir tmp;
        // Setup runs on the plain filesystem, so its operations are neither counted nor faulted.
        seq.setup(platform::posix_fs(), tmp.dir());
        PowerCutFs fs(tmp.path().string());
        auto dir = fs.open_dir_path(tmp.path().string(), false);
        if (!dir) {
            ADD_FAILURE() << error_name(dir.error());
            return n;
        }
        // n counts from here, after opening the directory, so the setup and the open do not shift
        // the fault.
        uint64_t start = fs.op_count();
        if (power_cut) fs.crash_at(start + n);
        else fs.fail_at(start + n, Error::NoSpaceLeft);

        bool done = seq.update(fs, *dir).has_value();
        // If the count never passed start + n, the fault never fired, and the update must then
        // have succeeded on its own.
        bool reached = fs.op_count() > start + n;
        fs.close(*dir);
        // A crash run must report that the power cut took place; otherwise the walk stops at this
        // n.
        if (power_cut && !fs.power_cut().has_value()) {
            ADD_FAILURE() << "power cut failed";
            return n;
        }
        // Faults are cleared so that reopening and checking see the directory exactly as the fault
        // left it.
        fs.clear_faults();

        auto reopened = fs.open_dir_path(tmp.path().string(), false);
        if (!reopened) {
            ADD_FAILURE() << error_name(reopened.error());
            return n;
        }
        seq.check(fs, *reopened, done);
        fs.close(*reopened);
        if (!reached) {
            EXPECT_TRUE(done);
            // n is the number of operations the update performed, which the test then bounds from
            // below.
            return n;
        }
    }
}

TEST(ControlFileCrash, EveryStepLeavesOldOrNew) {
    for (const Sequence& seq : sequences()) {
        // Every update takes several durable steps (create, write, sync,
        // rename, directory sync, ...); fewer means the fault never landed.
        EXPECT_GE(walk(seq, true), 4u) << seq.what;
        // The same walk, with one NoSpaceLeft failure instead of a crash; it must also cover at
        // least four operations.
        EXPECT_GE(walk(seq, false), 4u) << seq.what;
    }
}

}  // namespace
}  // namespace qv
