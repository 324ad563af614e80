#include "engine/journal/image_rebuild.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "engine/consensus/paxos_core.h"
#include "engine/journal/journal_iterator.h"
#include "engine/store/applied_barrier.h"
#include "engine/store/data_dir.h"
#include "engine/store/hash_chain.h"

namespace qv {

namespace {

Status unlink_if_present(platform::Fs& fs, platform::Dir dir, std::string_view name) {
    Status st = fs.unlink(dir, name);
    if (!st && st.error() != Error::FileNotFound) return st;
    return ok();
}

struct Held {
    uint64_t slot = 0;
    PaxosValue value;
};

struct Rebuild {
    PayloadStore& payloads;
    AppliedState& state;
    platform::File db;
    uint64_t history_configuration_id = 0;
    uint64_t last_slot = kReplayWholeJournal;

    Status apply_write(uint64_t slot, const WriteEntry& e) {
        bool database_match = e.database_id == state.database_id;
        bool self_check = chain_step(e.base_chain, e) == e.result_chain;
        if (!database_match || e.base_chain != state.chain_head || e.base_slot != state.last_write_slot ||
            !self_check) {
            log_chain_mismatch({slot, &e, state.chain_head, state.last_write_slot, database_match, self_check});
            return fail(Error::ChainMismatch);
        }
        QV_ASSIGN_OR_RETURN(CheckedPayload checked, payloads.check_payload({state.database_id, state.page_size, e}));
        QV_TRY(checked.write_pages(db));
        state.chain_head = e.result_chain;
        state.last_write_slot = slot;
        state.last_write_batch_id = e.batch_id;
        return ok();
    }

