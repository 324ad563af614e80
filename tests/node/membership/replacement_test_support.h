// What the replacement tests on clusters share: the settings of a node that
// replaces a voter, and the JOIN it starts with.
#pragma once

#include <cstdint>
#include <string>

#include "engine/store/database_id.h"
#include "node/config/node_config.h"
#include "util/hash.h"

namespace qv::test {

// The settings of node `id`, which replaces a voter: those of `like` with
// its own port and data directory, listed among the members.
NodeSettings joiner_settings(const NodeSettings& like, uint32_t id, uint16_t port, const std::string& data_dir);

// Writes the JOIN of the configuration a replacement produced.
void write_join(const std::string& data_dir, const DatabaseId& database, uint64_t configuration_id,
                const Digest& digest);

}  // namespace qv::test
