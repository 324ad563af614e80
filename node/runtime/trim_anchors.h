// Trim-anchor reports: what each voter tells the others after a checkpoint
// (its durable-state anchor and journal positions), kept in a small cache
// that the leader's conservative trim reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "util/hash.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kTrimAnchorReportBytes = 80;
inline constexpr size_t kTrimAnchorCacheEntries = 9;

struct TrimAnchorReport {
    uint32_t node_id = 0;  // the reporter; not on the wire
    uint64_t configuration_id = 0;
    uint64_t checkpoint_slot = 0;
    Digest digest{};
    uint64_t applied_slot = 0;
    uint64_t journal_highest_slot = 0;
    uint64_t journal_trim_slot = 0;
    uint64_t first_retained_slot = 0;  // on the wire only; the cache drops it
    bool present = false;
};

using TrimAnchorCache = std::array<TrimAnchorReport, kTrimAnchorCacheEntries>;

std::array<uint8_t, kTrimAnchorReportBytes> encode_trim_anchor_report(const TrimAnchorReport& report);
// InvalidFrame for a payload other than 80 bytes, a configuration id of 0 or
// an applied slot below the checkpoint slot.
Result<TrimAnchorReport> decode_trim_anchor_report(std::span<const uint8_t> payload, uint32_t sender);

// Keeps the report only when its sender is one of `voters` and it names the
// current configuration: a departed voter's report, or one from an older
// configuration, would hold the trim back for ever. It replaces the sender's
// entry, else takes a free entry or one that no longer counts (another
// configuration, or a member that stopped voting); otherwise it is dropped.
void store_trim_anchor_report(TrimAnchorCache& cache, const TrimAnchorReport& report,
                              uint64_t current_configuration_id, std::span<const uint32_t> voters);

const TrimAnchorReport* find_trim_anchor_report(const TrimAnchorCache& cache, uint32_t node_id,
                                                uint64_t configuration_id);

}  // namespace qv
