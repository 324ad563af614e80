#include "node/replication/stop_sign_learn.h"

#include <algorithm>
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

// The commits the learn asks for, up to and including the stop sign that
// ended `configuration_id`; empty unless the journal holds that stop sign.
Result<std::vector<PaxosMessage>> commits_through_stop_sign(const Engine& engine, uint64_t configuration_id,
                                                            const PaxosMessage& learn) {
    const uint64_t first = std::max<uint64_t>(learn.from_slot, 1);
    const uint32_t count = std::clamp<uint32_t>(learn.count, 1, kSlotsPerRange);
    const uint64_t last = first + (count - 1) < first ? UINT64_MAX : first + (count - 1);
    std::vector<PaxosMessage> commits;
    JournalIterator it(*engine.journal, first);
    for (;;) {
        QV_ASSIGN_OR_RETURN(std::optional<PersistRecord> record, it.next());
        if (!record) return std::vector<PaxosMessage>{};
        if (record->kind != JournalRecordKind::commit || record->slot < first) continue;
        const bool stop = record->value.is_stop() && record->value.stop.next_configuration_id > configuration_id;
        if (record->slot <= last) {
            PaxosMessage m;
            m.kind = MessageKind::commit;
            m.from = engine.node_id;
            m.to = learn.from;
            m.value = record->value;
            m.slot = record->slot;
            commits.push_back(m);
        }
        if (!stop) continue;
        for (PaxosMessage& m : commits) m.decided_slot = record->slot;
        return commits;
    }
}

void answer_old_learn(NodeRuntime& node, uint32_t sender, uint64_t configuration_id, const PaxosMessage& learn) {
    const Engine& engine = *node.engine;
    if (!both_voted_in(engine, configuration_id, sender, engine.node_id)) return;
    std::shared_ptr<PeerLink> link = find_peer_link(node, sender);
    if (!link) return;
    auto commits = commits_through_stop_sign(engine, configuration_id, learn);
    if (!commits) return;
    for (const PaxosMessage& m : *commits) {
        if (PayloadRef ref = message_payload_ref(m)) {
            auto sent = send_payload_ahead(node, *link, *ref);
            if (!sent || !*sent) return;
        }
        auto frame = consensus_message_frame(configuration_id, m);
        if (!frame || !link_send(*link, std::move(*frame))) return;
    }
}

void ask_newer_member(NodeRuntime& node, uint32_t sender) {
    const Engine& engine = *node.engine;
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
