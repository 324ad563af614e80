// The thread body of one node: checks, engine open, transport, TLS, listen,
// banner, peer links and ticker, then the accept loop until the node shuts
// down, and the exit path. The outcome is stored in the record's outcome.
#pragma once

#include "node/config/node_config.h"
#include "transport/byte_stream.h"

namespace qv {

// Diagnostics and the banner go to `diagnostics`, or to a sink that discards
// them when none is given (a node hosted in-process).
void node_runtime_main(NodeConfig& config, ByteSink* diagnostics = nullptr);

}  // namespace qv
