// A member left in an old configuration and the members past it: a learn
// framed in the old configuration is answered from the slots it asks for,
// cut at the stop sign that ended that configuration (not a later one) and
// only once that stop sign is found at or after its start, at the cost of
// the reach from the range to the stop sign (once) and not of the journal;
// a member whose stop sign is decided asks no more, and takes nothing past
// it however it comes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "engine/engine_pump.h"
#include "engine/journal/segment_format.h"
#include "engine/store/replacement_command_format.h"
#include "engine/store/registry.h"
#include "engine/store/registry_file.h"
#include "engine/store/registry_format.h"
#include "node/pump/node_pump.h"
#include "node/replication/peer_session_consensus.h"
#include "node/replication/peer_session_format.h"
#include "tests/engine/counting_fs.h"
#include "tests/node/support/session_test_support.h"

namespace qv::test {
namespace {

using enum FrameOutcome;

// Member 1 moved on three configurations past `old_`. The stop sign that
// ended `old_` lies ten slots before the end of the third of four sealed
// segments of commits, the next configuration's 200 slots after it; the
// journal lacks the one after that (an install took the member past it),
// and keeps nothing below `base_ + kGap`.
class StopSignLearnTest : public SessionFixture {
protected:
    static constexpr uint64_t kGap = 1000;
    static constexpr uint64_t kNextStopAfter = 200;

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
        for (uint64_t id : {old_, old_ + 2}) {
            auto registry = registry_build(e.database_id, id, members);
            ASSERT_TRUE(registry);
            ASSERT_TRUE(write_registry_blob(*e.fs, e.data_dir.root(), *registry));
        }

        JournalWriter& journal = *e.journal;
        base_ = journal.highest_journaled_slot + 1;
        const uint64_t low = base_ + kGap;
        // The records already in the active segment go into the first one.
        stop_slot_ = low + 3 * kSegmentRecordLimit - journal.active.record_count - 11;
        std::vector<PersistRecord> records;
        for (uint64_t slot = low; slot < low + 4 * kSegmentRecordLimit + 10; slot++) {
            PersistRecord r;
            r.kind = JournalRecordKind::commit;
            r.slot = slot;
            r.value = slot == stop_slot_                  ? stop_value(old_ + 1)
                      : slot == stop_slot_ + kNextStopAfter ? stop_value(old_ + 2)
                                                            : make_noop_value();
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
        e.configuration_id = old_ + 3;
    }

    static PaxosValue stop_value(uint64_t next_configuration_id) {
        StopSign stop;
        stop.next_configuration_id = next_configuration_id;
        for (uint32_t id : {1u, 2u, 3u}) stop.voter_ids[stop.member_count++] = id;
        return make_stop_value(stop);
    }

    // A commit appended at the journal's end.
    void append_commit(const PaxosValue& value) {
        std::lock_guard lock(node->mutex);
        JournalWriter& journal = *node->engine->journal;
        PersistRecord r;
        r.kind = JournalRecordKind::commit;
        r.slot = journal.highest_journaled_slot + 1;
        r.value = value;
        ASSERT_TRUE(journal.append({&r, 1}));
        ASSERT_TRUE(journal.sync());
    }

