// The Engine: one opened data directory and everything it holds in memory.
// One caller drives an engine at a time (a local handle's caller, or a node
// under its node mutex), so nothing here takes a lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/consensus/paxos_core.h"
#include "engine/consensus/paxos_message.h"
#include "engine/consensus/paxos_output.h"
#include "engine/journal/image_rebuild.h"
#include "engine/journal/journal_iterator.h"
#include "engine/journal/journal_writer.h"
#include "engine/journal/trim_format.h"
#include "engine/sql/sql_state.h"
#include "engine/sql/wal_capture.h"
#include "engine/store/data_dir.h"
#include "engine/store/join_file_format.h"
#include "engine/store/node_role.h"
#include "engine/store/payload_store.h"
#include "engine/store/registry.h"
#include "platform/fs.h"
#include "util/result.h"

namespace qv {

struct EngineOptions {
    DatabaseId database_id{};
    bool has_database_id = false;
    std::string directory;
    // The voters when no decided registry exists; empty: the node alone,
    // for a voting role.
    std::vector<uint32_t> voter_ids;
    // The members of a first registry; may be empty.
    std::vector<RegistryMember> members;
    uint64_t accept_delay_ms = 0;  // a test setting
    uint64_t mmap_size = 0;
    uint64_t retention_window = 0;  // journal slots kept below the applied slot
    uint64_t storage_ceiling = 0;   // bytes; 0: none
    uint32_t node_id = 0;
    uint32_t ballot_priority = 0;
    NodeRole role = NodeRole::DataVoter;
};

// What a standalone local connection opens with.
inline constexpr uint64_t kStandaloneStorageCeiling = uint64_t(64) << 30;

inline constexpr size_t kAppliedWriteRingSize = 64;
inline constexpr size_t kLoopbackCapacity = kOutputMessageCapacity;
inline constexpr uint32_t kEnginePageSize = 4096;

struct AppliedWrite {
    BatchId batch_id{};
    uint64_t slot = 0;
};

// An open savepoint of the live transaction and the changes the transaction
// kept when it was set: a rollback to it brings the count back there.
struct LiveSavepoint {
    uint32_t index = 0;
    int64_t kept_changes = 0;
};

// The one local write proposed and not yet applied.
struct LocalWriteInFlight {
    BatchId batch_id{};
    uint64_t slot = 0;
    bool active = false;
};

struct WriteOutcome {
    uint64_t changes = 0;
    uint64_t slot = 0;
    bool replayed = false;
};

// Sends the outbox at once; a node installs it so that accepts leave before
// the leader's own journal sync.
using FlushCallback = std::function<Status()>;

// How a node runs a client write's statements and payload store without its
// node mutex: `release` lets the mutex go once the write is admitted,
// `payload_built` may ship the payload to the peers before its own sync, and
// `retake` takes the mutex back before the proposal. `await_caught_up`,
// with the mutex held, waits (letting it go meanwhile) until every slot
// below the leader's next one is applied, and returns false once the write
// can wait no longer. Unset: the caller holds whatever it holds throughout,
// and a write that finds slots undecided below it is abandoned at once.
struct WriteLockHooks {
    std::function<void()> release;
    std::function<void()> retake;
    std::function<void(const Digest&, std::span<const uint8_t>)> payload_built;
    std::function<bool()> await_caught_up;
};

struct Engine {
    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    platform::Fs* fs = nullptr;
    DataDir data_dir;

    // Identity.
    DatabaseId database_id{};
    uint64_t configuration_id = 0;
    uint32_t node_id = 0;
    NodeRole role = NodeRole::DataVoter;
    RoleCapabilities capabilities;
    std::optional<JoinDescriptor> join;
    bool joining = false;
    // Reopened without the commit of the stop sign that began its
    // configuration (see forget_ended_configuration): it takes no prepare or
    // accept until its journal holds that commit, so that every record it
    // journals in this configuration follows the commit that tells it apart
    // from the ended configuration's.
    bool votes_wait_for_start = false;

