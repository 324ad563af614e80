// The two chains over the decided history. The write chain advances with
// every applied write (its next head travels in the write entry and every
// member checks it before applying); the history digest advances with every
// applied slot, whatever its value. Both start from genesis values of the
// database id, so members of one database that applied the same slots hold
// equal heads.
#pragma once

#include <cstdint>
#include <string>

#include "engine/consensus/paxos_value.h"
#include "util/hash.h"

namespace qv {

Digest chain_genesis(const DatabaseId& database_id);
Digest history_genesis(const DatabaseId& database_id);

// The write chain after applying `entry` on top of `base_chain`. The entry's
// own result chain is not an input.
Digest chain_step(const Digest& base_chain, const WriteEntry& entry);

Digest history_step(const Digest& previous, const DatabaseId& database_id, uint64_t configuration_id,
                    uint64_t slot, const PaxosValue& value);

struct ChainMismatchReport {
    uint64_t slot = 0;
    const WriteEntry* entry = nullptr;
    Digest chain_head{};
    uint64_t last_write_slot = 0;
    bool database_match = false;
    bool self_check = false;  // chain_step reproduced the entry's result chain
};

// The message of the error line logged when a write does not continue the
// chain (without the level prefix and line end).
std::string chain_mismatch_message(const ChainMismatchReport& m);

// Writes the chain-mismatch line to standard error as an error log line.
void log_chain_mismatch(const ChainMismatchReport& m);

}  // namespace qv
