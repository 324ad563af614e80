// The node's image worker: a thread of its own that does the long image
// work without the node mutex, one job at a time, so that a large write
// never holds the mutex past an election timeout. A checkpoint folds the
// WAL and syncs current.db on it; a follower writes a large write's pages
// into current.db on it; a rebuild replays the journal into current.db on
// it. While a job runs `Engine::image_busy` keeps
// everything else off the image, and the worker, which names itself the
// image's owner as it takes the job, is the only thread that gets the write
// connection or a new connection on current.db; when it ends, the node
// pumps again.
#pragma once

#include <functional>
#include <mutex>

#include "engine/maintenance/snapshot.h"
#include "node/runtime/lock_order.h"

namespace qv {

struct NodeRuntime;

// Node mutex held, on the ticker as the node starts: starts the worker and
// lets the engine hand it pages. Without it (a stopping node, no thread, a
// runtime without a ticker) the image work is done in place.
void start_image_worker(NodeRuntime& node);
// Node mutex held: the worker takes jobs.
bool image_worker_ready(const NodeRuntime& node);

// Node mutex held: hands the pages the engine left due to the worker.
void start_pages_job(NodeRuntime& node);

// Node mutex held, the worker ready, the write gate the checkpoint's
// (take_checkpoint_turn): marks the image busy; the worker folds and syncs
// the image, writes the planned barrier and passes the gate on. Reads are
// held meanwhile when the WAL folds; none may run as it starts.
void start_checkpoint_job(NodeRuntime& node, const SnapshotPlan& plan);
// Node mutex held, no read running when the plan folds the WAL: the
// planned snapshot (an anchor, a transfer pin's, a membership change's),
// handed to the worker when it takes jobs (true: the durable state reaches
// the plan's slot as the job ends), else taken in place (false; a runtime
// without a ticker). The job runs without the write gate: the plan found no
// write using the write connection, and a client write waits for a busy
// image before it runs. The in-place step's errors.
Result<bool> take_snapshot(NodeRuntime& node, const SnapshotPlan& plan);
// Node mutex held through `lock`: waits without it until the durable state
// reaches `slot`; false when the node went down, the image is no longer
// busy short of the slot (the job failed), or `give_up` said so first.
bool wait_snapshot_job(NodeRuntime& node, std::unique_lock<NodeMutex>& lock, uint64_t slot,
                       const std::function<bool()>& give_up);

// Node mutex held, the worker ready, no read running and new ones held for
// the rebuild, no reclamation pass under way: plans the rebuild and marks
// the image busy; the worker replays the journal into current.db and the
// finish takes the replayed state in, ends the read hold and applies what
// was decided meanwhile. plan_rebuild's errors.
Status start_rebuild_job(NodeRuntime& node);

}  // namespace qv
