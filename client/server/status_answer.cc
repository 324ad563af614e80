/*
 * Builds the answers to the "status", "members" and "leader" ops. Each answer copies what it needs
 * from the node under the node mutex, into StatusValues or a list of MemberEntry, and writes the
 * JSON only after the lock is released. The membership phase, quorum and installation state all
 * read the newest membership history entry and whether its new member is active. When the search
 * feature level is not settled, status takes a second pass: it opens a spare read connection
 * first, without the mutex, then takes the mutex, may begin a pooled read, and collects everything
 * again.
 */
#include "client/server/status_answer.h"

#include <sqlite3.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/server/node_answers.h"
#include "engine/image_checks.h"
#include "engine/sql/read_query_engine.h"
#include "engine/store/database_id.h"
#include "engine/store/pending_operation.h"
#include "node/runtime/node_runtime.h"
#include "util/hex.h"

namespace qv {

namespace {

// Caps the failure text taken from error_name; substr of a shorter name returns the whole name.
constexpr size_t kFailureNameLimit = 128;

// Returns the last history entry only if it produced the configuration now in force, meaning its
// resulting configuration id equals the registry's. Returns null with no registry, an empty
// history, or a newest entry superseded by a later configuration change.
const MembershipHistoryEntry* newest_replacement(const Engine& engine) {
    if (!engine.registry || engine.registry->history_count == 0) return nullptr;
    const MembershipHistoryEntry& entry = engine.registry->history_entry(engine.registry->history_count - 1);
    if (entry.resulting_configuration_id != engine.registry->configuration_id) return nullptr;
    return &entry;
}

// The new member of the newest replacement is active: this node once its
// engine and its transport run the registry's configuration.
bool replacement_member_active(const NodeRuntime& node, const MembershipHistoryEntry& entry) {
    // For this node, both the engine's and the transport's configuration ids must equal the
    // registry's. For another node, the recorded activation must name that node and match the
    // engine's configuration id. For example, registry 7, engine 7, transport 6 leaves this node
    // inactive.
    const uint64_t configuration = node.engine->registry->configuration_id;
    if (entry.new_node_id == node.settings.node_id)
        return node.engine->configuration_id == configuration && node.transport_config_id == configuration;
    const ReplacementActivated& activated = node.replacement_activated;
    return activated.present && activated.node_id == entry.new_node_id &&
           activated.configuration_id == node.engine->configuration_id;
}

// Takes the link's own mutex for each check; callers in this file already hold the node mutex, so
// the order is node mutex first, then link mutex.
bool link_connected(PeerLink& link) {
    std::lock_guard lock(link.mutex);
    return link.connected;
}

// A candidate is shown as "preparing"; every role other than leader and candidate shows as
// "follower".
std::string_view role_name(PaxosRole role) {
    switch (role) {
        case PaxosRole::leader: return "leader";
        case PaxosRole::candidate: return "preparing";
        default: return "follower";
    }
}

// A plain copy of the node's state, so it can be written after the node mutex is released. The
// string_view members other than node_type view literals returned by the functions in this file.
struct StatusValues {
    uint64_t node_id = 0;
    std::string database_id;
    uint64_t configuration_id = 0;
    std::string_view role;
    std::string_view node_type;
    std::optional<uint32_t> leader;
    std::string_view phase;
    bool quorum = false;
    std::string_view health;
    std::optional<std::string> failure;
    std::string_view installation_state;
    Ballot ballot;
    uint64_t decided_slot = 0;
    uint64_t applied_slot = 0;
    uint64_t durable_state_slot = 0;
    uint64_t memory_floor = 0;
    uint64_t trim_decision_slot = 0;
    uint64_t chosen_trim_slot = 0;
    uint64_t trim_ignored = 0;
    uint64_t retained_first_slot = 0;
    uint64_t journal_records = 0;
    uint64_t journal_segment_count = 0;
    uint64_t journal_bytes = 0;
    uint64_t payload_retained_bytes = 0;
    std::string chain;
    uint64_t page_size = 0;
    bool fts5 = false;
    std::string vec_version;
    int64_t search_feature_version = 0;
    // The level above is the one the last applied write left, or none can
    // be read here (a role without reads, a failed engine).
    bool search_feature_settled = false;
    int64_t mmap_size = 0;
    std::optional<uint64_t> operation_id;
    std::optional<std::string> installation_error;
};

Result<StatusValues> collect_status(NodeRuntime& node) {
    Engine& engine = *node.engine;
    const PaxosCore& core = *engine.core;
    StatusValues v;
    v.node_id = node.settings.node_id;
    v.database_id = database_id_text(engine.database_id);
    v.configuration_id = engine.configuration_id;
    v.role = role_name(core.role);
    v.node_type = node_role_name(engine.role);
    v.leader = known_leader(node);
    // Reading PENDING-OP can fail here and again below; either error ends collection, and
    // write_status_answer turns it into CorruptPendingOperation.
    QV_ASSIGN_OR_RETURN(v.phase, membership_phase_name(node));
    QV_ASSIGN_OR_RETURN(std::optional<PendingOperation> pending,
                        read_pending_operation(engine.data_dir.fs(), engine.data_dir.root()));
    if (pending) v.operation_id = pending->args.operation_id;
    // A failed node reads "failed" even while it is also shutting down.
    v.health = node.failed ? "failed" : node.shutting_down.load() ? "stopping" : "healthy";
    if (node.first_error != Error::None) {
        std::string_view name = error_name(node.first_error);
        v.failure = std::string(name.substr(0, kFailureNameLimit));
    }
    // A failed node never reports a quorum, whatever its links show.
    v.quorum = !node.failed && quorum_available(node);
    v.installation_state = installation_state_name(node);
    v.ballot = core.ballot;
    v.decided_slot = core.decided_slot;
    v.applied_slot = engine.applied.applied_slot;
    v.durable_state_slot = engine.applied.durable_state_slot;
    v.memory_floor = core.memory_floor;
    v.trim_decision_slot = engine.trim.decision_slot;
    v.chosen_trim_slot = core.trim_marker.trim_slot;
    v.trim_ignored = engine.trim_ignored;
    if (engine.journal) {
        const JournalWriter& journal = *engine.journal;
        v.retained_first_slot = journal.first_retained_slot();
        // Counted as one less than the next sequence number, so next_sequence 8 gives 7 records.
        v.journal_records = journal.next_sequence - 1;
        // The sealed segments plus the one active segment. For example, 3 sealed segments holding
        // 3,000,000 bytes and an active segment ending at 4096 give 4 segments and 3,004,096
        // bytes.
        v.journal_segment_count = journal.sealed_segments.size() + 1;
        v.journal_bytes = journal.sealed_bytes + journal.active.end_offset;
    }
    v.payload_retained_bytes = engine.payloads.retained_bytes();
    v.chain = hex_bytes_in_order(engine.applied.chain_head);
    v.page_size = engine.sql.page_size;
    v.vec_version = engine.vec_version.substr(0, 32);
    const std::optional<int64_t> level = known_search_feature_level(engine);
    // Settled also covers nodes where no snapshot could be taken: a role without reads, or a
    // failed engine. There the fallback version below is reported as it stands and no second pass
    // is made.
    v.search_feature_settled = level.has_value() || !engine.capabilities.serves_reads || engine.failed;
    v.search_feature_version = level.value_or(engine.sql.search_feature.version);
    v.mmap_size = engine.sql.effective_mmap_size;
    if (node.install_error != Error::None) v.installation_error = std::string(error_name(node.install_error));
    return v;
}

// Every key is written with a leading comma, so the object must already hold a first member;
// write_status opens with "ok" for this. Keys are not escaped.
Status write_key(AnswerWriter& w, std::string_view key) {
    QV_TRY(w.append(",\""));
    QV_TRY(w.append(key));
    return w.append("\":");
}

Status write_u64(AnswerWriter& w, std::string_view key, uint64_t value) {
    QV_TRY(write_key(w, key));
    return w.append_u64(value);
}

// Text from a closed set or an error name: written unescaped.
Status write_plain_text(AnswerWriter& w, std::string_view key, std::string_view value) {
    QV_TRY(write_key(w, key));
    QV_TRY(w.append("\""));
    QV_TRY(w.append(value));
    return w.append("\"");
}

// An empty optional is written as JSON null under the key.
Status write_optional_u64(AnswerWriter& w, std::string_view key, std::optional<uint64_t> value) {
    QV_TRY(write_key(w, key));
    return value ? w.append_u64(*value) : w.append("null");
}

// "ok" is false only for the "failed" health; a stopping node still answers true. simd_backend,
// candidate_hard_limit, write_gate, trim_mode and typed_v1 are fixed values, not read from the
// node.
Status write_status(AnswerWriter& w, const StatusValues& v) {
    QV_TRY(w.append("{\"ok\":"));
    QV_TRY(w.append_bool(v.health != "failed"));
    QV_TRY(write_u64(w, "node_id", v.node_id));
    QV_TRY(write_plain_text(w, "database_id", v.database_id));
    QV_TRY(write_u64(w, "configuration_id", v.configuration_id));
    QV_TRY(write_plain_text(w, "role", v.role));
    QV_TRY(write_plain_text(w, "node_type", v.node_type));
    QV_TRY(write_optional_u64(w, "leader", v.leader));
    QV_TRY(write_plain_text(w, "phase", v.phase));
    QV_TRY(write_key(w, "quorum_available"));
    QV_TRY(w.append_bool(v.quorum));
    QV_TRY(write_plain_text(w, "health", v.health));
    if (v.failure) {
        QV_TRY(write_plain_text(w, "failure", *v.failure));
    } else {
        QV_TRY(write_key(w, "failure"));
        QV_TRY(w.append("null"));
    }
    QV_TRY(write_plain_text(w, "installation_state", v.installation_state));
    QV_TRY(write_key(w, "ballot"));
    QV_TRY(w.append("{\"round\":"));
    QV_TRY(w.append_u64(v.ballot.round));
    QV_TRY(w.append(",\"priority\":"));
    QV_TRY(w.append_u64(v.ballot.priority));
    QV_TRY(w.append(",\"node\":"));
    QV_TRY(w.append_u64(v.ballot.node));
    QV_TRY(w.append("}"));
    QV_TRY(write_u64(w, "decided_slot", v.decided_slot));
    QV_TRY(write_u64(w, "applied_slot", v.applied_slot));
    QV_TRY(write_u64(w, "durable_state_slot", v.durable_state_slot));
    QV_TRY(write_u64(w, "memory_floor", v.memory_floor));
    QV_TRY(write_u64(w, "trim_decision_slot", v.trim_decision_slot));
    QV_TRY(write_u64(w, "chosen_trim_slot", v.chosen_trim_slot));
    QV_TRY(write_u64(w, "trim_ignored", v.trim_ignored));
    QV_TRY(write_u64(w, "retained_first_slot", v.retained_first_slot));
    QV_TRY(write_u64(w, "journal_records", v.journal_records));
    QV_TRY(write_u64(w, "journal_segment_count", v.journal_segment_count));
    QV_TRY(write_u64(w, "journal_bytes", v.journal_bytes));
    QV_TRY(write_u64(w, "payload_retained_bytes", v.payload_retained_bytes));
    QV_TRY(write_plain_text(w, "chain", v.chain));
    QV_TRY(write_u64(w, "page_size", v.page_size));
    QV_TRY(write_key(w, "fts5_enabled"));
    QV_TRY(w.append_bool(v.fts5));
    // The version text comes from the vector extension: escaped like any
    // text not from a closed set.
    QV_TRY(write_key(w, "sqlite_vec_version"));
    QV_TRY(w.append_string(v.vec_version));
    QV_TRY(write_key(w, "search_feature_version"));
    QV_TRY(w.append_i64(v.search_feature_version));
    QV_TRY(write_plain_text(w, "simd_backend", "sse128"));
    QV_TRY(write_key(w, "mmap_size"));
    QV_TRY(w.append_i64(v.mmap_size));
    QV_TRY(write_u64(w, "candidate_hard_limit", 4096));
    QV_TRY(write_plain_text(w, "write_gate", "fifo-v1"));
    QV_TRY(write_plain_text(w, "trim_mode", "conservative"));
    QV_TRY(write_key(w, "typed_v1"));
    QV_TRY(w.append("true"));
    QV_TRY(write_optional_u64(w, "operation_id", v.operation_id));
    QV_TRY(write_key(w, "installation_error"));
    // The installation error goes through the escaper, while failure above is written plain, even
    // though both come from error_name.
    QV_TRY(v.installation_error ? w.append_string(*v.installation_error) : w.append("null"));
    return w.append("}");
}

// Holds a copy of the member, so the list can be written after the node mutex is released.
struct MemberEntry {
    TransportMember member;
    bool self = false;
    bool leader = false;
};

// The capability flags come from the member's role as listed, not from its live state. "self" and
// "leader" are as they were when the list was copied.
Status write_member(AnswerWriter& w, const MemberEntry& e) {
    const RoleCapabilities caps = role_capabilities(e.member.role);
    QV_TRY(w.append("{\"id\":"));
    QV_TRY(w.append_u64(e.member.node_id));
    // Endpoints are printable, but every host goes through the escaper.
    QV_TRY(w.append(",\"host\":"));
    QV_TRY(w.append_string(e.member.host));
    QV_TRY(write_u64(w, "port", e.member.port));
    QV_TRY(write_plain_text(w, "role", node_role_name(e.member.role)));
    const std::pair<std::string_view, bool> flags[] = {
        {"votes", caps.votes},
        {"campaigns", caps.campaigns},
        {"stores_log", caps.stores_log},
        {"serves_reads", caps.serves_reads},
        {"serves_writes", caps.serves_writes},
        {"promotion_eligible", caps.promotion_eligible},
        {"self", e.self},
        {"leader", e.leader},
    };
    for (const auto& [key, value] : flags) {
        QV_TRY(write_key(w, key));
        QV_TRY(w.append_bool(value));
    }
    return w.append("}");
}

}  // namespace

// The checks run in priority order. Retirement wins over everything. A sealed engine or a decided
// stop reads "chosen" even when PENDING-OP remains. A pending operation in any phase other than
// Proposed reads "prepared". After those comes the newest replacement, and "idle" is the last
// resort.
Result<std::string_view> membership_phase_name(NodeRuntime& node) {
    Engine& engine = *node.engine;
    if (node.retired) return std::string_view("retired");
    if (engine.sealed() || engine.core->decided_stop_present) return std::string_view("chosen");
    QV_ASSIGN_OR_RETURN(std::optional<PendingOperation> pending,
                        read_pending_operation(engine.data_dir.fs(), engine.data_dir.root()));
    if (pending) return pending->phase == PendingPhase::Proposed ? "proposed" : "prepared";
    if (const MembershipHistoryEntry* entry = newest_replacement(engine))
        return replacement_member_active(node, *entry) ? "complete" : "active-degraded";
    return std::string_view("idle");
}

// Counts voting members from the transport list. A replacement's new member that is not yet active
// counts as a voter but is never reachable. This node is reachable only if its own role votes and
// it is not retired. A peer is reachable when its link is connected.
bool quorum_available(NodeRuntime& node) {
    const RoleCapabilities own = role_capabilities(node.engine->role);
    const MembershipHistoryEntry* replacement = newest_replacement(*node.engine);
    uint64_t voters = 0;
    uint64_t reachable = 0;
    for (const TransportMember& member : node.transport.members) {
        if (!role_capabilities(member.role).votes) continue;
        voters++;
        if (replacement != nullptr && replacement->new_node_id == member.node_id &&
            !replacement_member_active(node, *replacement))
            continue;
        if (member.node_id == node.settings.node_id) {
            if (own.votes && !node.retired) reachable++;
            continue;
        }
        // Only the first link carrying the peer's id is checked; a peer without a link counts as
        // unreachable.
        for (auto& link : node.links) {
            if (link->peer_id != member.node_id) continue;
            if (link_connected(*link)) reachable++;
            break;
        }
    }
    // With no voting member listed, the answer is whether this node's own role votes. Otherwise a
    // strict majority is needed: 3 voters need 2 reachable, 4 voters need 3.
    if (voters == 0) return own.votes;
    return reachable > voters / 2;
}

// An explicit install state is named directly. With none, a replacement in force reads "active" or
// "not-started", and without one the answer is "not-applicable".
std::string_view installation_state_name(NodeRuntime& node) {
    switch (node.install_state) {
        case InstallationState::transferring: return "transferring";
        case InstallationState::verifying: return "verifying";
        case InstallationState::installed: return "installed";
        case InstallationState::active: return "active";
        case InstallationState::failed: return "failed";
        case InstallationState::none: break;
    }
    if (const MembershipHistoryEntry* entry = newest_replacement(*node.engine))
        return replacement_member_active(node, *entry) ? "active" : "not-started";
    return "not-applicable";
}

namespace {

// Status knows the search feature level as a read or the leader's write
// last saw it. After a write neither saw (a follower's apply, an install) it
// takes a read snapshot of its own to look, on a pooled connection: opened
// beforehand, without the node mutex, when none is idle. Where no snapshot
// may be taken now, the last level known stands.
Result<StatusValues> collect_status_with_level(NodeRuntime& node) {
    Engine& engine = *node.engine;
    LastSqlError error;
    // Opened before the node mutex is taken, because a connection is never opened under that
    // mutex. If opening fails, only the look is skipped.
    Result<SpareConnection> spare = open_read_spare(engine, error);
    std::lock_guard lock(node.mutex);
    HoldStep step("status search feature level");
    // No rebuild from here (admit_read would run one under the mutex), and
    // no snapshot that could show a write not decided yet.
    const bool may_look = spare && !node_down(node) && engine.capabilities.serves_reads && !engine.failed &&
                          !engine.needs_rebuild && !undecided_write_visible(engine);
    // Opens nothing under the mutex: an idle connection, or the spare.
    if (may_look) {
        // The result is ignored: status is collected either way, and if the read did not begin,
        // the last known level stands.
        ReadConnection connection;
        (void)begin_pooled_read(engine, connection, *spare, error);
    }
    return collect_status(node);
}

}  // namespace

// The first pass holds the mutex only to copy values. The second pass replaces them wholesale,
// including any error it returns. FTS5 is a compile option of the linked SQLite, read outside the
// mutex because collect_status leaves it false.
Status write_status_answer(NodeRuntime& node, AnswerWriter& writer) {
    Result<StatusValues> values = [&] {
        std::lock_guard lock(node.mutex);
        HoldStep step("status");
        return collect_status(node);
    }();
    if (values && !values->search_feature_settled) values = collect_status_with_level(node);
    if (values) values->fts5 = sqlite3_compileoption_used("ENABLE_FTS5") != 0;
    // Every collection error comes from reading PENDING-OP, hence the one error code.
    if (!values) return write_error_answer(writer, ClientErrorCode::CorruptPendingOperation, error_name(values.error()));
    return write_status(writer, *values);
}

Status write_members_answer(NodeRuntime& node, AnswerWriter& writer) {
    std::vector<MemberEntry> entries;
    bool decided = false;
    {
        std::lock_guard lock(node.mutex);
        // "decided" once the engine holds a registry, "static" before.
        decided = node.engine->registry.has_value();
        const std::optional<uint32_t> leader = known_leader(node);
        for (const TransportMember& member : node.transport.members)
            entries.push_back({member, member.node_id == node.settings.node_id, leader == member.node_id});
    }
    QV_TRY(writer.append("{\"ok\":true,\"voter_membership\":\""));
    QV_TRY(writer.append(decided ? "decided" : "static"));
    QV_TRY(writer.append("\",\"nodes\":["));
    for (size_t i = 0; i < entries.size(); i++) {
        if (i != 0) QV_TRY(writer.append(","));
        QV_TRY(write_member(writer, entries[i]));
    }
    return writer.append("]}");
}

// The known leader may be absent from the transport list; then only its id is written. If several
// members share that id, the last one listed wins.
Status write_leader_answer(NodeRuntime& node, AnswerWriter& writer) {
    std::optional<uint32_t> leader;
    std::optional<TransportMember> listed;
    {
        std::lock_guard lock(node.mutex);
        leader = known_leader(node);
        if (leader) {
            for (const TransportMember& member : node.transport.members)
                if (member.node_id == *leader) listed = member;
        }
    }
    if (!leader) return writer.append("{\"ok\":true,\"leader\":null}");
    QV_TRY(writer.append("{\"ok\":true,\"leader\":{\"id\":"));
    QV_TRY(writer.append_u64(*leader));
    if (listed) {
        QV_TRY(writer.append(",\"host\":"));
        QV_TRY(writer.append_string(listed->host));
        QV_TRY(writer.append(",\"port\":"));
        QV_TRY(writer.append_u64(listed->port));
    }
    return writer.append("}}");
}

}  // namespace qv