    // What a restart forgets: the stop signs met and how far the journal
    // was read for them.
    void forget_stop_signs() {
        std::lock_guard lock(node->mutex);
        node->stop_sign_slots.clear();
        node->stop_sign_searches.clear();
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

// The rows run in order on one member: what one notes, the next may use.
TEST_F(StopSignLearnTest, AnOldLearnIsAnsweredUpToItsStopSignOnlyOnceItIsFound) {
    const uint64_t low = base_ + kGap;
    const uint64_t next_stop = stop_slot_ + kNextStopAfter;
    struct Case {
        const char* name;
        uint64_t configuration;  // the learn's, above `old_`
        uint64_t from;
        uint64_t through;  // the last slot answered; below `from` for none
        std::vector<size_t> sealed_read;
        bool forget = false;     // the member restarted first
        bool stop_added = false;  // the learn's stop sign appended first
        size_t reclaimed = 0;     // leading sealed segments gone first
    };
    const Case cases[] = {
        {"the stop sign in the range", 0, stop_slot_ - 10, stop_slot_, {2}},
        {"the stop sign past the range, read on to", 0, low + 100, low + 163, {0, 1, 2}, true},
        {"the same range again, its stop sign known since", 0, low + 100, low + 163, {0}},
        {"a range the journal no longer keeps", 0, base_, base_ - 1, {}},
        {"just before the stop sign, cut at it", 0, stop_slot_ - 3, stop_slot_, {2}, true},
        // Past the stop sign a range asks for the next configuration's
        // slots, though a later configuration's stop sign follows.
        {"just past the stop sign", 0, stop_slot_ + 1, stop_slot_, {2}, true},
        {"between two stop signs, the first one noted", 0, next_stop - 50, next_stop - 51, {}},
        {"between two stop signs, the second one in the range", 0, next_stop - 50, next_stop - 51, {3}, true},
        // The stop sign of the learn's configuration is missing: read to
        // the journal's end once, then on from where that read ended.
        {"a configuration whose stop sign the journal lacks", 2, low + 100, low + 99, {0, 1, 2, 3}, true},
        {"the same again", 2, low + 100, low + 99, {0}},
        {"the same again, its stop sign appended since", 2, low + 100, low + 163, {0}, false, true},
        // The next configuration's commits follow in the segment kept.
        {"the stop sign's segment reclaimed, the next one kept", 0, stop_slot_ - 10, stop_slot_ - 11, {}, true,
         false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.forget) forget_stop_signs();
        if (c.stop_added) append_commit(stop_value(old_ + c.configuration + 1));
        // The old configuration's voters, then each segment read once, with
        // a read window past the last.
        uint64_t bound = kMaxRegistryBlobSize + 4 * 65536;
        for (size_t i : c.sealed_read) bound += sealed_size(i);
        reclaim_segments(c.reclaimed);
        PaxosMessage learn = message(MessageKind::learn, 2, 1);
        learn.from_slot = c.from;
        learn.count = kSlotsPerRange;
        counting_.bytes_read = 0;
        (void)handle_consensus_frame(*node, 2, consensus_payload(old_ + c.configuration, learn));
        EXPECT_LE(counting_.bytes_read, bound);

        std::vector<uint64_t> slots, expected;
        for (const ReceivedFrame& f : take_frames(2)) {
            ASSERT_EQ(f.kind, FrameKind::consensus_message);
            auto frame = decode_consensus_frame(f.payload);
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->configuration_id, old_ + c.configuration);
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

// Member 1 of three in configuration `c_`, whose stop sign, at slot
// kStopSlot, moves it on to the next configuration with the same members;
// member 2 sends it commits.
class StopSignReceiveTest : public SessionFixture {
protected:
    static constexpr uint64_t kStopSlot = 5;

    void SetUp() override {
        open(1, NodeRole::DataVoter, {{1, NodeRole::DataVoter}, {2, NodeRole::DataVoter}, {3, NodeRole::DataVoter}});
        std::lock_guard lock(node->mutex);
        Engine& e = *node->engine;
        c_ = e.configuration_id;
        // The links' addresses, never dialled, in the registry too, so the
        // next configuration keeps these links.
        std::vector<RegistryMember> members;
        for (TransportMember& m : node->transport.members) {
            m.port = uint16_t(m.node_id);
            const std::string endpoint = "127.0.0.1:" + std::to_string(m.port);
            members.push_back(*parse_member_endpoint(m.node_id, m.role, endpoint));
        }
        auto registry = registry_build(e.database_id, c_, members);
        ASSERT_TRUE(registry);
        ASSERT_TRUE(write_registry_blob(*e.fs, e.data_dir.root(), *registry));
        ASSERT_TRUE(write_registry_pointer(*e.fs, e.data_dir.root(), c_));
        e.registry = *registry;
        Registry next = *registry;
        next.base_configuration_id = c_;
        next.configuration_id = c_ + 1;
        auto command = format_replacement_command(compute_registry_digest(next), {0, 0, 0, 0, "127.0.0.1:1"});
        ASSERT_TRUE(command);
        StopSign stop;
        stop.next_configuration_id = c_ + 1;
        for (uint32_t id : {1u, 2u, 3u}) stop.voter_ids[stop.member_count++] = id;
        std::copy(command->begin(), command->end(), stop.metadata.begin());
        stop.metadata_length = uint16_t(command->size());
        stop_ = make_stop_value(stop);
    }

    // This configuration's value of `slot` in `configuration_id`: past the
    // stop sign the old configuration's differ from the next one's.
    PaxosValue value_of(uint64_t configuration_id, uint64_t slot) const {
        if (slot == kStopSlot) return stop_;
        if (configuration_id != c_ || slot < kStopSlot) return make_noop_value();
        Command pair;
        pair.kind = CommandKind::pair;
        pair.pair = {slot, slot};
        return make_command_value(pair);
    }

    void commit(uint64_t configuration_id, uint64_t slot) {
        PaxosMessage m = message(MessageKind::commit, 2, 1);
        m.slot = slot;
        m.value = value_of(configuration_id, slot);
        EXPECT_EQ(handle_consensus_frame(*node, 2, consensus_payload(configuration_id, m)), FrameOutcome::handled);
    }

    // An image job holds the apply back (a large write's pages, say), as a
    // long read can.
    void hold_apply(bool held) {
        std::lock_guard lock(node->mutex);
        node->engine->image_busy = held;
        if (held) return;
        ASSERT_TRUE(engine_pump(*node->engine));
        node_pump(*node);
    }

    void set_write_executing(bool executing) {
        std::lock_guard lock(node->mutex);
        node->engine->write_executing = executing;
    }

    uint64_t applied() {
        std::lock_guard lock(node->mutex);
        return node->engine->applied.applied_slot;
    }

    // A learn of the next configuration from the slot after the stop sign
    // is answered, through `last`, with that configuration's values only.
    void answers_the_next_configuration(uint64_t last) {
        take_frames(2);
        PaxosMessage learn = message(MessageKind::learn, 2, 1);
        learn.from_slot = kStopSlot + 1;
        learn.count = kSlotsPerRange;
        (void)handle_consensus_frame(*node, 2, consensus_payload(c_ + 1, learn));
        std::map<uint64_t, std::vector<bool>> answered;  // slot -> whether each answer is the next configuration's
        for (const ReceivedFrame& f : take_frames(2)) {
            if (f.kind != FrameKind::consensus_message) continue;
            auto frame = decode_consensus_frame(f.payload);
            ASSERT_TRUE(frame);
            if (frame->message.kind != MessageKind::commit) continue;
            EXPECT_EQ(frame->configuration_id, c_ + 1);
            answered[frame->message.slot].push_back(
                paxos_value_equal(frame->message.value, value_of(c_ + 1, frame->message.slot)));
        }
        for (uint64_t slot = kStopSlot + 1; slot <= last; slot++) {
            SCOPED_TRACE(slot);
            EXPECT_FALSE(answered[slot].empty());
            for (bool next_ones : answered[slot]) EXPECT_TRUE(next_ones);
        }
    }

    // The same data directory opened again, its links at the registry's
    // addresses as SetUp left them.
    void restart() {
        close();
        open(1, NodeRole::DataVoter, {{1, NodeRole::DataVoter}, {2, NodeRole::DataVoter}, {3, NodeRole::DataVoter}});
        std::lock_guard lock(node->mutex);
        for (TransportMember& m : node->transport.members) m.port = uint16_t(m.node_id);
    }

    uint64_t c_ = 0;
    PaxosValue stop_;
};

// A peer answered a learn past the stop sign, framed in this member's
// configuration, with that configuration's values (a journal written before
// configurations were kept to their end). The member applies none of them:
// it completes its change at the stop sign, also when it stopped before the
// change completed, decides those slots again in the next configuration,
// opens again with both commits of a slot in its journal, goes on, and
// answers a learn of the next configuration with that configuration's
// values only.
TEST_F(StopSignReceiveTest, ACommitPastTheStopSignWaitsForTheChange) {
    struct Case {
        const char* name;
        std::vector<uint64_t> order;  // slots committed in the old configuration
        std::optional<uint64_t> held_from;  // the apply held back from this slot's commit on
        bool stopped_before_the_change;     // the member stops while the apply or the change is held
        bool change_held = false;           // a write executing holds the change back, not the apply
    };
    const Case cases[] = {
        {"after the stop sign was decided, its apply waiting", {1, 2, 3, 4, 5, 6, 7, 8}, 5, false},
        {"before the stop sign", {1, 2, 3, 7, 6, 4, 5}, std::nullopt, false},
        {"before the stop sign, stopped before the change", {1, 2, 3, 7, 6, 4, 5}, 4, true},
        {"after the stop sign, stopped before the change", {1, 2, 3, 4, 5, 6}, 5, true},
        {"stopped with the stop sign applied, the change not begun", {1, 2, 3, 7, 6, 4, 5}, std::nullopt, true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A member of its own for each case.
        if (&c != &cases[0]) {
            close();
            config.settings.data_dir.clear();
            SetUp();
        }
        set_write_executing(c.change_held);
        for (uint64_t slot : c.order) {
            if (c.held_from == slot) hold_apply(true);
            commit(c_, slot);
        }
        if (c.change_held) {
            EXPECT_EQ(applied(), kStopSlot);
            EXPECT_EQ(configuration_id(), c_);
            set_write_executing(false);
        }
        if (c.stopped_before_the_change) {
            restart();
            ASSERT_TRUE(node);
            EXPECT_EQ(configuration_id(), c_);
        }
        // The pumps go on (a restarted member's ticker runs them).
        if (c.held_from || c.stopped_before_the_change) hold_apply(false);
        EXPECT_EQ(applied(), kStopSlot);
        EXPECT_EQ(configuration_id(), c_ + 1);
        ASSERT_FALSE(failed());
        for (uint64_t slot = kStopSlot + 1; slot <= 8; slot++) commit(c_ + 1, slot);
        EXPECT_EQ(applied(), 8u);
        EXPECT_FALSE(failed());
        answers_the_next_configuration(8);

        restart();
        ASSERT_TRUE(node);
        EXPECT_EQ(configuration_id(), c_ + 1);
        EXPECT_EQ(applied(), 8u);
        commit(c_ + 1, 9);
        EXPECT_EQ(applied(), 9u);

        answers_the_next_configuration(9);
        EXPECT_FALSE(failed());
    }
}

// A member behind hears from the next configuration; a member that joined
// in it (a new leader, in a settled group the only one sending) cannot
// answer a learn framed in the old one. The member asks the sender when it
// voted there, else the old configuration's other voters in turn, and
// completes its change from their answer.
TEST_F(StopSignReceiveTest, AMemberBehindAsksAVoterOfItsConfiguration) {
    const uint32_t senders[] = {2, 4, 4, 4, 3};
    std::vector<uint32_t> asked;
    for (uint32_t sender : senders) {
        PaxosMessage heartbeat = message(MessageKind::heartbeat, sender, 1);
        heartbeat.ballot = Ballot{1, sender, sender};
        EXPECT_EQ(handle_consensus_frame(*node, sender, consensus_payload(c_ + 1, heartbeat)), ignored);
        for (uint32_t peer : {2u, 3u}) {
            for (const ReceivedFrame& f : take_frames(peer)) {
                if (f.kind != FrameKind::consensus_message) continue;
                auto frame = decode_consensus_frame(f.payload);
                ASSERT_TRUE(frame);
                if (frame->message.kind != MessageKind::learn) continue;
                EXPECT_EQ(frame->configuration_id, c_);
                EXPECT_EQ(frame->message.from_slot, 1u);
                asked.push_back(peer);
            }
        }
    }
    ASSERT_EQ(asked.size(), std::size(senders));
    EXPECT_EQ(asked[0], 2u);
    EXPECT_NE(asked[1], asked[2]);
    EXPECT_EQ(asked[3], asked[1]);
    EXPECT_EQ(asked[4], 3u);

    for (uint64_t slot = 1; slot <= kStopSlot; slot++) commit(c_, slot);
    EXPECT_EQ(applied(), kStopSlot);
    EXPECT_EQ(configuration_id(), c_ + 1);
    EXPECT_FALSE(failed());
}

}  // namespace
}  // namespace qv::test
