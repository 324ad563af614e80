// Waiting for a freshly started member to answer on its own endpoint.
#pragma once

#include <cstdint>
#include <string_view>

#include "client/hosted/hosted_member.h"
#include "util/result.h"

namespace qv {

// Polls until the member answers as itself: a node's status answer must
// carry this member's "node_id" and "database_id", since another process
// on the address (an older instance, another cluster) must not pass for it;
// a gateway must accept a TCP connect. ServerStartupFailed once the node
// thread has ended, ServerStartupTimeout when the time is up.
Status wait_for_member_start(HostedMember& member, uint64_t timeout_ms);

// Whether a status answer comes from the node these settings describe, by
// its "node_id" and "database_id"; its "ok" does not matter.
bool status_answer_names_member(std::string_view answer, const NodeSettings& settings);

}  // namespace qv
