// The node's reclamation worker: a thread of its own that carries out each
// reclamation pass (the MANIFEST rewrite, the segment deletes, the read of
// the journal, the payload deletes and the folder syncs) without the node
// mutex, so that a dropped segment never stops the ticker, the votes or the
// status answers. Apart from the image worker, so that a checkpoint or a
// large write's pages never wait behind thousands of deletes. The pump only
// plans a pass under the mutex; the worker finishes it under the mutex.
#pragma once

namespace qv {

struct NodeRuntime;

// Node mutex held, on the ticker as the node starts: starts the worker.
// Without it (no thread, a runtime without a ticker) the pump reclaims in
// place.
void start_reclamation_worker(NodeRuntime& node);

// Node mutex held, from the pump: plans the next pass unless one is under
// way or the node stops, and hands it to the worker. Errors are logged;
// the next pump plans again.
void start_reclamation(NodeRuntime& node);

}  // namespace qv
