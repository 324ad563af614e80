// The steps of node_pump that live in files of their own. Each runs with the
// node mutex held and returns only fatal errors.
#pragma once

#include "util/result.h"

namespace qv {

struct NodeRuntime;

// Leader only: decided slots to every standby and read-replica link, from
// the link's cursor up to the applied slot.
Status stream_slots_to_learners(NodeRuntime& node);
// Leader only, every 20 ticks: the decided slot to every learner link.
Status send_commit_notices(NodeRuntime& node);

Status take_due_checkpoint(NodeRuntime& node);
Status report_trim_anchor(NodeRuntime& node);
Status trim_conservatively(NodeRuntime& node);

// Once the decided stop sign is applied: the next registry made durable and
// installed, the core re-initialised for the new voters, or the node retired
// when it no longer votes. Failures are logged once and retried by later
// pumps. A member that may have missed the stop sign asks its voters for it.
void complete_membership_change(NodeRuntime& node);

}  // namespace qv
