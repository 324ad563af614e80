// The consensus steps a peer session takes on the engine for what a member
// sent: one consensus message, or one decided slot of the leader's stream.
#pragma once

#include <cstdint>

#include "engine/consensus/paxos_message.h"
#include "util/result.h"

namespace qv {

struct Engine;

// Refusals of the core that a peer's message earns by what it says (its
// sender, recipient, slot or promise range). They leave the core's output
// empty and nothing durable changed: the peer's session ends, the node
// goes on.
bool is_message_refusal(Error error);

enum class MessageOutcome : uint8_t { applied, refused };

// The message as one core step, then the engine pump. `refused` carries a
// refusal of is_message_refusal in `refusal`; an error is the node's own
// (a broken safety rule or an I/O failure), fatal for it.
struct MessageStep {
    MessageOutcome outcome = MessageOutcome::applied;
    Error refusal = Error::None;
};
Result<MessageStep> apply_and_persist_message(Engine& engine, const PaxosMessage& message);

// A learner takes one decided slot streamed by a voter, then runs the
// engine pump. NotLearner when this core votes, NotMember when the sender
// does not vote; other errors are the node's own.
Status handle_voter_message(Engine& engine, uint32_t sender, uint64_t slot, const PaxosValue& value);

}  // namespace qv
