// The banner a node prints once it listens.
#pragma once

#include "engine/store/node_role.h"
#include "transport/buffered_io.h"
#include "util/result.h"

namespace qv {

struct NodeRuntime;

// Writes and flushes the banner.
Status print_node_banner(const NodeRuntime& node, NodeRole role, BufferedWriter& writer);

}  // namespace qv
