// What the open makes of a journal that spans a stop sign: the ended
// configuration's records past the stop sign, journaled ahead of its commit,
// leave nothing behind, and the stop sign itself stays known.
#include <gtest/gtest.h>

#include "engine/consensus/paxos_core.h"
#include "engine/journal/journal_iterator.h"
#include "engine/journal/journal_recovery.h"
#include "journal_test_support.h"

namespace qv {
namespace {

using testing::accept_record;
using testing::commit_record;
using testing::pair_value;
using testing::reopened_with;
using testing::ScratchDir;
using testing::test_database_id;

platform::Fs& fs() { return platform::posix_fs(); }

PaxosValue stop_to(uint64_t next) {
    StopSign stop;
    stop.next_configuration_id = next;
    stop.voter_ids[stop.member_count++] = 1;
    return make_stop_value(stop);
}

// A member that ran before configurations were kept to their end may hold,
// ahead of the stop sign's commit, a record of the ended configuration a
// whole window past it, at the stop sign's own position. The stop sign still
// takes the position: a member reopened before it applied the stop sign
// must know its configuration ended, or it would accept past the end again.
TEST(StopSignReplayTest, TheStopSignKeepsItsPositionFromARecordAWindowPastIt) {
    const uint64_t stop_slot = 2, far = stop_slot + kWindowSlots;
    struct Case {
        const char* what;
        PersistRecord ahead;
    };
    const Case cases[] = {
        {"an accept", accept_record(far, pair_value(9))},
        {"a commit", commit_record(far, pair_value(9))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reopened_with({commit_record(1, pair_value(1)), c.ahead, commit_record(stop_slot, stop_to(2))},
                      [&](Result<OpenedJournal> j) {
            ASSERT_TRUE(j) << error_name(j.error());
            const WindowSlot& w = j->acceptor->window[stop_slot];
            EXPECT_EQ(w.slot, stop_slot);
            EXPECT_TRUE(w.decided && paxos_value_equal(w.decided_value, stop_to(2)));
            // The core opened on it takes no accept past the stop sign.
            auto core = make_paxos_core();
            VoterSet voters;
            for (uint32_t id : {1u, 2u, 3u}) voters.ids[voters.count++] = id;
            ASSERT_TRUE(paxos_init_voter(*core, 1, 1, voters, *j->acceptor, 1, 1));
            PaxosMessage accept;
            accept.kind = MessageKind::accept;
            accept.from = 2;
            accept.to = 1;
            accept.ballot = {9, 0, 2};
            accept.slot = stop_slot + 1;
            accept.value = pair_value(3);
            PaxosOutput out;
            ASSERT_TRUE(paxos_dispatch_message(*core, accept, out));
            EXPECT_TRUE(out.records().empty());
        });
    }
}

// Reclamation takes the journal's oldest segments, the one holding a stop
// sign's commit with them. The ended configuration's commits that the stop
// sign's commit made void lie ahead of it, so they go as well: what stays
// reads the same without the stop sign, at the open and while it runs.
TEST(StopSignReplayTest, ReclaimingTheStopSignsCommitChangesNoCommitRead) {
    ScratchDir dir;
    auto d = fs().open_dir_path(dir.path(), false);
    ASSERT_TRUE(d);
    std::vector<PersistRecord> records{commit_record(1, pair_value(1)), commit_record(3, pair_value(30)),
                                       commit_record(2, stop_to(2))};
    while (records.size() < kSegmentRecordLimit) records.push_back(testing::promise_record(1));
    const std::vector<PersistRecord> next{commit_record(3, pair_value(3)), commit_record(4, stop_to(3)),
                                          commit_record(5, pair_value(5))};
    records.insert(records.end(), next.begin(), next.end());
    auto commits_read = [](const JournalWriter& w) {
        std::vector<std::pair<uint64_t, uint64_t>> read;  // slot, the pair's first number (0: a stop sign)
        JournalIterator it(w, 0);
        for (;;) {
            auto r = it.next();
            EXPECT_TRUE(r);
            if (!r || !*r) return read;
            if ((*r)->kind == JournalRecordKind::commit)
                read.push_back({(*r)->slot, (*r)->value.is_stop() ? 0 : (*r)->value.command.pair.first});
        }
    };
    const std::vector<std::pair<uint64_t, uint64_t>> kept{{3, 3}, {4, 0}, {5, 5}};
    {
        auto j = open_journal(fs(), *d, test_database_id());
        ASSERT_TRUE(j);
        ASSERT_TRUE(j->writer->append(records));
        JournalWriter& w = *j->writer;
        ASSERT_EQ(w.sealed_segments.size(), 1u);
        const std::vector<std::pair<uint64_t, uint64_t>> whole{{1, 1}, {2, 0}, {3, 3}, {4, 0}, {5, 5}};
        EXPECT_EQ(commits_read(w), whole);
        // Trimmed through the first segment's slots, as reclamation asks.
        TrimState trim;
        trim.decision_slot = 5;
        trim.trim_slot = 3;
        ASSERT_TRUE(write_trim_record(fs(), w.consensus_dir(), trim));
        w.trim_marker = {trim.decision_slot, trim.trim_slot, {}};
        ASSERT_TRUE(fs().unlink(w.consensus_dir(), segment_file_name(w.sealed_segments[0].first_slot)));
        w.sealed_segments.clear();
        ASSERT_TRUE(w.write_manifest());
        EXPECT_EQ(commits_read(w), kept);
    }
    auto j = open_journal(fs(), *d, test_database_id());
    ASSERT_TRUE(j) << error_name(j.error());
    EXPECT_EQ(commits_read(*j->writer), kept);
    EXPECT_EQ(j->writer->stop_commits.size(), 1u);
    const WindowSlot& w = j->acceptor->window[5];
    EXPECT_TRUE(w.slot == 5 && w.decided && paxos_value_equal(w.decided_value, pair_value(5)));
    j->writer.reset();
    fs().close(*d);
}

}  // namespace
}  // namespace qv
