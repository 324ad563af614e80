#include "node/membership/registry_exchange.h"

#include <mutex>

#include "engine/store/registry_format.h"
#include "engine/store/registry_install.h"
#include "node/runtime/node_log.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/node_stop.h"
#include "node/transfer/transfer_frame_format.h"
#include "node/transfer/transfer_reconfigure.h"
#include "node/membership/transport_rebuild.h"

namespace qv {

namespace {

// The registry steps after the blob's own checks; the first error.
Status install_registry(Engine& engine, std::span<const uint8_t> blob) {
    QV_TRY(install_registry_blob(engine, blob));
    QV_TRY(load_voter_set(engine));
    QV_TRY(reconfigure_replica_fresh(engine, engine.applied.applied_slot));
    // Now a data-voter of a later configuration holding JOIN, as a restart
    // would find it: a joiner. Left as it opened (configuration 1, not
    // joining), no join probe would ask for an image and join completion
    // would never delete JOIN; holding JOIN it would never checkpoint nor
    // report a trim anchor, and trim would stop for the whole cluster.
    engine.joining = engine.role == NodeRole::DataVoter && engine.configuration_id >= 2 && engine.join.has_value();
    if (engine.joining) paxos_set_campaign(*engine.core, false);
    return ok();
}

}  // namespace

FrameOutcome serve_registry_request(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload) {
    auto wanted = decode_registry_request(payload);
    if (!wanted) return FrameOutcome::ignored;
    std::shared_ptr<PeerLink> link;
    Result<std::vector<uint8_t>> blob = fail(Error::FileNotFound);
    {
        std::lock_guard lock(node.mutex);
        link = find_peer_link(node, sender);
        if (!link) return FrameOutcome::ignored;
        Engine& engine = *node.engine;
        blob = read_registry_blob_file(*engine.fs, engine.data_dir.root(), *wanted);
    }
    if (!blob || blob->empty() || blob->size() > kMaxRegistryBlobFrame) return FrameOutcome::ignored;
    if (auto frame = registry_blob_frame(*wanted, *blob)) (void)link_send(*link, std::move(*frame));
    return FrameOutcome::handled;
}

FrameOutcome install_fetched_registry(NodeRuntime& node, uint32_t, std::span<const uint8_t> payload) {
    auto fetched = decode_registry_blob_frame(payload);
    if (!fetched) return FrameOutcome::end;
    std::lock_guard lock(node.mutex);
    Engine& engine = *node.engine;
    if (!awaits_join_registry(engine)) return FrameOutcome::ignored;
    const uint64_t before = engine.configuration_id;
    if (Status st = install_registry(engine, fetched->blob); !st) {
        node_log(platform::LogLevel::warning, {"fetched registry rejected: ", error_name(st.error())});
        // The member already speaks for the new configuration in memory but
        // its files or its core lag behind: only a restart from the files
        // brings both together again.
        if (engine.configuration_id != before) node_fail(node, st.error());
        return FrameOutcome::handled;
    }
    sync_transport_configuration(node);
    node_pump(node);
    return FrameOutcome::handled;
}

FrameOutcome handle_registry_digest(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload) {
    auto announce = decode_registry_digest_announce(payload);
    if (!announce) return FrameOutcome::end;
    std::lock_guard lock(node.mutex);
    const Engine& engine = *node.engine;
    if (!engine.registry || engine.registry->history_count == 0) return FrameOutcome::end;
    const Registry& registry = *engine.registry;
    const MembershipHistoryEntry& newest = registry.history_entry(registry.history_count - 1);
    bool matches = newest.resulting_configuration_id == registry.configuration_id &&
                   newest.resulting_configuration_id == announce->configuration_id && newest.new_node_id == sender;
    if (!matches) return FrameOutcome::end;
    std::vector<uint8_t> encoded = registry_encode(registry);
    if (sha256({encoded}) != announce->digest) return FrameOutcome::end;
    node.replacement_activated = {sender, true, announce->configuration_id};
    return FrameOutcome::handled;
}

FrameOutcome handle_trim_anchor(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload) {
    auto report = decode_trim_anchor_report(payload, sender);
    if (!report) return FrameOutcome::ignored;
    std::lock_guard lock(node.mutex);
    const Engine& engine = *node.engine;
    store_trim_anchor_report(node.trim_reports, *report, engine.configuration_id, engine.voters.members());
    return FrameOutcome::handled;
}

void sync_transport_configuration(NodeRuntime& node) {
    const Engine& engine = *node.engine;
    if (!engine.registry || registry_matches_transport(node.transport, *engine.registry)) {
        node.transport_config_id = engine.configuration_id;
    }
    for (const std::shared_ptr<PeerLink>& link : node.links) link->learner_cursor = 0;
    node.frame_leader.reset();
    node.leader_contact_tick.reset();
}

}  // namespace qv
