// A member left in an old configuration and the members past it: a learn
// framed in the old configuration is answered from the slots it asks for,
// cut at the stop sign that ended that configuration and only once that
// stop sign is found, at the cost of the reach from the range to the stop
// sign (once) and not of the journal; a member whose stop sign is decided
// asks no more.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "engine/journal/segment_format.h"
#include "engine/store/registry.h"
#include "engine/store/registry_file.h"
#include "engine/store/registry_format.h"
#include "node/replication/peer_session_consensus.h"
#include "node/replication/peer_session_format.h"
#include "tests/engine/counting_fs.h"
#include "tests/node/support/session_test_support.h"

namespace qv::test {
namespace {

using enum FrameOutcome;

// Member 1 moved on to the configuration after `old_`, whose stop sign lies
// ten slots before the end of the third of four sealed segments of commits;
// its journal keeps nothing below `base_ + kGap`.
class StopSignLearnTest : public SessionFixture {
protected:
    static constexpr uint64_t kGap = 1000;

    void SetUp() override {
        fs = &counting_;
        open(1, NodeRole::DataVoter, {{1, NodeRole::DataVoter}, {2, NodeRole::DataVoter}, {3, NodeRole::DataVoter}});
        std::lock_guard lock(node->mutex);
        Engine& e = *node->engine;
        old_ = e.configuration_id;
        std::vector<RegistryMember> members;
        for (uint32_t id : {1u, 2u, 3u}) {
            const std::string endpoint = "127.0.0.1:" + std::to_string(7000 + id);
            members.push_back(*parse_member_endpoint(id, NodeRole::DataVoter, endpoint));
        }
        auto registry = registry_build(e.database_id, old_, members);
        ASSERT_TRUE(registry);
        ASSERT_TRUE(write_registry_blob(*e.fs, e.data_dir.root(), *registry));

        JournalWriter& journal = *e.journal;
        base_ = journal.highest_journaled_slot + 1;
        const uint64_t low = base_ + kGap;
        // The records already in the active segment go into the first one.
        stop_slot_ = low + 3 * kSegmentRecordLimit - journal.active.record_count - 11;
        StopSign stop;
        stop.next_configuration_id = old_ + 1;
        for (uint32_t id : {1u, 2u, 3u}) stop.voter_ids[stop.member_count++] = id;
        std::vector<PersistRecord> records;
        for (uint64_t slot = low; slot < low + 4 * kSegmentRecordLimit + 10; slot++) {
            PersistRecord r;
            r.kind = JournalRecordKind::commit;
            r.slot = slot;
            r.value = slot == stop_slot_ ? make_stop_value(stop) : make_noop_value();
            records.push_back(r);
            if (records.size() == 1024) {
                ASSERT_TRUE(journal.append(records));
                records.clear();
            }
        }
        ASSERT_TRUE(journal.append(records));
        ASSERT_TRUE(journal.sync());
        ASSERT_EQ(journal.sealed_segments.size(), 4u);
        ASSERT_EQ(journal.sealed_segments[2].last_slot, stop_slot_ + 10);
        e.configuration_id = old_ + 1;
    }

    uint64_t sealed_size(size_t index) {
        std::lock_guard lock(node->mutex);
        const Engine& e = *node->engine;
        const std::string name = segment_file_name(e.journal->sealed_segments[index].first_slot);
        return std::filesystem::file_size(std::filesystem::path(config.settings.data_dir) / "consensus" / name);
    }

    // The leading sealed segments go, as a reclamation pass takes them.
    void reclaim_segments(size_t count) {
        std::lock_guard lock(node->mutex);
        JournalWriter& journal = *node->engine->journal;
        for (size_t i = 0; i < count; i++) {
            const std::string name = segment_file_name(journal.sealed_segments[i].first_slot);
            std::filesystem::remove(std::filesystem::path(config.settings.data_dir) / "consensus" / name);
        }
        journal.sealed_segments.erase(journal.sealed_segments.begin(),
                                      journal.sealed_segments.begin() + std::ptrdiff_t(count));
    }