    std::unique_ptr<JournalWriter> journal;
    // Appended records that no sync has covered yet.
    bool journal_unsynced = false;
    std::optional<Registry> registry;
    PayloadStore payloads;
    uint64_t payload_gc_watermark = 0;
    // Set by a node that carries out reclamation on a thread of its own: its
    // pump plans each pass, and nothing else reclaims in place.
    bool reclaims_apart = false;
    // Set by a node that runs an image worker: its pump waits for the reads
    // to end and hands each rebuild to the worker (plan_rebuild and
    // finish_rebuild around a replay without the node mutex), and
    // rebuild_image, which would wait for them and replay in place, answers
    // WriteInFlight instead.
    bool rebuilds_apart = false;
    uint64_t retention_window = 0;
    uint64_t storage_ceiling = 0;

    // Consensus.
    std::unique_ptr<PaxosCore> core;
    std::unique_ptr<PaxosOutput> output;
    VoterSet voters;
    uint32_t ballot_priority = 0;
    bool standalone = false;
    std::vector<PaxosMessage> outbox;
    std::vector<PaxosMessage> loopback;
    FlushCallback flush;
    uint64_t accept_delay_ms = 0;

    // Applied position and heads (shared with the rebuild), the rings.
    AppliedState applied;
    std::array<AppliedWrite, kAppliedWriteRingSize> applied_writes{};
    TrimState trim;
    uint64_t trim_ignored = 0;  // saturating
    uint64_t anchor_time_ns = 0;

    // The SQL side and the write path.
    SqlState sql;
    LocalWriteInFlight in_flight;
    // A client write holds the write connection: from its BEGIN until it is
    // proposed (`in_flight`) or rolled back. Its commit reaches the WAL before
    // it is decided, so no read may take a snapshot meanwhile. Set and cleared
    // under the node mutex, but the write runs without it (`write_hooks`):
    // while it is set nothing else may touch the write connection, the WAL
    // capture state, rebuild or replace the image, or remove payload files;
    // such work waits, is skipped until the write ends, or returns
    // WriteInFlight. Applying decided slots stays allowed: with the write
    // connection open it only marks the image for a rebuild.
    bool write_executing = false;
    WriteLockHooks write_hooks;
    WriteOutcome last_write;
    // The WAL header's salts as the last capture found them: a change means
    // the WAL restarted behind the capture's back.
    WalSalt wal_salt;
    // How far the WAL holds only decided transactions: the frames of the
    // generation `wal_decided_salt` names, up to the last applied own write.
    WalSalt wal_decided_salt;
    uint32_t wal_frames_decided = 0;
    bool live_open = false;
    BatchId live_batch_id{};
    int64_t live_start_changes = 0;
    uint32_t live_schema_cookie = 0;  // the main schema's cookie at begin
    std::vector<LiveSavepoint> live_savepoints;  // oldest first
    std::string vec_version;
    char message[512] = {};

    // Sticky conditions.
    bool failed = false;
    bool needs_rebuild = false;
    // A state transfer copies current.db without the node mutex while this
    // is set, so nothing may rewrite that file: snapshot (with its
    // checkpoint), rebuild and install refuse with TransferPinInProgress,
    // and apply leaves a write it would put straight into the file to the
    // rebuild after the pin. Writes through SQLite go on into the WAL, which
    // nothing folds back meanwhile. Set and cleared under the node mutex.
    bool transfer_pin_active = false;
    // Which receiver's `.transfer-install.db` stands: raised whenever the
    // file changes hands (a staging begins, an install or a refused check
    // takes it). A receiver checks its staged image without the node mutex
    // and installs it only while this still names its staging. Under the
    // node mutex.
    uint64_t transfer_staging_generation = 0;
    // An image job runs without the node mutex while this is set: a
    // checkpoint folding the WAL and syncing current.db, a large write's
    // pages going into it, or a rebuild replaying the journal into it. Nothing may use the write connection, read the
    // file behind SQLite's back, rewrite or replace it meanwhile: the write
    // connection and new connections on current.db go to the job's thread
    // alone (SqlState), the pump applies nothing (decided entries wait in
    // `apply_backlog`), snapshot, rebuild and install refuse with
    // WriteInFlight, reads are held. Set and cleared under the node mutex,
    // by begin_image_job and end_image_job.
    bool image_busy = false;
    // Set by a node that runs an image worker: apply then hands the pages of
    // a large write to it (`pages_due`) instead of writing them in place.
    bool pages_to_worker = false;
    // The write whose pages the worker is to write; its slot is not applied.
    std::optional<DecidedEntry> pages_due;
    // The worker wrote the pages of this write slot: applying the slot again
    // skips them. Whatever rewrites the image forgets it.
    std::optional<AppliedWrite> pages_written;
    // Decided entries not applied yet, in slot order: an image job ran, a
    // read or a transfer pin kept their pages out, or a pump's step ended.
    std::vector<DecidedEntry> apply_backlog;
    // Set by a node whose ticker pumps every tick: a pump then applies at
    // most one step of entries (engine_pump.h), and what is left waits in
    // `apply_backlog` for the next pump. Without it a pump applies all it
    // can, as a standalone engine, which no ticker drives, must.
    bool apply_in_steps = false;
    // Set by a transfer pin that an apply undid once, from its next
    // preparation until it begins or gives up: an entry whose pages would
    // go into current.db waits in `apply_backlog` meanwhile (reads not
    // held), so that no apply undoes the pin again. Under the node mutex;
    // whoever clears it pumps the backlog.
    bool pages_wait_for_pin = false;

