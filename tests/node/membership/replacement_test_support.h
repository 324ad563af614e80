// What the replacement tests on clusters share: the settings of a node that
// replaces a voter, the JOIN it starts with, and the steps of a child node
// that leads and then replaces.
#pragma once

#include <cstdint>
#include <string>

#include "engine/store/database_id.h"
#include "node/config/node_config.h"
#include "node/runtime/node_runtime.h"
#include "util/result.h"
#include "util/hash.h"

namespace qv::test {

class Cluster;
class ChildNode;

// The settings of node `id`, which replaces a voter: those of `like` with
// its own port and data directory, listed among the members.
NodeSettings joiner_settings(const NodeSettings& like, uint32_t id, uint16_t port, const std::string& data_dir);

// Writes the JOIN of the configuration a replacement produced.
void write_join(const std::string& data_dir, const DatabaseId& database, uint64_t configuration_id,
                const Digest& digest);

// Writes one line to the test process from a child node.
void report(int fd, const std::string& line);

// A refusal of a replacement's submission that a retry may get past: the
// node does not lead yet, is still busy with what it inherited or with a
// write, or a voter that stays is still catching up.
bool transient_refusal(const Status& submitted);

// In a child node: waits until it leads, reports "leading" (or
// "not-leader"), and writes a first table so that every member has a
// database image before the change; false after reporting why not.
bool lead_and_write_first(NodeRuntime& node, int fd);

// In the test process, beside a child node 3 that alone may campaign and
// runs `lead_and_write_first`: once the child serves, starts nodes 1 and 2
// and waits until the child reports that it leads. What went wrong, or "".
std::string start_beside_leading_child(Cluster& cluster, ChildNode& child);

}  // namespace qv::test