    CountingFs counting_;
    uint64_t old_ = 0;
    uint64_t base_ = 0;
    uint64_t stop_slot_ = 0;
};

TEST_F(StopSignLearnTest, AnOldLearnIsAnsweredUpToTheStopSignOnlyOnceItIsFound) {
    const uint64_t low = base_ + kGap;
    struct Case {
        const char* name;
        uint64_t from;
        uint64_t through;  // the last slot answered; below `from` for none
        size_t reclaimed;  // leading sealed segments gone first
        std::vector<size_t> sealed_read;
    };
    const Case cases[] = {
        {"the stop sign in the range", stop_slot_ - 10, stop_slot_, 0, {2}},
        {"the stop sign past the range, read on to", low + 100, low + 163, 0, {0, 1, 2}},
        {"the same range again, its stop sign known since", low + 100, low + 163, 0, {0}},
        {"a range the journal no longer keeps", base_, base_ - 1, 0, {}},
        // The next configuration's commits follow in the segment kept.
        {"the stop sign's segment reclaimed, the next one kept", stop_slot_ - 10, stop_slot_ - 11, 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old configuration's voters, then each segment read once, with
        // a read window past the last.
        uint64_t bound = kMaxRegistryBlobSize + 4 * 65536;
        for (size_t i : c.sealed_read) bound += sealed_size(i);
        reclaim_segments(c.reclaimed);
        PaxosMessage learn = message(MessageKind::learn, 2, 1);
        learn.from_slot = c.from;
        learn.count = kSlotsPerRange;
        counting_.bytes_read = 0;
        (void)handle_consensus_frame(*node, 2, consensus_payload(old_, learn));
        EXPECT_LE(counting_.bytes_read, bound);

        std::vector<uint64_t> slots, expected;
        for (const ReceivedFrame& f : take_frames(2)) {
            ASSERT_EQ(f.kind, FrameKind::consensus_message);
            auto frame = decode_consensus_frame(f.payload);
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->configuration_id, old_);
            EXPECT_EQ(frame->message.kind, MessageKind::commit);
            EXPECT_EQ(frame->message.value.is_stop(), frame->message.slot == stop_slot_);
            slots.push_back(frame->message.slot);
        }
        for (uint64_t s = c.from; s <= c.through; s++) expected.push_back(s);
        EXPECT_EQ(slots, expected);
    }
    EXPECT_FALSE(failed());
}

// A frame of a newer configuration makes a member ask for what it lacks,
// until it decided its own stop sign: slots past that, framed in its
// configuration, would be applied past the configuration's end.
TEST_F(StopSignLearnTest, AMemberWithItsStopSignDecidedAsksNoMore) {
    for (bool decided : {false, true}) {
        SCOPED_TRACE(decided ? "stop sign decided" : "stop sign not decided");
        uint64_t own = 0;
        {
            std::lock_guard lock(node->mutex);
            Engine& e = *node->engine;
            e.configuration_id = old_;
            own = old_;
            PaxosCore& core = *e.core;
            core.decided_stop_present = decided;
            core.decided_stop_slot = decided ? core.decided_slot : 0;
        }
        PaxosMessage heartbeat = message(MessageKind::heartbeat, 2, 1);
        heartbeat.ballot = Ballot{1, 2, 2};
        EXPECT_EQ(handle_consensus_frame(*node, 2, consensus_payload(own + 1, heartbeat)), ignored);
        size_t learns = 0;
        for (const ReceivedFrame& f : take_frames(2)) {
            if (f.kind != FrameKind::consensus_message) continue;
            auto frame = decode_consensus_frame(f.payload);
            ASSERT_TRUE(frame);
            learns += frame->message.kind == MessageKind::learn ? 1 : 0;
        }
        EXPECT_EQ(learns, decided ? 0u : 1u);
    }
}

}  // namespace
}  // namespace qv::test
