/*
 * Finds the payload digest a message depends on: a promise, accept or commit whose value is a
 * write names it; anything else yields none.
 */
#include "engine/consensus/paxos_message.h"

namespace qv {

PayloadRef message_payload_ref(const PaxosMessage& message) {
    switch (message.kind) {
        case MessageKind::promise:
        case MessageKind::accept:
        case MessageKind::commit:
            if (message.value.is_command(CommandKind::write))
                return message.value.command.write.payload_digest;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace qv
