#include "node/replication/stop_sign_learn.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "engine/journal/journal_iterator.h"
#include "engine/store/registry_format.h"
#include "engine/store/registry_install.h"
#include "node/runtime/node_runtime.h"
#include "node/links/outbox.h"
#include "node/replication/peer_session.h"

namespace qv {

namespace {

// Whether both nodes voted in the configuration, by its registry file.
bool both_voted_in(const Engine& engine, uint64_t configuration_id, uint32_t a, uint32_t b) {
    auto blob = read_registry_blob_file(engine.data_dir.fs(), engine.data_dir.root(), configuration_id);
    if (!blob) return false;
    auto registry = decode_registry_blob(*blob);
    if (!registry) return false;
    const std::vector<uint32_t> voters = registry_voter_ids(*registry);
    auto votes = [&](uint32_t id) { return std::find(voters.begin(), voters.end(), id) != voters.end(); };
    return votes(a) && votes(b);
}

constexpr size_t kStopSignsKept = 16;

// Whether a stop sign that ends `configuration_id` is known at or after `first`.
bool stop_sign_known(const NodeRuntime& node, uint64_t configuration_id, uint64_t first) {
    const auto& known = node.stop_sign_slots;
    for (auto it = known.upper_bound(configuration_id); it != known.end(); ++it)
        if (it->second >= first) return true;
    return false;
}

// Whether the value is a stop sign that ends `configuration_id`, or a later one.
bool ends_configuration(const PaxosValue& value, uint64_t configuration_id) {
    return value.is_stop() && value.stop.next_configuration_id > configuration_id;
}

// The commits the learn asks for, from its first slot on and without a gap,
// through the stop sign that ended `configuration_id` at the latest; none
// unless that stop sign is found at or after the first slot, read on past
// the range when it lies beyond: a slot the journal lacks could be that
// stop sign, and whatever follows it belongs to the next configuration. The
// range is read from the segments that may hold it, until every slot of it
// came; the read on goes from there to the stop sign, once: the stop sign
// found is noted. A range past that stop sign is never asked for (see
// ask_newer_member).
Result<std::vector<PaxosMessage>> commits_through_stop_sign(NodeRuntime& node, uint64_t configuration_id,
                                                            const PaxosMessage& learn) {
    const Engine& engine = *node.engine;
    std::vector<PaxosMessage> commits;
    const uint64_t first = std::max<uint64_t>(learn.from_slot, 1);
    // Its start gone, the range could not be answered without a gap.
    if (first < engine.journal->first_retained_slot()) return commits;
    const uint64_t count = std::min<uint64_t>(std::clamp<uint32_t>(learn.count, 1, kSlotsPerRange),
                                              UINT64_MAX - first + 1);
    const uint64_t last = first + (count - 1);
    static_assert(kSlotsPerRange <= 64);
    uint64_t missing = count == 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
    std::vector<std::optional<PaxosValue>> values(count);
    bool stop_found = stop_sign_known(node, configuration_id, first);
    // Notes the stop sign a commit carries, and whether it ends the learner's configuration.
    auto met = [&](const PersistRecord& record) {
        if (!ends_configuration(record.value, configuration_id)) return false;
        note_stop_sign(node, record.value.stop.next_configuration_id, record.slot);
        return true;
    };
    JournalIterator it(*engine.journal, first, last);
    while (missing != 0) {
        QV_ASSIGN_OR_RETURN(std::optional<PersistRecord> record, it.next());
        if (!record) break;
        if (record->kind != JournalRecordKind::commit || record->slot < first) continue;
        stop_found = met(*record) || stop_found;
        if (record->slot > last) continue;
        const uint64_t index = record->slot - first;
        values[index] = record->value;
        missing &= ~(uint64_t(1) << index);
    }
    if (!values[0]) return commits;
    if (!stop_found && last != UINT64_MAX) {
        JournalIterator on(*engine.journal, last + 1);
        while (!stop_found) {
            QV_ASSIGN_OR_RETURN(std::optional<PersistRecord> record, on.next());
            if (!record) break;
            stop_found = record->kind == JournalRecordKind::commit && record->slot > last && met(*record);
        }
    }
    if (!stop_found) return commits;
    for (uint64_t index = 0; index < count && values[index]; index++) {
        PaxosMessage m;
        m.kind = MessageKind::commit;
        m.from = engine.node_id;
        m.to = learn.from;
        m.value = *values[index];
        m.slot = first + index;
        commits.push_back(m);
        if (ends_configuration(m.value, configuration_id)) break;
    }
    return commits;
}

void answer_old_learn(NodeRuntime& node, uint32_t sender, uint64_t configuration_id, const PaxosMessage& learn) {
    const Engine& engine = *node.engine;
    if (!both_voted_in(engine, configuration_id, sender, engine.node_id)) return;
    std::shared_ptr<PeerLink> link = find_peer_link(node, sender);
    if (!link) return;
    auto commits = commits_through_stop_sign(node, configuration_id, learn);
    if (!commits) return;
    for (const PaxosMessage& m : *commits) {
        const PayloadRef ref = message_payload_ref(m);
        if (ref) {
            auto sent = send_payload_ahead(*link, m.value.command.write);
            if (!sent || !*sent) return;
        }
        auto frame = consensus_message_frame(configuration_id, m);
        if (!frame) return;
        const bool queued =
            ref ? link_send_naming_payload(*link, *ref, std::move(*frame)) : link_send(*link, std::move(*frame));
        if (!queued) return;
    }
}

void ask_newer_member(NodeRuntime& node, uint32_t sender) {
    const Engine& engine = *node.engine;
    const PaxosCore& core = *engine.core;
    // With its stop sign decided this member moves on by itself; slots past
    // the stop sign, framed in its configuration, would be applied past the
    // configuration's end.
    if (core.decided_stop_present && core.decided_slot >= core.decided_stop_slot) return;
    std::shared_ptr<PeerLink> link = find_peer_link(node, sender);
    if (!link) return;
    PaxosMessage learn;
    learn.kind = MessageKind::learn;
    learn.from = engine.node_id;
    learn.to = sender;
    learn.from_slot = engine.core->decided_slot + 1;
    learn.count = kSlotsPerRange;
    learn.decided_slot = engine.core->decided_slot;
    if (auto frame = consensus_message_frame(engine.configuration_id, learn)) link_send(*link, std::move(*frame));
}

}  // namespace

void note_stop_sign(NodeRuntime& node, uint64_t next_configuration_id, uint64_t slot) {
    auto& known = node.stop_sign_slots;
    known.emplace(next_configuration_id, slot);
    if (known.size() > kStopSignsKept) known.erase(known.begin());
}

void learn_across_configurations(NodeRuntime& node, uint32_t sender, uint64_t configuration_id,
                                 const PaxosMessage& message) {
    const uint64_t own = node.engine->configuration_id;
    if (configuration_id > own) {
        ask_newer_member(node, sender);
    } else if (configuration_id < own && message.kind == MessageKind::learn) {
        answer_old_learn(node, sender, configuration_id, message);
    }
}

}  // namespace qv