    Status apply(uint64_t slot, const PaxosValue& value) {
        if (value.is_command(CommandKind::write)) QV_TRY(apply_write(slot, value.command.write));
        state.history_digest =
            history_step(state.history_digest, state.database_id, history_configuration_id, slot, value);
        state.history_ring[slot % kHistoryRingSize] = {slot, state.history_digest};
        state.applied_slot = slot;
        // A stop sign ends the configuration: the slots after it belong to
        // the next one, also when this member already serves that one.
        if (value.is_stop()) {
            if (value.stop.next_configuration_id > state.configuration_id) state.sealed = true;
            history_configuration_id = std::max(history_configuration_id, value.stop.next_configuration_id);
        }
        return ok();
    }
};

// Adopts the newest barrier when the image still holds it, or starts from
// genesis; returns the configuration id of the next history step.
Result<uint64_t> choose_start(const JournalSnapshot& journal, platform::Dir data_dir, AppliedState& state) {
    platform::Fs& fs = *journal.fs;
    auto barrier = applied_barrier_load(fs, journal.dir, state.database_id);
    // The counter follows the newest barrier on disk even when it is not
    // adopted: a lower generation written next would lose every later load.
    state.barrier_generation = barrier ? barrier->generation : 0;
    bool adopt = false;
    if (barrier && barrier->applied_slot != 0) {
        auto info = fs.stat_at(data_dir, data_dir_name::kCurrentDb);
        if (!info && info.error() != Error::FileNotFound) return fail(info.error());
        adopt = info && info->size >= barrier->page_count * uint64_t(barrier->page_size);
    }
    if (adopt) {
        state.history_digest = barrier->history_digest;
        state.anchor_history_digest = barrier->history_digest;
        state.chain_head = barrier->chain_head;
        state.last_write_slot = barrier->last_write_slot;
        state.barrier_last_write_slot = barrier->last_write_slot;
        state.last_write_batch_id = barrier->last_write_batch_id;
        state.durable_state_slot = barrier->applied_slot;
        state.page_size = barrier->page_size;
        state.applied_slot = barrier->applied_slot;
        if (state.applied_slot + 1 < journal.first_retained_slot()) return fail(Error::StateUnavailable);
        return barrier->configuration_id;
    }
    if (journal.first_retained_slot() != 1) return fail(Error::StateUnavailable);
    QV_TRY(unlink_if_present(fs, data_dir, data_dir_name::kCurrentDb));
    state.history_digest = history_genesis(state.database_id);
    state.chain_head = chain_genesis(state.database_id);
    state.last_write_slot = 0;
    state.last_write_batch_id = {};
    state.applied_slot = 0;
    state.durable_state_slot = 0;
    return uint64_t(1);
}

// One pass over the journal from the first commit not yet applied: applies
// every commit that continues the applied slot, holding those up to a window
// ahead until their turn. Sets `beyond` when it passed over a commit further
// ahead than that, which only a later pass can reach.
Status replay_pass(const JournalSnapshot& journal, Rebuild& r, std::vector<Held>& held, bool& beyond) {
    AppliedState& state = r.state;
    std::fill(held.begin(), held.end(), Held{});
    beyond = false;
    JournalIterator it(journal, state.applied_slot + 1);
    for (;;) {
        QV_ASSIGN_OR_RETURN(std::optional<PersistRecord> rec, it.next());
        if (!rec) return ok();
        if (rec->kind != JournalRecordKind::commit || rec->slot <= state.applied_slot || rec->slot > r.last_slot)
            continue;
        if (rec->slot == state.applied_slot + 1) {
            QV_TRY(r.apply(rec->slot, rec->value));
            for (;;) {
                Held& h = held[(state.applied_slot + 1) % kWindowSlots];
                if (h.slot != state.applied_slot + 1) break;
                h.slot = 0;
                QV_TRY(r.apply(state.applied_slot + 1, h.value));
            }
        } else if (rec->slot - state.applied_slot <= kWindowSlots) {
            held[rec->slot % kWindowSlots] = {rec->slot, rec->value};
        } else {
            beyond = true;
        }
    }
}

// Commits reach the journal in the order they were learned, not in slot
// order: a leader's catch-up may send a run far ahead before the gap below
// it. Passes repeat while one moved the applied slot and left commits
// behind that lay too far ahead to hold, so every commit up to the last
// slot that continues the applied slot is replayed, whatever the journal's
// order, in bounded memory.
Status replay_commits(const JournalSnapshot& journal, Rebuild& r) {
    std::vector<Held> held(kWindowSlots);
    for (;;) {
        const uint64_t before = r.state.applied_slot;
        bool beyond = false;
        QV_TRY(replay_pass(journal, r, held, beyond));
        if (!beyond || r.state.applied_slot == before) return ok();
    }
}

}  // namespace

Status rebuild_image_from_journal(const JournalSnapshot& journal, PayloadStore& payloads, platform::Dir data_dir,
                                  AppliedState& state, uint64_t last_slot) {
    platform::Fs& fs = *journal.fs;
    QV_TRY(unlink_if_present(fs, data_dir, data_dir_name::kCurrentDbWal));
    QV_TRY(unlink_if_present(fs, data_dir, data_dir_name::kCurrentDbShm));
    QV_ASSIGN_OR_RETURN(uint64_t configuration_id, choose_start(journal, data_dir, state));

    platform::OpenFlags flags;
    flags.write = true;
    flags.create = true;
    flags.nofollow = true;
    QV_ASSIGN_OR_RETURN(platform::File db, fs.open_at(data_dir, data_dir_name::kCurrentDb, flags));
    Rebuild r{payloads, state, db, configuration_id, last_slot};
    Status result = replay_commits(journal, r);
    state.history_configuration_id = r.history_configuration_id;
    if (result) result = fs.sync(db);
    fs.close(db);
    // The image may be a new file in place of an unlinked one (and the WAL
    // gone): only the directory sync makes that survive a power cut, and the
    // next barrier rests on it.
    if (result) result = fs.sync_dir(data_dir);
    return result;
}

Status rebuild_image_from_journal(JournalWriter& journal, PayloadStore& payloads, platform::Dir data_dir,
                                  AppliedState& state, uint64_t last_slot) {
    QV_ASSIGN_OR_RETURN(JournalSnapshot snapshot, snapshot_journal(journal));
    return rebuild_image_from_journal(snapshot, payloads, data_dir, state, last_slot);
}

Status reset_local_image(JournalWriter& journal, PayloadStore& payloads, platform::Dir data_dir,
                         AppliedState& state) {
    if (journal.first_retained_slot() != 1) return fail(Error::StateUnavailable);
    platform::Fs& fs = journal.fs();
    QV_TRY(unlink_if_present(fs, data_dir, data_dir_name::kCurrentDb));
    QV_TRY(unlink_if_present(fs, journal.consensus_dir(), data_dir_name::kApplied0));
    QV_TRY(unlink_if_present(fs, journal.consensus_dir(), data_dir_name::kApplied1));
    // A barrier that came back after a crash would describe an image that no
    // longer exists.
    QV_TRY(fs.sync_dir(journal.consensus_dir()));
    state.durable_state_slot = 0;
    state.barrier_last_write_slot = 0;
    return rebuild_image_from_journal(journal, payloads, data_dir, state, kReplayWholeJournal);
}

}  // namespace qv
