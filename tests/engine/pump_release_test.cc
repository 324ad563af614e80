// What the outbox holds at the moment the pump syncs the journal: only the
// accepts to other members may leave before it, with or without a flush
// callback to send them.
#include "engine/engine_pump.h"
#include "tests/engine/counting_fs.h"
#include "tests/engine/engine_test_support.h"

namespace qv::test {
namespace {

struct ReleaseCase {
    const char* name;
    JournalRecordKind record;
    bool flush;
    size_t syncs;
    std::vector<MessageKind> at_sync;  // outbox when the journal was synced
};

TEST(PumpRelease, NothingButAcceptsToOthersLeavesBeforeTheSync) {
    const std::vector<MessageKind> accept_first = {MessageKind::accept, MessageKind::heartbeat, MessageKind::accepted,
                                            MessageKind::commit};
    const ReleaseCase cases[] = {
        {"accept record, flushed", JournalRecordKind::accept, true, 1, {MessageKind::accept}},
        {"accept record, no callback", JournalRecordKind::accept, false, 1, {MessageKind::accept}},
        {"promise record", JournalRecordKind::promise, true, 1, {MessageKind::accept}},
        {"commit record alone", JournalRecordKind::commit, true, 0, {}},
    };
    for (const ReleaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CountingFs counting;
        EnginePtr e = open_engine(counting, standalone_options(dir / "data"));
        ASSERT_TRUE(e);
        int journal_fd = e->journal->active.file.fd;
        std::vector<std::vector<MessageKind>> at_sync;
        counting.on_sync = [&](const CountingFs::SyncEvent& s) {
            if (s.fd != journal_fd) return;
            std::vector<MessageKind> kinds;
            for (const PaxosMessage& m : e->outbox) kinds.push_back(m.kind);
            at_sync.push_back(kinds);
        };
        size_t flushes = 0;
        if (c.flush) e->flush = [&] { return flushes++, ok(); };

        PaxosOutput& out = *e->output;
        out.reset();
        PersistRecord r;
        r.kind = c.record;
        r.ballot = e->core->ballot;
        r.slot = e->core->decided_slot;
        r.value = make_noop_value();
        out.append_record(r);
        // The accept is not the first message: its early release must pick
        // it out of the step's messages.
        for (MessageKind kind : {MessageKind::heartbeat, MessageKind::accept, MessageKind::accepted,
                                 MessageKind::commit}) {
            PaxosMessage m;
            m.kind = kind;
            m.from = 1;
            m.to = 2;
            out.append_message(m);
        }
        ASSERT_TRUE(engine_pump(*e));
        ASSERT_EQ(at_sync.size(), c.syncs);
        if (c.syncs != 0) {
            EXPECT_EQ(at_sync[0], c.at_sync);
        }
        EXPECT_EQ(flushes, c.flush && c.syncs != 0 ? 1u : 0u);
        std::vector<MessageKind> sent;
        for (const PaxosMessage& m : e->outbox) sent.push_back(m.kind);
        if (c.syncs != 0) {
            EXPECT_EQ(sent, accept_first);
        } else {
            EXPECT_EQ(sent, (std::vector<MessageKind>{MessageKind::heartbeat, MessageKind::accept,
                                                      MessageKind::accepted, MessageKind::commit}));
        }
        e->outbox.clear();
    }
}

}  // namespace
}  // namespace qv::test
