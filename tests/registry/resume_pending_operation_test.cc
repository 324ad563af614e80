/*
 * Drives resume_pending_operation with a PENDING-OP record and a hand-built PaxosCore at
 * configuration 5, checking both the returned outcome and what becomes of the record. A prepared
 * record becomes proposed when the log holds a stop sign for configuration 6 carrying the same
 * replacement. It is removed when that stop sign carries another replacement, and left byte for
 * byte when no such stop sign exists or the call fails. A decided stop sign outranks the node's
 * own proposals, proposals outrank accepted values, and the lowest accepted slot is taken first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>
#include <string>

#include "engine/store/pending_operation.h"
#include "temp_data_dir.h"

namespace qv {
namespace {

using test::TempDataDir;

// Operation 77, expected configuration 5, replacing node 2 with node 9 at the given endpoint.
const ReplacementArgs kArgs{77, 5, 2, 9, "10.0.0.9:7000"};

// Two voters, ids 1 and 9; the metadata carries the command text and its length is stored in 16
// bits.
StopSign stop_sign(uint64_t next_configuration_id, const std::string& metadata) {
    StopSign s;
    s.next_configuration_id = next_configuration_id;
    s.voter_ids[0] = 1;
    s.voter_ids[1] = 9;
    s.member_count = 2;
    s.metadata_length = static_cast<uint16_t>(metadata.size());
    std::copy(metadata.begin(), metadata.end(), s.metadata.begin());
    return s;
}

std::string command_for(const ReplacementArgs& args) {
    Digest d{};
    // A fixed digest of 0x5A bytes; a formatting failure yields empty metadata instead of an
    // error.
    d.fill(0x5A);
    return format_replacement_command(d, args).value_or("");
}

std::unique_ptr<PaxosCore> core_at_configuration(uint64_t configuration_id) {
    auto core = std::make_unique<PaxosCore>();
    core->configuration_id = configuration_id;
    return core;
}

void decide_stop(PaxosCore& core, const StopSign& stop, uint64_t slot) {
    // Sets only the decided-stop fields; no window slot is marked decided.
    core.decided_stop = stop;
    core.decided_stop_present = true;
    core.decided_stop_slot = slot;
}

void accept_at(PaxosCore& core, const PaxosValue& value, uint64_t slot) {
    // Entries land in the window ring at slot modulo kWindowSlots and record their own slot
    // number; propose_at does the same in the proposals ring.
    WindowSlot& w = core.window[slot % kWindowSlots];
    w.slot = slot;
    w.accepted = true;
    w.accepted_value = value;
}

void propose_at(PaxosCore& core, const PaxosValue& value, uint64_t slot) {
    ProposalEntry& p = core.proposals[slot % kWindowSlots];
    p.slot = slot;
    p.present = true;
    p.value = value;
}

TEST(ResumePendingOperation, OutcomesTable) {
    ReplacementArgs other_new_node = kArgs;
    other_new_node.new_node_id = 10;
    ReplacementArgs other_endpoint = kArgs;
    other_endpoint.endpoint = "10.0.0.9:7001";
    ReplacementArgs other_expected = kArgs;  // not part of the command
    other_expected.expected_configuration_id = 4;

    struct Row {
        const char* what;
        std::function<void(PaxosCore&)> log;
        ResumeOutcome outcome;
    };
    // A stop sign for configuration 6 matches when the new node and endpoint agree; a different
    // new node id or endpoint supersedes the record. A different expected configuration still
    // matches, because that value is not in the command.
    const std::vector<Row> rows = {
        {"decided stop sign of this replacement",
         [](PaxosCore& c) { decide_stop(c, stop_sign(6, command_for(kArgs)), 40); },
         ResumeOutcome::NowProposed},
        {"decided stop sign naming another new node",
         [&](PaxosCore& c) { decide_stop(c, stop_sign(6, command_for(other_new_node)), 40); },
         ResumeOutcome::Superseded},
        {"decided stop sign naming another endpoint",
         [&](PaxosCore& c) { decide_stop(c, stop_sign(6, command_for(other_endpoint)), 40); },
         ResumeOutcome::Superseded},
        {"expected configuration is not compared",
         [&](PaxosCore& c) { decide_stop(c, stop_sign(6, command_for(other_expected)), 40); },
         ResumeOutcome::NowProposed},
        {"no stop sign in the log", [](PaxosCore&) {}, ResumeOutcome::NotInLog},
        {"accepted, undecided stop sign",
         [](PaxosCore& c) { accept_at(c, make_stop_value(stop_sign(6, command_for(kArgs))), 41); },
         ResumeOutcome::NowProposed},
        {"own proposal, undecided",
         [](PaxosCore& c) { propose_at(c, make_stop_value(stop_sign(6, command_for(kArgs))), 41); },
         ResumeOutcome::NowProposed},
        {"proposal wins over an accepted value",
         [&](PaxosCore& c) {
             // The proposal at 42 decides over the accepted value at 41, even though its slot is
             // higher.
             accept_at(c, make_stop_value(stop_sign(6, command_for(kArgs))), 41);
             propose_at(c, make_stop_value(stop_sign(6, command_for(other_new_node))), 42);
         },
         ResumeOutcome::Superseded},
        {"decided stop sign wins over a proposal",
         [&](PaxosCore& c) {
             propose_at(c, make_stop_value(stop_sign(6, command_for(other_new_node))), 42);
             // The decided stop sign at slot 40 outranks the conflicting proposal at 42.
             decide_stop(c, stop_sign(6, command_for(kArgs)), 40);
         },
         ResumeOutcome::NowProposed},
        {"lowest undecided slot first",
         [&](PaxosCore& c) {
             // Of the accepted values at 2100 and 60, the lower slot, which carries this
             // replacement, decides, regardless of which was written first.
             accept_at(c, make_stop_value(stop_sign(6, command_for(other_new_node))), 2100);
             accept_at(c, make_stop_value(stop_sign(6, command_for(kArgs))), 60);
         },
         ResumeOutcome::NowProposed},
        {"stop sign of the current configuration is not this change",
         [](PaxosCore& c) { accept_at(c, make_stop_value(stop_sign(5, command_for(kArgs))), 41); },
         ResumeOutcome::NotInLog},
        {"a decided slot's stale proposal is not undecided",
         [](PaxosCore& c) {
             propose_at(c, make_stop_value(stop_sign(6, command_for(kArgs))), 41);
             // Slot 41 is marked decided with a no-op, so the proposal left at 41 no longer counts
             // as an undecided stop sign.
             c.window[41].slot = 41;
             c.window[41].decided = true;
             c.window[41].decided_value = make_noop_value();
         },
         ResumeOutcome::NotInLog},
        {"accepted commands are not stop signs",
         [](PaxosCore& c) { accept_at(c, make_noop_value(), 41); }, ResumeOutcome::NotInLog},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDataDir d;
        // Every row starts from a prepared record; its bytes are kept to prove that unchanged
        // outcomes leave it untouched.
        ASSERT_TRUE(write_pending_operation(d.fs(), d.dir(), kArgs, PendingPhase::Prepared).has_value());
        const std::string before = d.get("PENDING-OP");
        auto core = core_at_configuration(5);
        row.log(*core);

        auto outcome = resume_pending_operation(d.fs(), d.dir(), *core);
        ASSERT_TRUE(outcome.has_value()) << error_name(outcome.error());
        EXPECT_EQ(*outcome, row.outcome);

        auto after = read_pending_operation(d.fs(), d.dir());
        ASSERT_TRUE(after.has_value());
        // NowProposed rewrites the record to the proposed phase with the same args, Superseded
        // deletes the file, and the other outcomes leave the bytes as written.
        switch (row.outcome) {
        case ResumeOutcome::NowProposed:
            ASSERT_TRUE(after->has_value());
            EXPECT_EQ(**after, (PendingOperation{kArgs, PendingPhase::Proposed}));
            break;
        case ResumeOutcome::Superseded:
            EXPECT_FALSE(after->has_value());
            EXPECT_FALSE(d.exists("PENDING-OP"));
            break;
        default:
            EXPECT_EQ(d.get("PENDING-OP"), before);
        }
    }
}

TEST(ResumePendingOperation, NothingToDoWithoutAPreparedRecord) {
    auto core = core_at_configuration(5);
    // The stop sign's metadata is not a command, yet neither case below may return an error.
    decide_stop(*core, stop_sign(6, "not a command"), 40);
    {
        TempDataDir d;
        // With no record the result is NothingPending, and no file is created.
        EXPECT_EQ(resume_pending_operation(d.fs(), d.dir(), *core), ResumeOutcome::NothingPending);
        EXPECT_FALSE(d.exists("PENDING-OP"));
    }
    {
        // A proposed record is the node's to complete, whatever the log says.
        TempDataDir d;
        ASSERT_TRUE(write_pending_operation(d.fs(), d.dir(), kArgs, PendingPhase::Proposed).has_value());
        const std::string before = d.get("PENDING-OP");
        // A proposed record gives AlreadyProposed and stays untouched, even though the log's stop
        // sign names no replacement.
        EXPECT_EQ(resume_pending_operation(d.fs(), d.dir(), *core), ResumeOutcome::AlreadyProposed);
        EXPECT_EQ(d.get("PENDING-OP"), before);
    }
}

TEST(ResumePendingOperation, FailuresLeaveTheRecordAlone) {
    struct Row {
        const char* what;
        std::string file;       // PENDING-OP content; empty: written from kArgs
        std::string metadata;   // of a decided stop sign
        Error expected;
    };
    // Empty and malformed metadata fail as CorruptStopSign; a record the reader cannot parse fails
    // as CorruptPendingOperation even when the stop sign holds a valid command.
    const Row rows[] = {
        {"stop sign without a replacement command", "", "", Error::CorruptStopSign},
        {"stop sign with a malformed command", "", "qv3 00 01 02 03 h:1", Error::CorruptStopSign},
        {"unreadable record", "format=1\nphase=prepared\n", command_for(kArgs),
         Error::CorruptPendingOperation},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDataDir d;
        if (row.file.empty()) {
            ASSERT_TRUE(write_pending_operation(d.fs(), d.dir(), kArgs, PendingPhase::Prepared).has_value());
        } else {
            d.put("PENDING-OP", row.file);
        }
        const std::string before = d.get("PENDING-OP");
        auto core = core_at_configuration(5);
        decide_stop(*core, stop_sign(6, row.metadata), 40);
        auto outcome = resume_pending_operation(d.fs(), d.dir(), *core);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), row.expected);
        // A failed resume leaves the record byte for byte as it was.
        EXPECT_EQ(d.get("PENDING-OP"), before);
    }
}

}  // namespace
}  // namespace qv
