/*
 * Encodes and decodes the fixed 80-byte trim-anchor report and keeps reports in a fixed array
 * cache. Decoding takes node_id from the frame's sender, not from the wire, and rejects malformed
 * values. Storing admits only reports from current voters in the current configuration and clears
 * first_retained_slot. Lookup returns a pointer into the cache itself.
 */
#include "node/runtime/trim_anchors.h"

#include <algorithm>

#include "util/le.h"

namespace qv {

namespace {

bool is_voter(std::span<const uint32_t> voters, uint32_t id) {
    return std::find(voters.begin(), voters.end(), id) != voters.end();
}

}  // namespace

std::array<uint8_t, kTrimAnchorReportBytes> encode_trim_anchor_report(const TrimAnchorReport& r) {
    std::array<uint8_t, kTrimAnchorReportBytes> out{};
    uint8_t* p = out.data();
    // Layout: configuration id at offset 0 and checkpoint slot at 8, then the digest from 16. The
    // applied, journal highest, journal trim and first retained slots follow at 48, 56, 64 and 72.
    // node_id and present are not written.
    put_u64(p, r.configuration_id);
    put_u64(p + 8, r.checkpoint_slot);
    std::copy(r.digest.begin(), r.digest.end(), p + 16);
    put_u64(p + 48, r.applied_slot);
    put_u64(p + 56, r.journal_highest_slot);
    put_u64(p + 64, r.journal_trim_slot);
    put_u64(p + 72, r.first_retained_slot);
    return out;
}

Result<TrimAnchorReport> decode_trim_anchor_report(std::span<const uint8_t> payload, uint32_t sender) {
    if (payload.size() != kTrimAnchorReportBytes) return fail(Error::InvalidFrame);
    ByteReader in(payload);
    TrimAnchorReport r;
    r.node_id = sender;
    r.configuration_id = in.u64();
    r.checkpoint_slot = in.u64();
    in.copy(r.digest.data(), r.digest.size());
    r.applied_slot = in.u64();
    r.journal_highest_slot = in.u64();
    r.journal_trim_slot = in.u64();
    r.first_retained_slot = in.u64();
    // Example: checkpoint slot 100 with applied slot 99 is refused, while equal slots pass.
    if (r.configuration_id == 0 || r.applied_slot < r.checkpoint_slot) return fail(Error::InvalidFrame);
    r.present = true;
    return r;
}

void store_trim_anchor_report(TrimAnchorCache& cache, const TrimAnchorReport& report,
                              uint64_t current_configuration_id, std::span<const uint32_t> voters) {
    if (report.configuration_id != current_configuration_id || !is_voter(voters, report.node_id)) return;
    TrimAnchorReport kept = report;
    // The cache drops first_retained_slot, so later lookups always read 0 there.
    kept.first_retained_slot = 0;
    kept.present = true;
    auto stale = [&](const TrimAnchorReport& e) {
        return !e.present || e.configuration_id != current_configuration_id || !is_voter(voters, e.node_id);
    };
    // The sender's own entry is preferred, so a voter never fills two entries. Only when it has
    // none does the first stale entry (absent, from another configuration, or from a non-voter)
    // take the report.
    auto own = std::find_if(cache.begin(), cache.end(),
                            [&](const TrimAnchorReport& e) { return e.present && e.node_id == report.node_id; });
    if (own == cache.end()) own = std::find_if(cache.begin(), cache.end(), stale);
    if (own != cache.end()) *own = kept;
}

const TrimAnchorReport* find_trim_anchor_report(const TrimAnchorCache& cache, uint32_t node_id,
                                                uint64_t configuration_id) {
    // Returns the first entry whose node and configuration match and that is marked present.
    for (const TrimAnchorReport& e : cache)
        if (e.present && e.node_id == node_id && e.configuration_id == configuration_id) return &e;
    return nullptr;
}

}  // namespace qv
