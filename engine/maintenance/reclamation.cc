#include "engine/maintenance/reclamation.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "engine/journal/journal_iterator.h"
#include "engine/store/durable_file.h"
#include "platform/failpoint.h"
#include "util/hex.h"

namespace qv {

namespace {

constexpr size_t kPayloadSubdirLength = 2;
constexpr size_t kPayloadLeafLength = 62;

// Removes the reclaimed segments from MANIFEST, then their files. Returns
// whether any went.
Result<bool> remove_reclaimed_segments(Engine& e, uint64_t point) {
    JournalWriter& journal = *e.journal;
    auto& listed = journal.sealed_segments;
    size_t count = 0;
    while (count < listed.size() && listed[count].last_slot <= point) count++;
    if (count == 0) return false;

    std::vector<ManifestSegment> removed;
    try {
        removed.assign(listed.begin(), listed.begin() + std::ptrdiff_t(count));
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    listed.erase(listed.begin(), listed.begin() + std::ptrdiff_t(count));
    // The files stay until MANIFEST no longer lists them: a crash in between
    // leaves unlisted segments, which the next open removes as strays.
    if (Status st = journal.write_manifest(); !st) {
        listed.insert(listed.begin(), removed.begin(), removed.end());
        return fail(st.error());
    }
    platform::Fs& fs = journal.fs();
    for (const ManifestSegment& segment : removed) {
        std::string name = segment_file_name(segment.first_slot);
        if (auto info = fs.stat_at(journal.consensus_dir(), name)) {
            journal.sealed_bytes = journal.sealed_bytes < info->size ? 0 : journal.sealed_bytes - info->size;
        }
        QV_TRY(delete_file_durably(fs, journal.consensus_dir(), name));
    }
    return true;
}

// The payload digests of every write entry in an accept or commit record the
// journal still holds, sorted. A write accepted but never committed keeps
// its payload: a later leader may still decide it.
Result<std::vector<Digest>> collect_live_digests(const JournalWriter& journal) {
    std::vector<Digest> live;
    JournalIterator it(journal, 0);
    for (;;) {
        QV_ASSIGN_OR_RETURN(std::optional<PersistRecord> record, it.next());
        if (!record) break;
        if (record->kind != JournalRecordKind::accept && record->kind != JournalRecordKind::commit) continue;
        if (!record->value.is_command(CommandKind::write)) continue;
        try {
            live.push_back(record->value.command.write.payload_digest);
        } catch (const std::bad_alloc&) {
            return fail(Error::OutOfMemory);
        }
    }
    std::sort(live.begin(), live.end());
    live.erase(std::unique(live.begin(), live.end()), live.end());
    return live;
}

// Removes every payload file of one payloads/<2 hex>/ folder that the live
// set does not name. Files that do not decode as a digest (temporary files
// of a store in progress among them) are not touched.
void remove_dead_payloads_in(Engine& e, platform::Dir root, const std::string& sub_name,
                             const std::vector<Digest>& live) {
    platform::Fs& fs = *e.fs;
    auto sub = fs.open_dir_at(root, sub_name, false);
    if (!sub) return;
    auto leaves = fs.list(*sub);
    bool removed_any = false;
    if (leaves) {
        for (const std::string& leaf : *leaves) {
            if (leaf.size() != kPayloadLeafLength) continue;
            Digest digest;
            if (!parse_hex_bytes_in_order(sub_name + leaf, digest)) continue;
            if (std::binary_search(live.begin(), live.end(), digest)) continue;
            if (e.payloads.remove_file(digest)) removed_any = true;
        }
    }
    // A delete lost to a power cut only brings back a file the next
    // collection removes again; the sync keeps the store's count honest.
    if (removed_any) (void)fs.sync_dir(*sub);
    fs.close(*sub);
}

void remove_dead_payloads(Engine& e, const std::vector<Digest>& live) {
    platform::Dir root = e.payloads.dir();
    auto subs = e.fs->list(root);
    if (!subs) return;
    for (const std::string& sub_name : *subs) {
        if (sub_name.size() == kPayloadSubdirLength) remove_dead_payloads_in(e, root, sub_name, live);
    }
}

}  // namespace

uint64_t reclamation_point(const Engine& e) {
    const AppliedState& a = e.applied;
    uint64_t point = e.trim.trim_slot;
    if (e.capabilities.has_local_store) point = std::min(point, a.durable_state_slot);
    if (e.retention_window != 0) {
        point = std::min(point, a.applied_slot < e.retention_window ? 0 : a.applied_slot - e.retention_window);
    }
    // A pin keeps every slot from its pinned slot on.
    for (uint8_t i = 0; i < e.trim.pin_count; i++) {
        uint64_t pinned = e.trim.pins[i].pinned_slot;
        point = std::min(point, pinned == 0 ? 0 : pinned - 1);
    }
    return point;
}

Status reclaim_storage(Engine& e) {
    if (e.trim.trim_slot == 0) return ok();
    uint64_t point = reclamation_point(e);
    if (point == 0) return ok();

    platform::check_failpoint(platform::failpoint::kBeforeSegmentUnlink);
    QV_ASSIGN_OR_RETURN(bool segments_removed, remove_reclaimed_segments(e, point));
    platform::check_failpoint(platform::failpoint::kAfterSegmentUnlink);

    if (!segments_removed && e.payload_gc_watermark >= e.trim.decision_slot) return ok();
    // The write executing outside the mutex has stored a payload no journal
    // record names yet; the next pass collects.
    if (e.write_executing) return ok();
    QV_ASSIGN_OR_RETURN(std::vector<Digest> live, collect_live_digests(*e.journal));
    platform::check_failpoint(platform::failpoint::kBeforePayloadGcPublish);
    remove_dead_payloads(e, live);
    platform::check_failpoint(platform::failpoint::kAfterPayloadGcPublish);
    e.payload_gc_watermark = e.trim.decision_slot;
    return ok();
}

}  // namespace qv