    bool sealed() const { return applied.sealed; }
};

// Opens (creating when fresh) the data directory and everything in it; a
// standalone engine is its own leader when this returns.
Result<std::unique_ptr<Engine>> engine_open(platform::Fs& fs, const EngineOptions& options);

// Releases everything in a fixed order; cannot fail. Issues no checkpoint and
// no sync of its own beyond what SQLite does as its connection closes.
void engine_close(std::unique_ptr<Engine> engine);

// Closes the write connection, forgets the write in flight and rebuilds
// current.db from the barrier and the journal, up to the core's decided
// slot; clears the rebuild flag on success. TransferPinInProgress, touching
// nothing, while a transfer copies the image; WriteInFlight while an image
// job runs, and always on an engine that rebuilds apart.
Status rebuild_image(Engine& engine);

// rebuild_image in three steps, so that a node replays the journal without
// its mutex. The plan and the finish need the engine to themselves; the
// replay between them touches only current.db, the payload store and the
// journal as the plan saw it, into a copy of the applied state.
struct RebuildJob {
    platform::Fs* fs = nullptr;
    platform::Dir root;
    PayloadStore* payloads = nullptr;
    JournalSnapshot journal;
    AppliedState state;
    uint64_t applied_before = 0;
    uint64_t last_slot = 0;
};
// With no read running: closes the write connection and forgets the write
// in flight and the capture state, syncs the journal and fixes the replay's
// last slot (the core's decided slot). TransferPinInProgress or
// WriteInFlight as rebuild_image, touching nothing; a journal sync's error
// (the engine failed); OutOfMemory.
Result<RebuildJob> plan_rebuild(Engine& engine);
// Any thread; nothing may use, read or replace current.db, and no segment or
// payload may be removed, meanwhile. The replay's error.
Status replay_rebuild(RebuildJob& job);
// Takes the replayed state in, wherever the replay got to, and clears the
// rebuild flag; fails the engine with the replay's error, or with
// RebuildIncomplete when the replay stopped short of the applied slot.
Status finish_rebuild(Engine& engine, RebuildJob& job, const Status& replayed);

// Marks the engine failed and passes the error on.
// The WAL may hold a write that is not decided yet.
// The engine holds a join descriptor for a configuration above its own: it
// has no usable state and takes no part before it gets there.
inline bool waits_to_join_later(const Engine& engine) {
    return engine.join && engine.join->configuration_id > engine.configuration_id;
}
// The applied state (the barrier and the commits replayed above it) has
// passed the stop sign that began the member's configuration.
inline bool applied_configuration_start(const Engine& engine) {
    return engine.applied.history_configuration_id >= engine.configuration_id;
}
// Whether the member still waits for its journal to hold the commit of the
// stop sign that began its configuration before it votes.
inline bool votes_held(Engine& engine) {
    if (engine.votes_wait_for_start && holds_start_of(engine.journal->stop_commits, engine.configuration_id))
        engine.votes_wait_for_start = false;
    return engine.votes_wait_for_start;
}
inline bool undecided_write_visible(const Engine& engine) { return engine.in_flight.active || engine.write_executing; }

// Node mutex held: an image job takes the image; nobody may use it before
// the job's thread names itself (`sql.own_image()`).
inline void begin_image_job(Engine& engine) {
    engine.image_busy = true;
    engine.sql.reserve_image();
}
inline void end_image_job(Engine& engine) {
    engine.image_busy = false;
    engine.sql.free_image();
}

inline Status engine_fail(Engine& engine, Error error) {
    engine.failed = true;
    return fail(error);
}

}  // namespace qv
