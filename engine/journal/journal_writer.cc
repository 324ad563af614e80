/*
 * Turns the core's persist records into journal segment files and keeps MANIFEST in step with
 * them. append cuts the records into runs that fit the active segment's record limit, sealing the
 * segment when it is full. append_run writes each run in one pwrite and then updates the segment's
 * hash, index, slot range and ballot, along with the writer-wide sequence, highest slot and
 * stop-sign commits. seal writes and syncs the trailer, and finish_seal lists the segment in
 * MANIFEST before create_segment starts the next one, whose header carries the sealed digest.
 * MANIFEST writes pass through prepare_manifest, which takes the next generation, and
 * publish_manifest, which serializes them under a lock.
 */
#include "engine/journal/journal_writer.h"

#include <algorithm>

#include "engine/consensus/core_fatal.h"
#include "engine/store/data_dir.h"
#include "engine/store/durable_file.h"

namespace qv {

// Walks back from the newest stop commit while each was journaled after `sequence`, which relies
// on `stops` being in journal order. Example: with stops {seq 10, slot 50}, a commit of seq 7 for
// slot 60 is superseded, since 10 > 7 and 50 < 60. A commit of seq 12 for slot 60 is not, because
// the walk stops at once.
bool commit_superseded(const std::vector<StopCommit>& stops, uint64_t sequence, uint64_t slot) {
    for (auto it = stops.rbegin(); it != stops.rend() && it->sequence > sequence; ++it)
        if (it->slot < slot) return true;
    return false;
}

bool holds_start_of(const std::vector<StopCommit>& stops, uint64_t configuration_id) {
    return std::any_of(stops.begin(), stops.end(),
                       [&](const StopCommit& s) { return s.next_configuration_id == configuration_id; });
}

namespace {

// Only promises and accepts carry a ballot that raises the segment's and the journal's highest
// ballot.
bool raises_ballot(JournalRecordKind kind) {
    return kind == JournalRecordKind::promise || kind == JournalRecordKind::accept;
}

}  // namespace

JournalWriter::JournalWriter(platform::Fs& fs, platform::Dir consensus_dir, const DatabaseId& database_id)
    : fs_(&fs), consensus_dir_(consensus_dir), database_id_(database_id) {}

JournalWriter::~JournalWriter() {
    close_active();
    if (consensus_dir_.valid()) fs_->close(consensus_dir_);
}

// The handle is reset after closing, so a second call, such as finish_seal's after seal, closes
// nothing again.
void JournalWriter::close_active() {
    if (active.file.valid()) fs_->close(active.file);
    active.file = {};
}

Result<std::unique_ptr<JournalWriter>> JournalWriter::create_fresh(platform::Fs& fs, platform::Dir data_dir,
                                                                   const DatabaseId& database_id) {
    QV_ASSIGN_OR_RETURN(platform::Dir dir, fs.open_dir_at(data_dir, data_dir_name::kConsensus, true, 0777));
    auto writer = std::make_unique<JournalWriter>(fs, dir, database_id);
    // An earlier first open that crashed may have left temporary files.
    QV_TRY(remove_temporary_files(fs, dir));
    // Generation 1 here makes write_manifest publish generation 2. The segment of slot 1 has no
    // predecessor, so its previous digest is empty.
    writer->manifest_generation = 1;
    writer->active_first_slot = 1;
    writer->next_sequence = 1;
    QV_TRY(writer->write_manifest());
    QV_TRY(writer->create_segment(1, Digest{}));
    return writer;
}

uint64_t JournalWriter::first_retained_slot() const {
    // With nothing sealed, the active segment holds the oldest slots.
    return sealed_segments.empty() ? active_first_slot : sealed_segments.front().first_slot;
}

uint64_t JournalWriter::sealed_lowest_slot(uint64_t first_slot) const {
    auto it = sealed_facts_.find(first_slot);
    // 0 stands for a segment this writer has no facts for.
    return it == sealed_facts_.end() ? 0 : it->second.lowest_slot;
}

void JournalWriter::note_sealed_segment(uint64_t first_slot, const SealedFacts& facts) {
    sealed_facts_[first_slot] = facts;
    // Segments reclaimed since are forgotten here.
    sealed_facts_.erase(sealed_facts_.begin(), sealed_facts_.lower_bound(first_retained_slot()));
}

const Digest& JournalWriter::last_sealed_digest() const {
    static const Digest kNone{};
    // A static empty digest lets a reference be returned when no segment is sealed.
    return sealed_segments.empty() ? kNone : sealed_segments.back().digest;
}

Status JournalWriter::append(std::span<const PersistRecord> records) {
    while (!records.empty()) {
        if (!active.file.valid() || active.sealed || active.record_count > kSegmentRecordLimit) {
            paxos_fatal("journal: append to a segment that is sealed, closed or over-full");
        }
        // A full segment is sealed before the run is sized, so the new segment starts at count 0.
        if (active.record_count == kSegmentRecordLimit) QV_TRY(seal());
        // Example: with 3 records of room and 5 records to write, a run of 3 is written, then the
        // loop seals and writes the other 2.
        size_t run = size_t(std::min<uint64_t>(records.size(), kSegmentRecordLimit - active.record_count));
        QV_TRY(append_run(records.first(run)));
        records = records.subspan(run);
    }
    return ok();
}

// The records of one run go to the file in one write: the same bytes, in the
// same order, as one write each.
Status JournalWriter::append_run(std::span<const PersistRecord> records) {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> ends;  // each record's end within `bytes`
    bytes.reserve(records.size() * 256);
    ends.reserve(records.size());
    // Sequences are numbered locally; writer state changes only after the pwrite succeeds, so a
    // failed write leaves the sequence, offsets and hash as they were.
    uint64_t sequence = next_sequence;
    for (const PersistRecord& record : records) {
        std::vector<uint8_t> payload = encode_record_payload(record);
        if (payload.size() > kMaxRecordPayload) paxos_fatal("journal: record payload above 586 bytes");
        auto header = encode_record_header(uint8_t(record.kind), sequence++, record_header_slot(record), payload);
        bytes.insert(bytes.end(), header.begin(), header.end());
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        ends.push_back(bytes.size());
    }
    QV_TRY(fs_->pwrite(active.file, active.end_offset, bytes));

    // The hash takes exactly the bytes written, so the trailer's digest covers the whole file.
    active.hash->update(bytes);
    uint64_t start = active.end_offset;
    for (size_t i = 0; i < records.size(); i++) {
        const PersistRecord& record = records[i];
        uint64_t slot = record_header_slot(record);
        // Every kSegmentIndexStride-th record by count gets an index entry at its start offset,
        // unless it names no slot (slot 0).
        if (active.record_count % kSegmentIndexStride == 0 && slot != 0) {
            active.index.push_back({slot, active.end_offset});
        }
        if (raises_ballot(record.kind)) {
            active.highest_ballot = std::max(active.highest_ballot, record.ballot);
            highest_ballot = std::max(highest_ballot, record.ballot);
        }
        // `ends` are offsets within `bytes`, so adding them to the run's start offset gives file
        // offsets.
        active.end_offset = start + ends[i];
        active.record_count++;
        active.highest_slot = std::max(active.highest_slot, slot);
        if (slot != 0) active.lowest_slot = std::min(active.lowest_slot, slot);
        highest_journaled_slot = std::max(highest_journaled_slot, slot);
        if (record.kind == JournalRecordKind::commit && record.value.is_stop())
            stop_commits.push_back({next_sequence, record.slot, record.value.stop.next_configuration_id});
        next_sequence++;
    }
    return ok();
}

Status JournalWriter::sync() { return fs_->sync(active.file); }

Status JournalWriter::write_manifest() {
    QV_ASSIGN_OR_RETURN(ManifestWrite write, prepare_manifest());
    return publish_manifest(write);
}

Result<ManifestWrite> JournalWriter::prepare_manifest() {
    // This is checked before the generation is taken, so a refused MANIFEST consumes no
    // generation.
    if (sealed_segments.size() > kMaxManifestSegments) return fail(Error::TooManySegments);
    Manifest m;
    m.generation = manifest_generation + 1;
    m.database_id = database_id_;
    m.highest_ballot = highest_ballot;
    m.decided_slot = highest_decided_slot;
    m.trim = trim_marker;
    m.active_first_slot = active_first_slot;
    m.sealed = sealed_segments;
    QV_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, encode_manifest(m));
    // The generation is consumed even if publish_manifest later fails.
    manifest_generation = m.generation;
    return ManifestWrite{m.generation, std::move(bytes)};
}

