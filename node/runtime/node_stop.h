// How a node ends: its first fatal error recorded, a stop requested by the
// host or a client, the stop itself, and the release of what it holds.
#pragma once

#include "util/error.h"

namespace qv {

struct NodeRuntime;

// Node mutex held. Only the first fatal error counts: it is logged, handed to
// the host, marks the engine failed, and the next tick stops the node.
void node_fail(NodeRuntime& node, Error error);

// Called without the node mutex, from any thread. The first call wakes the
// accept loop by dialling the node's own listener.
void begin_node_shutdown(NodeRuntime& node, bool asked_by_client);
// Called without the node mutex; every failure is ignored and it never waits
// longer than one second.
void wake_own_listener(NodeRuntime& node);

// Called without the node mutex by the request loop once the answer to a
// client's "stop" went out: the stop may now cut the connections.
void mark_stop_answer_sent(NodeRuntime& node);

// Called without the node mutex after the accept loop ended: refuse new work,
// give a client's "stop" answer up to 250 ms to go out, cut every inbound
// connection, close every peer link and join the transfer, image and
// reclamation workers.
void node_stop(NodeRuntime& node);

// Every node thread has ended: releases the links, the listener, the TLS
// contexts and the engine.
void node_deinit(NodeRuntime& node);

}  // namespace qv
