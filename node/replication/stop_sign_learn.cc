#include "node/replication/stop_sign_learn.h"

#include <algorithm>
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

// The commits the learn asks for, cut after the stop sign that ended
// `configuration_id` when it lies in the range. Read like any learn: from
// the segments that may hold the range, until every slot of it was found,
// so the cost is the range's and not the journal's. A range past that stop
// sign is never asked for (see ask_newer_member).
Result<std::vector<PaxosMessage>> commits_through_stop_sign(const Engine& engine, uint64_t configuration_id,
                                                            const PaxosMessage& learn) {
    const uint64_t first = std::max<uint64_t>(learn.from_slot, 1);
    const uint64_t count = std::min<uint64_t>(std::clamp<uint32_t>(learn.count, 1, kSlotsPerRange),
                                              UINT64_MAX - first + 1);
    const uint64_t last = first + (count - 1);
    static_assert(kSlotsPerRange <= 64);
    uint64_t missing = count == 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
    std::vector<std::optional<PaxosValue>> values(count);
    JournalIterator it(*engine.journal, first, last);
    while (missing != 0) {
        QV_ASSIGN_OR_RETURN(std::optional<PersistRecord> record, it.next());
        if (!record) break;
        if (record->kind != JournalRecordKind::commit || record->slot < first || record->slot > last) continue;
        const uint64_t index = record->slot - first;
        if (values[index]) continue;
        values[index] = record->value;
        missing &= ~(uint64_t(1) << index);
    }
    std::vector<PaxosMessage> commits;
    for (uint64_t index = 0; index < count; index++) {
        if (!values[index]) continue;
        PaxosMessage m;
        m.kind = MessageKind::commit;
        m.from = engine.node_id;
        m.to = learn.from;
        m.value = *values[index];
        m.slot = first + index;
        commits.push_back(m);
        if (m.value.is_stop() && m.value.stop.next_configuration_id > configuration_id) break;
    }
    return commits;
}

void answer_old_learn(NodeRuntime& node, uint32_t sender, uint64_t configuration_id, const PaxosMessage& learn) {
    const Engine& engine = *node.engine;
    if (!both_voted_in(engine, configuration_id, sender, engine.node_id)) return;
    std::shared_ptr<PeerLink> link = find_peer_link(node, sender);
    if (!link) return;
    auto commits = commits_through_stop_sign(engine, configuration_id, learn);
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