Status JournalWriter::publish_manifest(const ManifestWrite& write) {
    std::lock_guard lock(manifest_lock_);
    // An equal or later generation already written answers for this one, with that write's error.
    if (published_generation_ >= write.generation) {
        if (published_error_ != Error::None) return fail(published_error_);
        return ok();
    }
    Status written = write_file_durably(*fs_, consensus_dir_, data_dir_name::kManifest, write.bytes);
    // The generation and error are recorded on failure too, so an older MANIFEST prepared earlier
    // never overwrites it afterwards.
    published_generation_ = write.generation;
    published_error_ = written ? Error::None : written.error();
    return written;
}

Status JournalWriter::create_segment(uint64_t first_slot, const Digest& previous_digest) {
    close_active();
    // A crash leftover under this name is never overwritten.
    const platform::OpenFlags flags = platform::fresh_private_file();
    std::string name = segment_file_name(first_slot);
    QV_ASSIGN_OR_RETURN(platform::File file, fs_->open_at(consensus_dir_, name, flags));
    auto header = encode_segment_header({database_id_, first_slot, previous_digest});
    // The header and the new name are durable before any record can be
    // reported durable in this segment, so recovery always finds a whole
    // header under a name MANIFEST points to.
    Status written = fs_->pwrite(file, 0, header);
    if (written) written = fs_->sync(file);
    // The directory sync makes the new name durable along with the header.
    if (written) written = fs_->sync_dir(consensus_dir_);
    // On failure there is no open active segment, since close_active already ran.
    if (!written) {
        fs_->close(file);
        return written;
    }
    active = ActiveSegment{};
    active.file = file;
    active.end_offset = header.size();
    active.first_slot = first_slot;
    // UINT64_MAX marks that no record has named a slot yet.
    active.lowest_slot = UINT64_MAX;
    active.hash = std::make_unique<Sha256>();
    // The hash starts with the header, so the digest covers the file from byte 0.
    active.hash->update(header);
    active_first_slot = first_slot;
    return ok();
}

