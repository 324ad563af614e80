// engine_open: pins a data directory to one node, database and configuration,
// recovers the journal and the image, starts the core and, for a standalone
// group, elects itself before returning.
#include <algorithm>

#include "engine/engine.h"
#include "engine/engine_pump.h"
#include "engine/image_checks.h"
#include "engine/journal/journal_recovery.h"
#include "engine/store/hash_chain.h"
#include "engine/store/identity_file.h"
#include "engine/store/join_file.h"
#include "engine/store/pending_operation.h"
#include "engine/store/registry_file.h"
#include "engine/store/registry_format.h"
#include "engine/store/registry_install.h"
#include "engine/transfer/transfer_install.h"
#include "platform/random.h"

namespace qv {

namespace {

// The voter list of the options, checked before anything touches the disk.
Result<VoterSet> voters_from_options(const EngineOptions& o, const RoleCapabilities& caps) {
    std::vector<uint32_t> ids = o.voter_ids;
    if (ids.empty()) {
        if (!caps.votes) return fail(Error::VotersRequired);
        ids.push_back(o.node_id);
    }
    if (ids.size() > kMaxVoters) return fail(Error::TooManyMembers);
    std::sort(ids.begin(), ids.end());
    VoterSet set;
    for (uint32_t id : ids) set.ids[set.count++] = id;
    return set;
}

Status check_voter_set(const VoterSet& set) {
    auto ids = set.members();
    for (size_t i = 0; i < ids.size(); i++) {
        if (ids[i] == 0) return fail(Error::InvalidNodeId);
        if (i > 0 && ids[i] == ids[i - 1]) return fail(Error::DuplicateNodeId);
    }
    return ok();
}

bool exists(platform::Fs& fs, platform::Dir dir, std::string_view name, Status& error) {
    auto info = fs.stat_at(dir, name);
    if (info) return true;
    if (info.error() != Error::FileNotFound) error = fail(info.error());
    return false;
}

// Whether consensus/ holds a journal. The scratch files of a first open that
// died before its MANIFEST do not make one: the journal then starts afresh.
Result<bool> journal_present(platform::Fs& fs, platform::Dir root) {
    auto dir = fs.open_dir_at(root, data_dir_name::kConsensus, false, 0);
    if (!dir) {
        if (dir.error() == Error::FileNotFound) return false;
        return fail(dir.error());
    }
    auto names = fs.list(*dir);
    fs.close(*dir);
    if (!names) return fail(names.error());
    return std::any_of(names->begin(), names->end(), [](const std::string& n) { return !is_temporary_name(n); });
}

// An image without the journal it came from cannot be trusted: adopting it
// would serve rows no log holds, and the first rebuild would delete them.
Status refuse_orphan_image(platform::Fs& fs, platform::Dir root) {
    QV_ASSIGN_OR_RETURN(bool journal, journal_present(fs, root));
    if (journal) return ok();
    Status error = ok();
    bool image = exists(fs, root, data_dir_name::kCurrentDb, error) || exists(fs, root, data_dir_name::kCurrentDbWal, error);
    QV_TRY(error);
    return image ? fail(Error::StateMismatch) : ok();
}

Status read_identity(Engine& e, const EngineOptions& o, const std::optional<DatabaseId>& expected) {
    platform::Fs& fs = *e.fs;
    platform::Dir root = e.data_dir.root();
    QV_ASSIGN_OR_RETURN(std::optional<NodeIdentity> identity, read_identity_file(fs, root));
    if (identity) {
        if (identity->node_id != o.node_id) return fail(Error::NodeIdMismatch);
        if (identity->role != o.role) return fail(Error::NodeRoleMismatch);
        if (expected && identity->database_id != *expected) return fail(Error::DatabaseMismatch);
        e.database_id = identity->database_id;
        e.configuration_id = identity->configuration_id;
        return ok();
    }
    if (expected) {
        e.database_id = *expected;
    } else {
        QV_TRY(platform::random_bytes(e.database_id));
    }
    e.configuration_id = 1;
    return write_identity_file(fs, root, e.database_id, e.configuration_id, o.node_id, o.role);
}

Status agree_registry(Engine& e, const EngineOptions& o) {
    platform::Fs& fs = *e.fs;
    platform::Dir root = e.data_dir.root();
    if (e.registry) {
        const Registry& r = *e.registry;
        if (r.database_id != e.database_id) return fail(Error::RegistryMismatch);
        // JOIN stays until the join completes, and the member may apply a
        // later change before then: a JOIN of an earlier configuration than
        // the registry's is one this member has passed by its own log.
        if (e.join && (e.join->database_id != r.database_id || e.join->configuration_id > r.configuration_id ||
                       (e.join->configuration_id == r.configuration_id &&
                        e.join->registry_digest != compute_registry_digest(r)))) {
            return fail(Error::RegistryMismatch);
        }
        return ok();
    }
    if (o.members.empty() || e.join) return ok();
    QV_ASSIGN_OR_RETURN(Registry built, registry_build(e.database_id, e.configuration_id, o.members));
    QV_TRY(write_registry_blob(fs, root, built));
    QV_TRY(write_registry_pointer(fs, root, built.configuration_id));
    e.registry = built;
    return ok();
}

Status choose_voters(Engine& e, const VoterSet& from_options) {
    if (e.registry) {
        VoterSet set;
        for (uint32_t id : registry_voter_ids(*e.registry)) set.ids[set.count++] = id;
        e.voters = set;
    } else {
        e.voters = from_options;
    }
    auto ids = e.voters.members();
    bool member = std::find(ids.begin(), ids.end(), e.node_id) != ids.end();
    if (member != e.capabilities.votes) return fail(Error::RoleMembershipMismatch);
    e.standalone = e.voters.count == 1 && e.capabilities.votes;
    return check_voter_set(e.voters);
}

// Whether this member voted in the configuration before its own, by that
// configuration's registry blob: a member the change added never held it.
Result<bool> voted_in_previous_configuration(const Engine& e) {
    if (e.configuration_id < 2) return false;
    auto blob = read_registry_blob_file(*e.fs, e.data_dir.root(), e.configuration_id - 1);
    if (!blob) {
        if (blob.error() == Error::FileNotFound) return false;
        return fail(blob.error());
    }
    QV_ASSIGN_OR_RETURN(Registry previous, decode_registry_blob(*blob));
    const std::vector<uint32_t> voters = registry_voter_ids(previous);
    return std::find(voters.begin(), voters.end(), e.node_id) != voters.end();
}

Status recover(Engine& e) {
    platform::Fs& fs = *e.fs;
    platform::Dir root = e.data_dir.root();
    QV_TRY(refuse_orphan_image(fs, root));
    QV_ASSIGN_OR_RETURN(OpenedJournal opened, open_journal(fs, root, e.database_id));
    e.journal = std::move(opened.writer);
    e.trim = opened.trim;
    if (!opened.fresh) {
        // Records a killed process appended but never synced are only in
        // the page cache; the image must not become durable ahead of them.
        QV_TRY(e.journal->sync());
        Status st = rebuild_image_from_journal(*e.journal, e.payloads, root, e.applied, kReplayWholeJournal);
        if (!st && st.error() == Error::SqliteError) {
            st = reset_local_image(*e.journal, e.payloads, root, e.applied);
        }
        QV_TRY(st);
    }
    ConfigurationStart start{e.configuration_id, false, applied_configuration_start(e)};
    // The previous registry is read only when the rest leaves the question
    // open: a member whose applied state passed its start never needs it.
    if (!start.applied_start) {
        QV_ASSIGN_OR_RETURN(start.voted_in_previous, voted_in_previous_configuration(e));
    }
    e.votes_wait_for_start = forget_ended_configuration(*e.journal, *opened.acceptor, start);
    const AcceptorState& acceptor = *opened.acceptor;
    if (e.capabilities.votes) {
        QV_TRY(paxos_init_voter(*e.core, e.node_id, e.configuration_id, e.voters, acceptor, e.applied.applied_slot,
                                e.ballot_priority));
    } else {
        QV_TRY(paxos_init_learner(*e.core, e.node_id, e.configuration_id, e.voters, acceptor,
                                  e.applied.applied_slot));
    }
    return ok();
}

Status start(Engine& e) {
    PaxosCore& core = *e.core;
    bool data_voter = e.role == NodeRole::DataVoter;
    if (data_voter && e.configuration_id >= 2 && !e.join && e.applied.applied_slot == 0) {
        return fail(Error::JoinDescriptorRequired);
    }
    // JOIN stays until the join completes (the ticker deletes it once the
    // member caught up with a leader): a member restarted before then is a
    // joiner again, and one that caught up once is an ordinary voter.
    e.joining = data_voter && e.configuration_id >= 2 && e.join.has_value();
    // A descriptor of a configuration this member has since left by its own
    // log names no registry to fetch any more, and one whose configuration
    // the member holds a durable state of, no image: it only marks the join
    // as unfinished, and nothing may ask for an image from scratch for it.
    if (e.join && (e.join->configuration_id < e.configuration_id ||
                   (e.join->configuration_id == e.configuration_id && e.applied.durable_state_slot != 0)))
        e.join.reset();
    paxos_set_campaign(core, e.capabilities.campaigns && !e.joining);
    if (e.standalone && e.capabilities.campaigns) {
        QV_TRY(paxos_campaign(core, *e.output));
        QV_TRY(open_time_pump(e));
    }
    if (core.sealed || core.decided_stop_present) e.applied.sealed = true;
    QV_TRY(resume_pending_operation(*e.fs, e.data_dir.root(), core));
    return ok();
}

// A member whose applied state has not reached the stop sign that began its
// configuration (a power cut took commits it had applied before it moved on)
// learns the slots through that stop sign before it campaigns: its election
// would begin at or below it, in slots the ended configuration decided,
// where the voters of this one hold nothing, and would fill them with values
// of its own (the ballots of the two are not compared, see
// forget_ended_configuration). As a joiner does, it votes, and campaigns
// once it has applied what its leader said was decided (the ticker's join
// completion), which lies past that stop sign.
void rejoin_behind_configuration_start(Engine& e) {
    if (e.standalone || e.role != NodeRole::DataVoter || applied_configuration_start(e)) return;
    e.joining = true;
    paxos_set_campaign(*e.core, false);
}

Status open_image(Engine& e) {
    if (e.standalone && e.capabilities.serves_writes) {
        Status st = open_write_connection(e.sql);
        if (!st && st.error() == Error::SqliteError) {
            QV_TRY(reset_local_image(*e.journal, e.payloads, e.data_dir.root(), e.applied));
            st = open_write_connection(e.sql);
        }
        QV_TRY(st);
        QV_TRY(create_meta_schema(e));
    }
    QV_TRY(check_image_batch_id(e));
    QV_TRY(check_search_feature_version(e));
    read_vec_version(e);
    return ok();
}

}  // namespace

Result<std::unique_ptr<Engine>> engine_open(platform::Fs& fs, const EngineOptions& o) {
    auto engine = std::make_unique<Engine>();
    Engine& e = *engine;
    e.fs = &fs;
    e.node_id = o.node_id;
    e.role = o.role;
    e.capabilities = role_capabilities(o.role);
    if (!e.capabilities.stores_log) return fail(Error::RoleHasNoLocalStore);
    QV_ASSIGN_OR_RETURN(VoterSet from_options, voters_from_options(o, e.capabilities));
    QV_TRY(check_voter_set(from_options));

    // Layouts this engine must not adopt are refused before LOCK or any
    // other file is written into them.
    QV_ASSIGN_OR_RETURN(e.data_dir, open_data_dir(fs, o.directory));
    QV_TRY(check_legacy_layout(e.data_dir));
    platform::Dir root = e.data_dir.root();
    QV_TRY(refuse_orphan_image(fs, root));
    QV_TRY(e.data_dir.lock());
    QV_TRY(probe_durability(e.data_dir));

    QV_ASSIGN_OR_RETURN(e.registry, read_decided_registry(fs, root));
    QV_ASSIGN_OR_RETURN(e.join, read_join_file(fs, root));
    if (e.join && o.role != NodeRole::DataVoter) return fail(Error::JoinRequiresDataVoter);
    std::optional<DatabaseId> expected;
    if (e.join) {
        expected = e.join->database_id;
    } else if (e.registry) {
        expected = e.registry->database_id;
    } else if (o.has_database_id) {
        expected = o.database_id;
    }
    QV_TRY(read_identity(e, o, expected));
    // A state install cut short is finished or dropped before the image or
    // the journal is read.
    QV_TRY(resolve_transfer_install(fs, root, e.database_id));
    QV_TRY(agree_registry(e, o));
    QV_TRY(choose_voters(e, from_options));
    QV_ASSIGN_OR_RETURN(e.payloads, PayloadStore::open(fs, root));

    e.core = make_paxos_core();
    e.output = std::make_unique<PaxosOutput>();
    e.loopback.reserve(kLoopbackCapacity);
    e.sql.database_path = o.directory + "/" + std::string(data_dir_name::kCurrentDb);
    e.sql.mmap_size = o.mmap_size;
    e.retention_window = o.retention_window;
    e.storage_ceiling = o.storage_ceiling;
    e.accept_delay_ms = o.accept_delay_ms;
    e.ballot_priority = o.ballot_priority;
    e.applied.database_id = e.database_id;
    e.applied.configuration_id = e.configuration_id;
    e.applied.history_configuration_id = e.configuration_id;
    e.applied.page_size = kEnginePageSize;
    e.applied.chain_head = chain_genesis(e.database_id);
    e.applied.history_digest = history_genesis(e.database_id);

    // Holds the lock and every file until the failure is returned.
    auto release_on_failure = [&](Status st) -> Result<std::unique_ptr<Engine>> {
        engine_close(std::move(engine));
        return fail(st.error());
    };
    if (Status st = recover(e); !st) return release_on_failure(st);
    if (Status st = start(e); !st) return release_on_failure(st);
    rejoin_behind_configuration_start(e);
    if (Status st = open_image(e); !st) return release_on_failure(st);
    return engine;
}

}  // namespace qv
