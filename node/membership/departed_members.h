// The voter that the change beginning this configuration replaced. It may
// have been down, or cut off, when the stop sign was decided: it then holds
// the stop sign undecided, or not at all, and only the members it left can
// tell it that the configuration ended. They keep a link to it, and take
// its learns, until their next change.
#pragma once

#include <vector>

#include "node/config/transport_config.h"

namespace qv {

struct Engine;

// The member the newest replacement removed, when it produced the engine's
// decided registry, with its role and endpoint in the registry it left
// (registries/<its configuration>); none without such a replacement or a
// readable registry of the configuration before. Reads that file.
std::vector<TransportMember> departed_members(const Engine& engine);

}  // namespace qv