Status JournalWriter::seal() {
    SegmentTrailer t;
    t.highest_slot = active.highest_slot;
    t.record_count = active.record_count;
    t.highest_ballot = active.highest_ballot;
    t.decided_slot = highest_decided_slot;
    t.index = active.index;
    std::vector<uint8_t> bytes = encode_trailer_body(t);
    active.hash->update(bytes);
    t.digest = active.hash->finish();
    // The digest covers the trailer body as well, and finish_trailer then adds the digest to the
    // bytes.
    finish_trailer(bytes, t.digest);
    QV_TRY(fs_->pwrite(active.file, active.end_offset, bytes));
    QV_TRY(fs_->sync(active.file));
    active.sealed = true;
    return finish_seal(t, active.end_offset + bytes.size());
}

void JournalWriter::drop_sealed_bytes(uint64_t n) {
    uint64_t now = sealed_bytes.load();
    // compare_exchange_weak reloads `now` on failure, so a concurrent add is not lost; the result
    // is clamped at 0.
    while (!sealed_bytes.compare_exchange_weak(now, now < n ? 0 : now - n)) {
    }
}

Status JournalWriter::finish_seal(const SegmentTrailer& trailer, uint64_t file_size) {
    close_active();
    // close_active leaves `sealed` as it was, so it is set here; append then refuses until
    // create_segment replaces `active`.
    active.sealed = true;
    sealed_bytes += file_size;
    // A segment that named no slot still spans its first slot. Example: with first slot 100 and
    // highest slot 0, last is 100 and the next segment begins at 101.
    uint64_t last = std::max(trailer.highest_slot, active_first_slot);
    sealed_segments.push_back({active_first_slot, last, trailer.digest});
    // Written and hashed here, or verified whole by the open that finishes
    // the seal: readers need not hash it again.
    const SealedSegmentShape shape{file_size, file_size - trailer_size(trailer.index.size())};
    note_sealed_segment(active_first_slot, {shape, active.lowest_slot});
    active_first_slot = last + 1;
    // MANIFEST lists the sealed segment before the next one exists: a crash
    // in between leaves a listed segment and a missing active one, which
    // recovery creates.
    QV_TRY(write_manifest());
    return create_segment(active_first_slot, trailer.digest);
}

Status write_trim_record(platform::Fs& fs, platform::Dir consensus_dir, const TrimState& trim) {
    auto bytes = encode_trim_record(trim);
    return write_file_durably(fs, consensus_dir, data_dir_name::kTrim, bytes);
}

Status sync_file_by_path(platform::Fs& fs, platform::Dir dir, std::string_view name) {
    platform::OpenFlags flags;
    // A symbolic link under `name` is not followed.
    flags.nofollow = true;
    QV_ASSIGN_OR_RETURN(platform::File file, fs.open_at(dir, name, flags));
    Status synced = fs.sync(file);
    fs.close(file);
    return synced;
}

}  // namespace qv
