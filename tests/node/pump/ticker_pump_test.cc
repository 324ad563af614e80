// The pieces of the pump and the ticker that need no network: the
// trim-anchor cache, the checkpoint schedule, the learner stream's cursor,
// the round-robin probe target, the frames on their way handed to the core,
// the write gate passed on at a commit, to a due checkpoint first, and the
// leader-change log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "engine/sql/write_path.h"
#include "node/links/outbox.h"
#include "node/pump/node_pump.h"
#include "node/pump/ticker.h"
#include "node/runtime/client_waits.h"
#include "node/runtime/trim_anchors.h"
#include "tests/node/support/runtime_test_support.h"
#include "tests/platform/child_process.h"
#include "transport/frame_format.h"
#include "util/le.h"

namespace qv::test {
namespace {

TrimAnchorReport report(uint32_t node, uint64_t configuration, uint64_t checkpoint) {
    TrimAnchorReport r;
    r.node_id = node;
    r.configuration_id = configuration;
    r.checkpoint_slot = checkpoint;
    r.applied_slot = checkpoint + 5;
    r.digest[0] = uint8_t(checkpoint);
    r.present = true;
    return r;
}

TEST(TrimAnchorCache, KeepsOnlyCurrentVotersAndReplacesStaleEntries) {
    const std::vector<uint32_t> voters{1, 2, 3};
    TrimAnchorCache cache;
    store_trim_anchor_report(cache, report(1, 7, 10), 7, voters);
    store_trim_anchor_report(cache, report(4, 7, 10), 7, voters);  // not a voter
    store_trim_anchor_report(cache, report(2, 6, 10), 7, voters);  // older configuration
    EXPECT_NE(find_trim_anchor_report(cache, 1, 7), nullptr);
    EXPECT_EQ(find_trim_anchor_report(cache, 4, 7), nullptr);
    EXPECT_EQ(find_trim_anchor_report(cache, 2, 6), nullptr);

    // A member's second report replaces its first.
    store_trim_anchor_report(cache, report(1, 7, 20), 7, voters);
    ASSERT_NE(find_trim_anchor_report(cache, 1, 7), nullptr);
    EXPECT_EQ(find_trim_anchor_report(cache, 1, 7)->checkpoint_slot, 20u);
    EXPECT_EQ(std::count_if(cache.begin(), cache.end(), [](auto& e) { return e.present; }), 1);
}

TEST(TrimAnchorCache, EntriesOfAnOlderConfigurationOrDepartedVotersMakeRoom) {
    std::vector<uint32_t> voters{1, 2, 3, 4, 5, 6, 7, 8, 9};
    TrimAnchorCache cache;
    for (uint32_t id = 1; id <= 9; id++) store_trim_anchor_report(cache, report(id, 3, id), 3, voters);
    // A full cache of current voters drops a newcomer's report...
    std::vector<uint32_t> replaced = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    store_trim_anchor_report(cache, report(10, 4, 1), 4, replaced);
    EXPECT_NE(find_trim_anchor_report(cache, 10, 4), nullptr);  // ...but entries of configuration 3 no longer count
    // Voter 9 left with configuration 4: its old report can never hold trim back.
    EXPECT_EQ(find_trim_anchor_report(cache, 9, 4), nullptr);
    for (uint32_t id = 1; id <= 8; id++) store_trim_anchor_report(cache, report(id, 4, id), 4, replaced);
    for (uint32_t id : replaced) EXPECT_NE(find_trim_anchor_report(cache, id, 4), nullptr) << id;
}

TEST(TrimAnchorReport, EncodesEightyBytesAndRefusesBadOnes) {
    TrimAnchorReport r = report(2, 9, 100);
    r.journal_highest_slot = 120;
    r.journal_trim_slot = 50;
    r.first_retained_slot = 40;
    auto bytes = encode_trim_anchor_report(r);
    auto back = decode_trim_anchor_report(bytes, 2);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->configuration_id, 9u);
    EXPECT_EQ(back->checkpoint_slot, 100u);
    EXPECT_EQ(back->digest, r.digest);
    EXPECT_EQ(back->applied_slot, 105u);
    EXPECT_EQ(back->journal_highest_slot, 120u);
    EXPECT_EQ(back->journal_trim_slot, 50u);
    EXPECT_EQ(back->first_retained_slot, 40u);

