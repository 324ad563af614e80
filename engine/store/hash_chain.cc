/*
 * Computes the write chain and the history digest as SHA-256 over fixed-layout byte encodings, and
 * builds the error line for a write that does not continue the write chain. Each genesis value
 * depends only on the database id, and each step hashes the previous head together with the step's
 * own fields, so members that apply the same steps in the same order reach equal heads.
 * chain_mismatch_message only formats text; log_chain_mismatch sends it to the error log.
 */
#include "engine/store/hash_chain.h"

#include <string_view>
#include <vector>

#include "engine/consensus/value_format.h"
#include "platform/stderr_lock.h"
#include "util/hex.h"
#include "util/le.h"

namespace qv {

namespace {

// Fixed texts shared by every member; changing either forks every chain.
constexpr std::string_view kChainGenesisLabel = "qvbase write chain genesis";  // 26 bytes
constexpr std::string_view kChainStepLabel = "qvbase write chain step";       // 23 bytes
static_assert(kChainGenesisLabel.size() == 26 && kChainStepLabel.size() == 23);

constexpr uint16_t kHistoryFormat = 1;
constexpr uint8_t kStopSignKind = 6;

ByteSpan text_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

Digest chain_genesis(const DatabaseId& database_id) {
    // The label bytes and the id are hashed as one input with no separator between them.
    return sha256({text_bytes(kChainGenesisLabel), database_id});
}

Digest history_genesis(const DatabaseId& database_id) {
    std::vector<uint8_t> prefix;
    ByteWriter w(prefix);
    // The genesis prefix starts with byte 0 and a history step with 0x01, so the two encodings
    // never begin alike.
    w.u8(0);
    w.u16(kHistoryFormat);
    return sha256({prefix, database_id});
}

Digest chain_step(const Digest& base_chain, const WriteEntry& e) {
    std::vector<uint8_t> fields;
    ByteWriter w(fields);
    // The fields go in a fixed order; reordering them or adding one changes every head that
    // follows. The entry's result_chain is left out so that the step can be checked against it.
    w.bytes(base_chain);
    w.bytes(e.database_id);
    w.bytes(e.batch_id);
    w.u64(e.base_slot);
    w.bytes(e.payload_digest);
    w.u64(e.payload_length);
    w.u32(e.range_count);
    w.u32(e.page_count);
    return sha256({text_bytes(kChainStepLabel), fields});
}

Digest history_step(const Digest& previous, const DatabaseId& database_id, uint64_t configuration_id,
                    uint64_t slot, const PaxosValue& value) {
    std::vector<uint8_t> step;
    // The sum of the fixed fields, the largest value and the two 32-byte digests, so the vector
    // never grows while it is written.
    step.reserve(1 + 2 + 16 + 8 + 8 + 1 + kMaxValueBytes + 64);
    ByteWriter w(step);
    w.u8(0x01);
    w.u16(kHistoryFormat);
    w.bytes(database_id);
    w.u64(configuration_id);
    w.u64(slot);
    // A stop value has no command kind, so kind 6 takes its place.
    w.u8(value.is_stop() ? kStopSignKind : uint8_t(value.command.kind));
    size_t value_start = w.size();
    encode_paxos_value(value, w);
    // Zero padding brings the encoded value up to kMaxValueBytes, so every step has the same
    // length and the digests after it sit at fixed offsets.
    w.zeros(kMaxValueBytes - (w.size() - value_start));
    if (value.is_command(CommandKind::write)) {
        w.bytes(value.command.write.payload_digest);
        w.bytes(value.command.write.result_chain);
    } else {
        // Values other than writes fill the same 64 bytes with zeros.
        w.zeros(64);
    }
    Digest h = sha256({step});
    const uint8_t tag = 0x02;
    // The step is hashed on its own first. That digest is then hashed again behind tag 0x02 and
    // the previous head, which links it to the chain.
    return sha256({ByteSpan(&tag, 1), previous, h});
}

std::string chain_mismatch_message(const ChainMismatchReport& m) {
    // The report must carry a non-null entry.
    const WriteEntry& e = *m.entry;
    std::string s = "chain mismatch at slot " + std::to_string(m.slot);
    s += ": batch " + hex_le_number(e.batch_id);
    s += " base slot " + std::to_string(e.base_slot);
    s += " (applied " + std::to_string(m.last_write_slot) + ")";
    // Only the first 8 bytes of each chain are printed, followed by "..".
    s += " base chain " + hex_bytes_in_order(ByteSpan(e.base_chain.data(), 8));
    s += ".. (applied " + hex_bytes_in_order(ByteSpan(m.chain_head.data(), 8)) + "..)";
    s += std::string(" database match ") + (m.database_match ? "true" : "false");
    s += std::string(" descriptor self-check ") + (m.self_check ? "true" : "false");
    s += "; hint: keep this data directory and line for the report, replace only this member by state "
         "transfer if its peers serve, and restore from backup if every member reports the same slot";
    return s;
}

void log_chain_mismatch(const ChainMismatchReport& m) {
    platform::write_log_line(platform::LogLevel::error, chain_mismatch_message(m));
}

}  // namespace qv
