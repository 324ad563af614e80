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

#include "engine/maintenance/snapshot.h"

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
// The same job for an anchor a client asked for, without the write gate:
// the plan found no write using the write connection, and a client write
// waits for a busy image before it runs (no read may run as it starts when
// the WAL folds).
void start_anchor_job(NodeRuntime& node, const SnapshotPlan& plan);

// Node mutex held, the worker ready, no read running and new ones held for
// the rebuild, no reclamation pass under way: plans the rebuild and marks
// the image busy; the worker replays the journal into current.db and the
// finish takes the replayed state in, ends the read hold and applies what
// was decided meanwhile. plan_rebuild's errors.
Status start_rebuild_job(NodeRuntime& node);

}  // namespace qv