    EXPECT_FALSE(decode_trim_anchor_report(std::span(bytes).first(79), 2).has_value());
    auto zero_configuration = bytes;
    put_u64(zero_configuration.data(), 0);
    EXPECT_FALSE(decode_trim_anchor_report(zero_configuration, 2).has_value());
    auto applied_below = bytes;
    put_u64(applied_below.data() + 48, 99);
    EXPECT_FALSE(decode_trim_anchor_report(applied_below, 2).has_value());
}

class PumpRuntime : public ::testing::Test {
protected:
    void SetUp() override { node = make_test_runtime(config); }
    void TearDown() override {
        node->links.clear();
        release_test_runtime(std::move(node));
    }
    void write_rows(int n) {
        ASSERT_TRUE(execute_write(*node->engine, true, WriteRequest::of_script("create table if not exists t(v)"),
                                  {}, nullptr));
        for (int i = 0; i < n; i++)
            ASSERT_TRUE(execute_write(*node->engine, true, WriteRequest::of_script("insert into t values (1)"), {},
                                      nullptr));
    }
    NodeConfig config;
    std::unique_ptr<NodeRuntime> node;
};

TEST_F(PumpRuntime, CheckpointScheduleBySlotsTimeAndWalSize) {
    Engine& e = *node->engine;
    constexpr uint64_t kWal = kCheckpointWalBytes;
    std::optional<uint64_t> wal = kWal - 1;
    int wal_asked = 0;
    auto size = [&] {
        wal_asked++;
        return wal;
    };
    e.applied.durable_state_slot = 0;
    e.applied.applied_slot = 1;
    EXPECT_TRUE(checkpoint_due(e, 1, size));  // no anchor yet: the first applied slot makes one due

    e.applied.durable_state_slot = 100;
    e.applied.applied_slot = 100 + 9'999;
    e.anchor_time_ns = 0;
    EXPECT_FALSE(checkpoint_due(e, 5'000, size));
    EXPECT_EQ(e.anchor_time_ns, 5'000u);  // the first look records the time
    EXPECT_FALSE(checkpoint_due(e, 5'000 + kCheckpointIntervalNs - 1, size));
    wal = kWal;
    EXPECT_TRUE(checkpoint_due(e, 5'000 + kCheckpointIntervalNs - 1, size));
    wal = std::nullopt;  // a failed size query makes nothing due
    EXPECT_FALSE(checkpoint_due(e, 5'000 + kCheckpointIntervalNs - 1, size));
    EXPECT_TRUE(checkpoint_due(e, 5'000 + kCheckpointIntervalNs, size));
    const int asked = wal_asked;
    e.applied.applied_slot++;
    EXPECT_TRUE(checkpoint_due(e, 5'000, size));
    EXPECT_EQ(wal_asked, asked);  // the slot distance decided without a stat
}

// The frames a link holds, parked ones after queued ones, as (kind, slot).
std::vector<std::pair<FrameKind, uint64_t>> link_frames(PeerLink& link) {
    std::vector<std::pair<FrameKind, uint64_t>> out;
    std::lock_guard lock(link.mutex);
    auto add = [&](const LinkFrame& frame) {
        auto view = view_whole_frame(frame);
        if (!view) return;
        uint64_t slot = view->kind == FrameKind::slot_stream ? get_u64(view->payload.data() + 8) : 0;
        out.emplace_back(view->kind, slot);
    };
    for (const QueuedFrame& q : link.queue)
        if (auto f = queued_frame_bytes(link.node.engine->payloads, q)) add(*f);
    for (const ParkedFrame& p : link.parked) add(p.frame);
    return out;
}

TEST_F(PumpRuntime, LearnerStreamSendsPayloadsAheadAndCursorNamesTheLastSlotStreamed) {
    auto link = std::make_shared<PeerLink>(*node, "127.0.0.1", 9, 1, NodeRole::ReadReplica, LinkKnobs{});
    link->connected = true;
    node->links.push_back(link);
    write_rows(2);
    std::lock_guard lock(node->mutex);
    const uint64_t applied = node->engine->applied.applied_slot;
    node_pump(*node);
    EXPECT_EQ(link->learner_cursor, applied);
    auto frames = link_frames(*link);
    size_t payloads = 0;
    std::vector<uint64_t> slots;
    for (auto& [kind, slot] : frames) {
        if (kind == FrameKind::payload_data) payloads++;
        if (kind == FrameKind::slot_stream) slots.push_back(slot);
    }
    EXPECT_GE(payloads, 3u);  // the table, two rows and the engine's own schema
    ASSERT_FALSE(slots.empty());
    EXPECT_EQ(slots.back(), applied);
    // Each written slot waits parked for the learner's acknowledgement of
    // its payload, queued ahead of it.
    std::lock_guard link_lock(link->mutex);
    EXPECT_EQ(link->parked.size(), payloads);
}

// A payload already on its way to the learner (sent early with its write)
// is not loaded and queued a second time by the stream.
TEST_F(PumpRuntime, LearnerStreamTakesAPayloadSentEarlyAsOnItsWay) {
    auto link = std::make_shared<PeerLink>(*node, "127.0.0.1", 9, 1, NodeRole::ReadReplica, LinkKnobs{});
    link->connected = true;
    node->links.push_back(link);
    write_rows(2);
    std::lock_guard lock(node->mutex);
    Engine& e = *node->engine;
    size_t writes = 0;
    for (const WindowSlot& w : e.core->window) {
        if (w.slot == 0 || !w.decided || !w.decided_value.is_command(CommandKind::write)) continue;
        const Digest hash = w.decided_value.command.write.payload_digest;
        auto bytes = e.payloads.load(hash);
        ASSERT_TRUE(bytes);
        auto frame = encode_frame(FrameKind::payload_data, {hash, *bytes});
        ASSERT_TRUE(frame);
        ASSERT_TRUE(link_send_payload(*link, hash, std::move(*frame)));
        writes++;
    }
    ASSERT_GE(writes, 3u);
    const uint64_t applied = e.applied.applied_slot;
    node_pump(*node);
    EXPECT_EQ(link->learner_cursor, applied);
    size_t payloads = 0;
    for (auto& [kind, slot] : link_frames(*link))
        if (kind == FrameKind::payload_data) payloads++;
    EXPECT_EQ(payloads, writes);
}

// A learner whose next slot the window no longer holds skips to the lowest
// decided slot the window does hold; its stream never stops for good.
TEST_F(PumpRuntime, LearnerStreamSkipsSlotsTheWindowNoLongerHolds) {
    auto link = std::make_shared<PeerLink>(*node, "127.0.0.1", 9, 1, NodeRole::Standby, LinkKnobs{});
    link->connected = true;
    node->links.push_back(link);
    write_rows(3);
    std::lock_guard lock(node->mutex);
    PaxosCore& core = *node->engine->core;
    const uint64_t applied = node->engine->applied.applied_slot;
    ASSERT_GE(applied, 3u);
    const uint64_t kept_from = applied - 1;
    for (WindowSlot& w : core.window)
        if (w.slot != 0 && w.slot < kept_from) w = WindowSlot{};
    node_pump(*node);
    EXPECT_EQ(link->learner_cursor, applied);
    std::vector<uint64_t> slots;
    for (auto& [kind, slot] : link_frames(*link))
        if (kind == FrameKind::slot_stream) slots.push_back(slot);
    EXPECT_EQ(slots, (std::vector<uint64_t>{kept_from, applied}));
}

TEST_F(PumpRuntime, VoterLinksGetNoSlotStream) {
    auto link = std::make_shared<PeerLink>(*node, "127.0.0.1", 2, 1, NodeRole::DataVoter, LinkKnobs{});
    link->connected = true;
    node->links.push_back(link);
    write_rows(1);
    std::lock_guard lock(node->mutex);
    node_pump(*node);
    for (auto& [kind, slot] : link_frames(*link)) EXPECT_NE(kind, FrameKind::slot_stream);
    EXPECT_EQ(link->learner_cursor, 0u);
}

TEST_F(PumpRuntime, CommitNoticesGoOutOncePerTwentiethTick) {
    auto link = std::make_shared<PeerLink>(*node, "127.0.0.1", 9, 1, NodeRole::ReadReplica, LinkKnobs{});
    link->connected = true;
    node->links.push_back(link);
    std::lock_guard lock(node->mutex);
    auto notices = [&] {
        size_t n = 0;
        for (auto& [kind, slot] : link_frames(*link)) n += kind == FrameKind::commit_notice;
        return n;
    };
    node->tick = 19;
    node_pump(*node);
    EXPECT_EQ(notices(), 0u);
    node->tick = 20;
    node_pump(*node);
    node_pump(*node);
    EXPECT_EQ(notices(), 1u);
}

TEST_F(PumpRuntime, ProbeTargetsGoRoundTheOtherVoters) {
    std::lock_guard lock(node->mutex);
    PaxosCore& core = *node->engine->core;
    EXPECT_FALSE(next_probe_voter(*node).has_value());  // alone: nobody to ask
    const VoterSet saved = core.voters;
    core.voters.ids = {2, 1, 3};
    core.voters.count = 3;
    std::vector<uint32_t> picked;
    for (int i = 0; i < 4; i++) picked.push_back(*next_probe_voter(*node));
    core.voters = saved;
    EXPECT_EQ(picked, (std::vector<uint32_t>{2, 3, 2, 3}));
}

// Each tick hands the core the large frames that moved since the last one:
// bytes on their way from the leader a follower follows, and to a voter
// from a leader; a count that did not move hands nothing.
TEST_F(PumpRuntime, FramesOnTheirWayReachTheCoreOncePerMove) {
    std::lock_guard lock(node->mutex);
    PaxosCore& core = *node->engine->core;
    const VoterSet saved_voters = core.voters;
    const PaxosRole saved_role = core.role;
    core.voters.ids = {1, 2, 3};
    core.voters.count = 3;
    core.role = PaxosRole::follower;
    core.leader = 2;
    core.leader_known = core.leader_proven = true;
    core.election_ticks = 9;
    node->frame_arriving_from = 2;
    node->frame_arriving_pieces += 3;
    note_frame_progress(*node);
    EXPECT_EQ(core.election_ticks, 0u);
    core.election_ticks = 9;
    note_frame_progress(*node);
    EXPECT_EQ(core.election_ticks, 9u);

    core.role = PaxosRole::leader;
    core.silent_ticks = {0, 9, 9};
    auto link = std::make_shared<PeerLink>(*node, "127.0.0.1", 2, 1, NodeRole::DataVoter, LinkKnobs{});
    node->links.push_back(link);
    link->frame_pieces_sent += 2;
    note_frame_progress(*node);
    EXPECT_EQ(core.silent_ticks[1], 0u);
    EXPECT_EQ(core.silent_ticks[2], 9u);
    core.silent_ticks[1] = 9;
    note_frame_progress(*node);
    EXPECT_EQ(core.silent_ticks[1], 9u);

    core.role = saved_role;
    core.voters = saved_voters;
    core.leader_known = core.leader_proven = false;
    core.silent_ticks = {};
}

// The pump passes the write gate on as soon as it sees a write committed,
// so the next writer wakes then rather than after the committed one woke; a
// write that lost its slot keeps the gate for its writer to settle.
TEST_F(PumpRuntime, ACommitPassesTheWriteGateOn) {
    write_rows(1);
    std::lock_guard lock(node->mutex);
    const Engine& e = *node->engine;
    ClientWaits& waits = node->client_waits;
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "slot lost" : "committed");
        waits.gate.held = true;
        GateWaiter next;
        waits.gate.head = waits.gate.tail = &next;
        CommitWaiter waiter;
        waiter.slot = e.applied.last_write_slot;
        waiter.batch_id = e.applied.last_write_batch_id;
        if (lost) waiter.batch_id[0] ^= 1;
        waits.commit_waiter = &waiter;
        complete_client_waiters(*node);
        EXPECT_EQ(waiter.state, lost ? CommitState::ambiguous : CommitState::committed);
        EXPECT_EQ(waiter.gate_handed_on, !lost);
        EXPECT_EQ(next.granted, !lost);
        EXPECT_TRUE(waits.gate.held);  // the next writer's, or still this one's
        waits.gate = {};
    }
}

// A due checkpoint asks for the turn after the holder's: the commit keeps
// the gate for it rather than hand it to the writer queued first, which
// gets it when the checkpoint ends or turns out not to be due; one that
// gives its request up before the commit leaves the order as it was.
TEST_F(PumpRuntime, ACommitHandsTheGateToTheDueCheckpointAheadOfTheQueue) {
    write_rows(1);
    std::lock_guard lock(node->mutex);
    const Engine& e = *node->engine;
    ClientWaits& waits = node->client_waits;
    struct Case {
        const char* name;
        bool leaves_before_commit;
        void (*after_turn)(NodeRuntime&);
    };
    const Case cases[] = {
        {"checkpoint ends", false, release_write_gate},
        {"no longer due", false, leave_checkpoint_turn},
        {"left before the commit", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        waits.gate.held = true;
        GateWaiter next;
        waits.gate.head = waits.gate.tail = &next;
        EXPECT_FALSE(take_checkpoint_turn(*node));  // the holder's still
        if (c.leaves_before_commit) leave_checkpoint_turn(*node);
        CommitWaiter waiter;
        waiter.slot = e.applied.last_write_slot;
        waiter.batch_id = e.applied.last_write_batch_id;
        waits.commit_waiter = &waiter;
        complete_client_waiters(*node);
        EXPECT_TRUE(waiter.gate_handed_on);
        EXPECT_TRUE(waits.gate.held);
        EXPECT_EQ(next.granted, c.leaves_before_commit);
        if (!c.leaves_before_commit) {
            EXPECT_TRUE(take_checkpoint_turn(*node));
            c.after_turn(*node);
            EXPECT_TRUE(next.granted);
        }
        EXPECT_TRUE(waits.gate.held);  // the writer's now
        EXPECT_EQ(waits.gate.head, nullptr);
        release_write_gate(*node);
        EXPECT_FALSE(waits.gate.held);
        EXPECT_TRUE(take_checkpoint_turn(*node));  // a free gate is taken at once
        release_write_gate(*node);
        EXPECT_FALSE(waits.gate.held);
    }
}

// A leader that won its election behind the others keeps asking until the
// last slot it inherited is applied; a follower asks its leader while it is
// behind what the leader announced.
TEST_F(PumpRuntime, StallProbeRunsUntilTheLastInheritedSlotIsApplied) {
    std::lock_guard lock(node->mutex);
    PaxosCore& core = *node->engine->core;
    const VoterSet saved = core.voters;
    core.voters.ids = {1, 2, 3};
    core.voters.count = 3;
    const uint64_t applied = node->engine->applied.applied_slot;
    core.catch_up_mark = applied + 2;  // one inherited slot left: the last one
    auto probe = stall_probe_target(*node);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->peer, 2u);
    EXPECT_EQ(probe->through_slot, applied + 1);
    core.catch_up_mark = applied + 1;
    EXPECT_FALSE(stall_probe_target(*node).has_value());

    core.role = PaxosRole::follower;
    core.leader = 3;
    core.leader_known = true;
    node->leader_commit = core.decided_slot + 5;
    probe = stall_probe_target(*node);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->peer, 3u);
    EXPECT_EQ(probe->through_slot, core.decided_slot + 5);
    node->leader_commit = core.decided_slot;
    EXPECT_FALSE(stall_probe_target(*node).has_value());
    core.role = PaxosRole::leader;
    core.leader = 1;
    core.voters = saved;
}

// What node 1's core holds on one tick: its role and the leader it knows.
struct CoreSeen {
    PaxosRole role = PaxosRole::follower;
    std::optional<uint32_t> known;
    uint32_t election_ticks = 0;
};
const CoreSeen kNone{};
const CoreSeen kLeading{PaxosRole::leader, 1u};
// A candidate knows itself as leader from its own prepare.
const CoreSeen kCampaigning{PaxosRole::candidate, 1u};
CoreSeen follower_of(uint32_t leader) { return {PaxosRole::follower, leader}; }

// The log lines of node 1 over a sequence of ticks.
std::string leader_log(const std::vector<CoreSeen>& ticks) {
    ChildOutcome out = run_child([&] {
        NodeConfig config;
        auto node = make_test_runtime(config);
        std::lock_guard lock(node->mutex);
        PaxosCore& core = *node->engine->core;
        for (const CoreSeen& seen : ticks) {
            core.role = seen.role;
            core.leader_known = seen.known.has_value();
            core.leader = seen.known.value_or(0);
            core.election_ticks = seen.election_ticks;
            observe_leader(*node);
        }
    });
    return out.err;
}

// A new member that took the log from far behind, its image not yet
// fetched, campaigns only once it has applied what its leader last said
// was decided: a campaign from far behind only deposes the leader. Back
// from a restart it knows no leader's commit yet, and waits for one. Its
// JOIN goes only with the join's end, so that a restart before then finds
// it a joiner again, and one after an ordinary voter.
TEST(JoinCompletion, AJoinerBehindItsLeaderDoesNotCampaignYet) {
    struct Case {
        const char* name;
        uint64_t applied;
        uint64_t leader_commit;
        bool leads;
        bool joining_after;
    };
    const Case cases[] = {
        {"far behind its leader", 64, 24'000, false, true},
        {"caught up with its leader", 24'000, 24'000, false, false},
        {"restarted, no commit heard yet", 13, 0, false, true},
        {"restarted and leading alone", 13, 0, true, false},
        {"nothing applied", 0, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeConfig config;
        auto node = make_test_runtime(config);
        const std::filesystem::path join_file = std::filesystem::path(config.settings.data_dir) / "JOIN";
        std::ofstream(join_file) << "format=1\n";
        std::lock_guard lock(node->mutex);
        Engine& engine = *node->engine;
        ASSERT_TRUE(engine.capabilities.campaigns);
        engine.joining = true;
        engine.join.reset();
        paxos_set_campaign(*engine.core, false);
        engine.applied.applied_slot = c.applied;
        node->leader_commit = c.leader_commit;
        engine.core->role = c.leads ? PaxosRole::leader : PaxosRole::follower;
        complete_join(*node);
        EXPECT_EQ(engine.joining, c.joining_after);
        EXPECT_EQ(engine.core->campaign_enabled, !c.joining_after);
        EXPECT_EQ(std::filesystem::exists(join_file), c.joining_after);
    }
}

// A joiner may be needed for any quorum once its leader is gone (beside a
// witness, say, which never campaigns): after long without a word from any
// leader it campaigns, and stops again once it hears one. Its own candidacy
// keeps the flag; a member still waiting for its configuration never
// campaigns.
TEST(JoinCompletion, AJoinerThatHearsNoLeaderForLongCampaigns) {
    struct Case {
        const char* name;
        uint32_t silent_ticks;
        PaxosRole role;
        bool waits_for_configuration;
        bool campaigns_after;
        // Its state: none of its own, or one short of the stop sign that
        // began its configuration, gives it nothing to campaign from.
        uint64_t durable_state_slot = 13;
        bool applied_its_start = true;
    };
    const Case cases[] = {
        {"leader heard lately", kElectionTimeoutTicks, PaxosRole::follower, false, false},
        {"a tick short of its patience", kJoinerPatienceTicks - 1, PaxosRole::follower, false, false},
        {"no leader heard for its patience", kJoinerPatienceTicks, PaxosRole::follower, false, true},
        {"its own candidacy under way", 1, PaxosRole::candidate, false, true},
        {"still waiting for its configuration", kJoinerPatienceTicks, PaxosRole::follower, true, false, 0},
        {"no state of its own", kJoinerPatienceTicks, PaxosRole::follower, false, false, 0},
        {"its state short of its configuration's start", kJoinerPatienceTicks, PaxosRole::follower, false, false, 13,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeConfig config;
        auto node = make_test_runtime(config);
        std::lock_guard lock(node->mutex);
        Engine& engine = *node->engine;
        engine.joining = true;
        engine.join.reset();
        if (c.waits_for_configuration) engine.join = JoinDescriptor{engine.database_id, engine.configuration_id + 1, {}};
        engine.applied.applied_slot = 13;
        engine.applied.durable_state_slot = c.durable_state_slot;
        engine.applied.history_configuration_id = engine.configuration_id - (c.applied_its_start ? 0 : 1);
        paxos_set_campaign(*engine.core, c.role == PaxosRole::candidate);
        engine.core->role = c.role;
        engine.core->election_ticks = c.silent_ticks;
        node->join_quiet_ticks = c.silent_ticks;
        node->join_decided_seen = engine.core->decided_slot;
        complete_join(*node);
        EXPECT_TRUE(engine.joining);
        EXPECT_EQ(engine.core->campaign_enabled, c.campaigns_after);
    }
}

// A joiner far behind learns slot after slot from its leader while that
// leader's heartbeats wait behind the catch-up on their link: it is in
// touch, and campaigns only once the decided slots stop coming too.
TEST(JoinCompletion, AJoinerStillLearningDecidedSlotsWaitsForThemToStop) {
    NodeConfig config;
    auto node = make_test_runtime(config);
    std::lock_guard lock(node->mutex);
    Engine& engine = *node->engine;
    engine.joining = true;
    engine.join.reset();
    engine.applied.applied_slot = 13;
    engine.applied.durable_state_slot = 13;
    engine.applied.history_configuration_id = engine.configuration_id;
    paxos_set_campaign(*engine.core, false);
    engine.core->role = PaxosRole::follower;
    engine.core->election_ticks = kJoinerPatienceTicks;
    for (uint32_t tick = 0; tick < 3 * kJoinerPatienceTicks; tick++) {
        engine.core->decided_slot++;
        complete_join(*node);
        ASSERT_FALSE(engine.core->campaign_enabled) << "tick " << tick;
    }
    for (uint32_t tick = 1; tick < kJoinerPatienceTicks; tick++) {
        complete_join(*node);
        ASSERT_FALSE(engine.core->campaign_enabled) << "quiet tick " << tick;
    }
    complete_join(*node);
    EXPECT_TRUE(engine.core->campaign_enabled);
    EXPECT_TRUE(engine.joining);
}

TEST(LeaderChangeLog, ThirdStableTickLogsAndFlickersAreIgnored) {
    // At start nothing was logged, so a missing leader is not news.
    EXPECT_EQ(leader_log({kNone, kNone, kNone, kNone}).find("leader"), std::string::npos);
    // A leader that shows up for two ticks and vanishes is never logged.
    std::string flicker = leader_log({kNone, follower_of(2), follower_of(2), kNone, kNone, kNone});
    EXPECT_EQ(flicker.find("leader is node"), std::string::npos) << flicker;
    std::string stable = leader_log({follower_of(2), follower_of(2), follower_of(2), follower_of(2), kLeading,
                                     kLeading, kLeading, kNone, kNone, kNone});
    EXPECT_NE(stable.find("node 1: leader is node 2; follower is ready"), std::string::npos) << stable;
    EXPECT_NE(stable.find("node 1: became leader; writes are ready"), std::string::npos) << stable;
    EXPECT_NE(stable.find("node 1: leader lost; waiting for voter quorum"), std::string::npos) << stable;
    EXPECT_EQ(stable.find("leader is node 2", stable.find("leader is node 2") + 1), std::string::npos) << stable;
}

TEST(LeaderChangeLog, AFollowerSetUpAfreshLosesItsLeaderOnlyAtTheElectionTimeout) {
    // A core set up again (a state install) knows no leader until the next
    // heartbeat: that is no loss while the election timer runs.
    const CoreSeen unknown_1{PaxosRole::follower, std::nullopt, 1};
    const CoreSeen unknown_5{PaxosRole::follower, std::nullopt, 5};
    const CoreSeen unknown_9{PaxosRole::follower, std::nullopt, kElectionTimeoutTicks - 1};
    std::string reset = leader_log({follower_of(2), follower_of(2), follower_of(2), unknown_1, unknown_5, unknown_9,
                                    follower_of(2), follower_of(2), follower_of(2)});
    EXPECT_NE(reset.find("node 1: leader is node 2; follower is ready"), std::string::npos) << reset;
    EXPECT_EQ(reset.find("leader lost"), std::string::npos) << reset;
    EXPECT_EQ(reset.find("leader is node 2", reset.find("leader is node 2") + 1), std::string::npos) << reset;
    // At the timeout it is lost.
    const CoreSeen timed_out{PaxosRole::follower, std::nullopt, kElectionTimeoutTicks};
    std::string lost = leader_log({follower_of(2), follower_of(2), follower_of(2), unknown_5, timed_out, timed_out,
                                   timed_out});
    EXPECT_NE(lost.find("node 1: leader lost; waiting for voter quorum"), std::string::npos) << lost;
}

TEST(LeaderChangeLog, OnlyWonLeadershipIsLoggedAsThisNodeLeading) {
    // A candidate that campaigns for many ticks without a promise quorum
    // (cut off with a minority) has no leader; it never claims to lead.
    std::string campaign = leader_log({follower_of(2), follower_of(2), follower_of(2), kCampaigning, kCampaigning,
                                       kCampaigning, kCampaigning, kCampaigning});
    EXPECT_EQ(campaign.find("became leader"), std::string::npos) << campaign;
    EXPECT_NE(campaign.find("node 1: leader lost; waiting for voter quorum"), std::string::npos) << campaign;
    // Won: logged once, even while the core names another member it learnt
    // from.
    const CoreSeen learnt_from_3{PaxosRole::leader, 3u};
    std::string won = leader_log({kCampaigning, kCampaigning, kCampaigning, kLeading, kLeading, kLeading,
                                  learnt_from_3, learnt_from_3, learnt_from_3, kLeading});
    EXPECT_NE(won.find("node 1: became leader; writes are ready"), std::string::npos) << won;
    EXPECT_EQ(won.find("became leader", won.find("became leader") + 1), std::string::npos) << won;
    EXPECT_EQ(won.find("leader is node"), std::string::npos) << won;
}

}  // namespace
}  // namespace qv::test
