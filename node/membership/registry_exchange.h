// What members tell each other about registries and trim anchors, each frame
// handled in the peer session: a joining member fetches its configuration's
// registry, a replacement's new member announces the registry it installed,
// and voters report their durable-state anchors for the leader's trim.
#pragma once

#include <cstdint>
#include <span>

#include "node/replication/peer_session.h"

namespace qv {

// registry_request (25): the requested configuration's blob file goes back
// on the sender's link; a missing file gets no answer.
FrameOutcome serve_registry_request(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload);

// registry_blob (26): installed while the engine waits to join the
// configuration it names (engine/store/registry_install.h); a rejected blob
// is logged as "fetched registry rejected: <error>". An error once the
// configuration id changed in memory is fatal for the node.
FrameOutcome install_fetched_registry(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload);

// registry_digest_announce (27): records the new member of the newest
// replacement; a malformed or mismatching announce ends the session.
FrameOutcome handle_registry_digest(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload);

// trim_anchor (28): kept in the trim-anchor cache (node/runtime/trim_anchors.h).
FrameOutcome handle_trim_anchor(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload);

// Node mutex held, after a registry install or a membership change: the
// transport serves the engine's configuration when the registry matches it
// (otherwise the ticker rebuilds it), learner streams restart, and the
// leader heard through frames is forgotten.
void sync_transport_configuration(NodeRuntime& node);

}  // namespace qv
