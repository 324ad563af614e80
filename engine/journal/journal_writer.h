// The consensus journal's writer: appends the core's persist records to the
// active segment, seals full segments, and keeps MANIFEST (the sealed list
// and the journal's summary) in step. Appends never sync; the pump syncs the
// active segment once per step when the records require it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "engine/consensus/paxos_output.h"
#include "engine/consensus/paxos_value.h"
#include "engine/journal/manifest_format.h"
#include "engine/journal/segment_format.h"
#include "engine/journal/segment_reader.h"
#include "engine/journal/trim_format.h"
#include "platform/fs.h"
#include "util/hash.h"
#include "util/result.h"

namespace qv {

struct ActiveSegment {
    platform::File file;
    uint64_t end_offset = 0;
    uint64_t first_slot = 0;
    uint64_t highest_slot = 0;
    // The lowest slot a record names (UINT64_MAX while none does; 0 when not
    // known): a late commit may lie below the first slot.
    uint64_t lowest_slot = 0;
    uint64_t record_count = 0;
    Ballot highest_ballot;
    std::vector<SegmentIndexEntry> index;
    bool sealed = false;
    std::unique_ptr<Sha256> hash;  // over every byte written to the file
};

// A MANIFEST encoded from the writer's state, to be written by any thread.
struct ManifestWrite {
    uint64_t generation = 0;
    std::vector<uint8_t> bytes;
};

// Where a stop sign's commit record lies: its sequence and its slot. A
// commit names its slot but not its configuration. A configuration's member
// journals the commit of the stop sign that ends it before any record of the
// next one, and (once it holds it) no commit past it in its own; a member
// that ran before configurations were kept to their end may hold commits of
// the old configuration past the stop sign, journaled ahead of it. So a
// commit record of a slot past a stop sign whose commit follows it in the
// journal is the old configuration's, and void: the slot belongs to the
// next one, whose own commit comes after the stop sign's.
struct StopCommit {
    uint64_t sequence = 0;
    uint64_t slot = 0;
    // The configuration the stop sign begins.
    uint64_t next_configuration_id = 0;
};

// Whether the journal holds the commit of the stop sign that began
// `configuration_id`.
bool holds_start_of(const std::vector<StopCommit>& stops, uint64_t configuration_id);

// Whether the commit record `sequence` of `slot` is void by that rule.
bool commit_superseded(const std::vector<StopCommit>& stops, uint64_t sequence, uint64_t slot);

class JournalWriter {
public:
    JournalWriter(platform::Fs& fs, platform::Dir consensus_dir, const DatabaseId& database_id);
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    // Creates consensus/ in the data directory (or reuses one that holds
    // nothing of a journal) with a first MANIFEST (generation 2) and the
    // segment of slot 1.
    static Result<std::unique_ptr<JournalWriter>> create_fresh(platform::Fs& fs, platform::Dir data_dir,
                                                               const DatabaseId& database_id);

    // Appends each record in order, sealing a full segment first. No sync.
    Status append(std::span<const PersistRecord> records);
    // Makes every appended record durable.
    Status sync();
    // Writes MANIFEST from the writer's state, generation + 1.
    Status write_manifest();
    // write_manifest in two steps, so that the write may leave the owner's
    // thread: the encoding (generation + 1, TooManySegments), then the
    // durable write, on any thread. A later generation already written
    // stands for an earlier one, whose outcome is then that write's: an
    // older MANIFEST never replaces a newer one.
    Result<ManifestWrite> prepare_manifest();
    Status publish_manifest(const ManifestWrite& write);
    // Creates the segment named by `first_slot` (never over an existing file)
    // and makes it the active segment.
    Status create_segment(uint64_t first_slot, const Digest& previous_digest);
    // Seals the active segment, lists it in MANIFEST and starts the next one.
    Status seal();
    // Lists an already sealed active segment (its trailer on disk) and starts
    // the next segment: the end of a seal that a crash interrupted.
    Status finish_seal(const SegmentTrailer& trailer, uint64_t file_size);

    // The first slot the journal still holds.
    uint64_t first_retained_slot() const;
    // What is known of a sealed segment beyond MANIFEST, from the appends
    // and the seal, or from the open's verification and replay.
    struct SealedFacts {
        // As verified whole: a reader need not hash the file again.
        SealedSegmentShape shape;
        // The lowest slot a record names (UINT64_MAX for none).
        uint64_t lowest_slot = 0;
    };
    // By first slot; a segment missing here (one a failed reclamation pass
    // gave back) is verified again when read.
    const std::map<uint64_t, SealedFacts>& sealed_facts() const { return sealed_facts_; }
    // The lowest slot a record names in the sealed segment that begins at
    // `first_slot` (UINT64_MAX for none), or 0 when not known.
    uint64_t sealed_lowest_slot(uint64_t first_slot) const;
    void note_sealed_segment(uint64_t first_slot, const SealedFacts& facts);
    platform::Fs& fs() const { return *fs_; }
    platform::Dir consensus_dir() const { return consensus_dir_; }
    const DatabaseId& database_id() const { return database_id_; }
    const Digest& last_sealed_digest() const;

    // State, in the shape MANIFEST records it.
    ActiveSegment active;
    uint64_t manifest_generation = 0;
    std::vector<ManifestSegment> sealed_segments;
    uint64_t active_first_slot = 0;
    uint64_t next_sequence = 1;
    uint64_t highest_journaled_slot = 0;
    uint64_t highest_decided_slot = 0;  // reported by the engine
    Ballot highest_ballot;
    TrimMarker trim_marker;
    // Every stop sign's commit the journal holds, in journal order: from
    // the open's replay, then from the appends.
    std::vector<StopCommit> stop_commits;
    // The bytes of the sealed segment files: added by the owner as each is
    // sealed, taken off by a reclamation pass, off the owner's mutex, as
    // each file goes, so status reads them right while a pass runs.
    std::atomic<uint64_t> sealed_bytes = 0;
    // Takes a removed file's bytes off, never below 0.
    void drop_sealed_bytes(uint64_t n);

private:
    Status append_run(std::span<const PersistRecord> records);
    void close_active();

    platform::Fs* fs_;
    platform::Dir consensus_dir_;
    DatabaseId database_id_;
    std::map<uint64_t, SealedFacts> sealed_facts_;
    // Guards the two below; held across each MANIFEST write.
    std::mutex manifest_lock_;
    uint64_t published_generation_ = 0;
    Error published_error_ = Error::None;
};

// Writes TRIM durably in consensus/.
Status write_trim_record(platform::Fs& fs, platform::Dir consensus_dir, const TrimState& trim);

// Opens a file of a directory by name, syncs it and closes it.
Status sync_file_by_path(platform::Fs& fs, platform::Dir dir, std::string_view name);

}  // namespace qv
