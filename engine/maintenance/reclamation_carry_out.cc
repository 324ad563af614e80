// The file work of a reclamation pass, on whichever thread carries it out:
// nothing here touches the engine's state, only the writer's MANIFEST
// write (which orders itself against the owner's), files the owner no
// longer lists or never rewrites, and the payload store, which its own
// lock keeps consistent.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "engine/maintenance/reclamation.h"
#include "platform/failpoint.h"
#include "util/hex.h"

namespace qv {

namespace {

constexpr size_t kPayloadSubdirLength = 2;
constexpr size_t kPayloadLeafLength = 62;

// The segments are out of the durable MANIFEST: a crash part way leaves
// unlisted files, which the next open removes as strays. Each file's bytes
// come off the writer's count as it goes, so a pass stopped part way leaves
// the count equal to the files still there.
Status remove_segment_files(JournalWriter& journal, const std::vector<ManifestSegment>& segments) {
    platform::Fs& fs = journal.fs();
    const platform::Dir dir = journal.consensus_dir();
    for (const ManifestSegment& segment : segments) {
        const std::string name = segment_file_name(segment.first_slot);
        auto info = fs.stat_at(dir, name);
        Status removed = fs.unlink(dir, name);
        if (!removed && removed.error() != Error::FileNotFound) return removed;
        if (removed && info) journal.drop_sealed_bytes(info->size);
    }
    return fs.sync_dir(dir);
}

// The payload digests of every write entry in an accept or commit record of
// the snapshot, and those the core named, sorted. A write accepted but never
// committed keeps its payload: a later leader may still decide it.
Result<std::vector<Digest>> collect_live_digests(const ReclamationPlan& plan) {
    std::vector<Digest> live;
    try {
        live = plan.core_named;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    JournalIterator it(plan.journal);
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

struct Collection {
    PayloadStore& payloads;
    const std::vector<Digest>& live;
    const std::function<bool()>& cancelled;
    bool removed_any = false;
    bool whole = true;
};

// Removes every payload file of one payloads/<2 hex>/ folder that the live
// set does not name and the store does not keep. Files that do not decode
// as a digest (temporary files of a store in progress among them) are not
// touched.
void remove_dead_payloads_in(Collection& c, platform::Dir root, const std::string& sub_name) {
    platform::Fs& fs = c.payloads.fs();
    auto sub = fs.open_dir_at(root, sub_name, false);
    if (!sub) return;
    auto leaves = fs.list(*sub);
    bool removed_here = false;
    if (leaves) {
        for (const std::string& leaf : *leaves) {
            if (leaf.size() != kPayloadLeafLength) continue;
            Digest digest;
            if (!parse_hex_bytes_in_order(sub_name + leaf, digest)) continue;
            if (std::binary_search(c.live.begin(), c.live.end(), digest)) continue;
            if (c.cancelled()) {
                c.whole = false;
                break;
            }
            auto removed = c.payloads.remove_unless_kept(digest);
            if (!removed || !*removed) continue;
            removed_here = true;
            if (!c.removed_any) platform::check_failpoint(platform::failpoint::kDuringPayloadGc);
            c.removed_any = true;
        }
    }
    // A delete lost to a power cut only brings back a file the next
    // collection removes again; the sync keeps the store's count honest.
    if (removed_here) (void)fs.sync_dir(*sub);
    fs.close(*sub);
}

// Whether every folder was gone through.
bool remove_dead_payloads(Collection& c) {
    platform::Dir root = c.payloads.dir();
    auto subs = c.payloads.fs().list(root);
    if (!subs) return false;
    for (const std::string& sub_name : *subs) {
        if (!c.whole) break;
        if (sub_name.size() == kPayloadSubdirLength) remove_dead_payloads_in(c, root, sub_name);
    }
    return c.whole;
}

}  // namespace

ReclamationOutcome carry_out_reclamation(JournalWriter& journal, PayloadStore& payloads, const ReclamationPlan& plan,
                                         const std::function<bool()>& cancelled) {
    ReclamationOutcome out;
    platform::check_failpoint(platform::failpoint::kBeforeSegmentUnlink);
    if (cancelled()) return out;
    if (!plan.segments.empty()) {
        if (Status written = journal.publish_manifest(plan.manifest); !written) {
            out.status = written;
            return out;
        }
        out.manifest_written = true;
        platform::check_failpoint(platform::failpoint::kAfterReclaimManifest);
        if (Status removed = remove_segment_files(journal, plan.segments); !removed) {
            out.status = removed;
            return out;
        }
    }
    platform::check_failpoint(platform::failpoint::kAfterSegmentUnlink);

    if (!plan.collect || cancelled()) return out;
    auto live = collect_live_digests(plan);
    if (!live) {
        out.status = fail(live.error());
        return out;
    }
    platform::check_failpoint(platform::failpoint::kBeforePayloadGcPublish);
    Collection collection{payloads, *live, cancelled};
    out.collected = remove_dead_payloads(collection);
    platform::check_failpoint(platform::failpoint::kAfterPayloadGcPublish);
    return out;
}

}  // namespace qv
