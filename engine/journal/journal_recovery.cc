/*
 * Opens the consensus journal at engine start. A missing directory, or one holding only temporary
 * files, yields a fresh journal. Otherwise MANIFEST is read, segment files it does not name are
 * deleted, and the active segment is settled: an interrupted seal is finished, a missing file is
 * created, or a torn tail is cut. Every sealed segment is then verified and replayed into a new
 * AcceptorState, followed by the active segment up to its repaired end, and the trim file is
 * reconciled with the trim marker the replay produced. The writer's fields must be set from
 * MANIFEST before resolve_active and replay run, because both read them.
 */
#include "engine/journal/journal_recovery.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/journal/manifest_format.h"
#include "engine/journal/replay.h"
#include "engine/journal/segment_reader.h"
#include "engine/store/data_dir.h"
#include "engine/store/durable_file.h"

namespace qv {

namespace {

// The chunk size of each pread, both for zero checks and for hashing a prefix.
constexpr size_t kHashChunk = 65536;

bool is_hex_stem(std::string_view stem) {
    return std::all_of(stem.begin(), stem.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// A crash during the very first open leaves consensus/ empty or holding
// temporary files only: that counts as absent. Anything else without MANIFEST
// is a journal that lost it, never one to start afresh.
bool holds_journal(const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [](const std::string& n) { return !is_temporary_name(n); });
}

// Keeps the active file and every sealed file MANIFEST names, and unlinks any other file with a
// segment name. A segment-named file whose stem is not hex fails the open with CorruptJournal
// instead of being removed. The directory is synced only when something was unlinked.
Status remove_stray_segments(platform::Fs& fs, platform::Dir dir, const std::vector<std::string>& names,
                             const Manifest& m) {
    std::vector<std::string> keep;
    keep.push_back(segment_file_name(m.active_first_slot));
    for (const ManifestSegment& s : m.sealed) keep.push_back(segment_file_name(s.first_slot));
    bool removed = false;
    for (const std::string& n : names) {
        auto stem = segment_file_stem(n);
        if (!stem) continue;
        if (!is_hex_stem(*stem)) return fail(Error::CorruptJournal);
        if (std::find(keep.begin(), keep.end(), n) != keep.end()) continue;
        Status st = fs.unlink(dir, n);
        if (!st && st.error() != Error::FileNotFound) return st;
        removed = true;
    }
    if (removed) QV_TRY(fs.sync_dir(dir));
    return ok();
}

// Folds the reader's format errors and a missing segment into CorruptJournal, since every segment
// MANIFEST names must exist and parse; all other errors pass through unchanged.
Status as_corrupt_journal(Error e) {
    if (e == Error::CorruptSegment || e == Error::UnsupportedSegmentVersion || e == Error::FileNotFound) {
        return fail(Error::CorruptJournal);
    }
    return fail(e);
}

// Returns true when every byte in [from, to) is zero, which includes an empty range. A short read
// or a nonzero byte returns false and leaves error untouched; a read failure returns false and
// sets error.
bool all_zero(platform::Fs& fs, platform::File f, uint64_t from, uint64_t to, Status& error) {
    std::vector<uint8_t> chunk(kHashChunk);
    for (uint64_t at = from; at < to;) {
        std::span<uint8_t> part(chunk.data(), size_t(std::min<uint64_t>(chunk.size(), to - at)));
        auto n = fs.pread(f, at, part);
        if (!n) {
            error = fail(n.error());
            return false;
        }
        if (*n != part.size()) return false;
        if (std::any_of(part.begin(), part.end(), [](uint8_t b) { return b != 0; })) return false;
        at += part.size();
    }
    return true;
}

struct ScanResult {
    uint64_t end = 0;
    uint64_t record_count = 0;
    uint64_t highest_slot = 0;
    std::vector<SegmentIndexEntry> index;
};

// Reads the active segment's records while they pass the record checks, and
// cuts what a crash left after the last good one: a partial header, a record
// that runs past the end of the file, an unverified trailer or zeros. A
// complete record that fails its checks is never cut.
Result<ScanResult> scan_active(platform::Fs& fs, platform::File f, uint64_t size) {
    ScanResult s;
    uint64_t pos = kSegmentHeaderSize;
    for (;;) {
        // size is at least kSegmentHeaderSize here, because resume_active rewrites a short file to
        // a whole header first. pos only moves past records that fit in the file, so this
        // subtraction cannot wrap.
        uint64_t left = size - pos;
        if (left == 0) break;
        bool torn = left < kRecordHeaderSize;
        Error failure = Error::None;
        if (!torn) {
            std::array<uint8_t, kRecordHeaderSize> head;
            QV_ASSIGN_OR_RETURN(size_t n, fs.pread(f, pos, head));
            if (n != head.size()) {
                torn = true;
            } else if (auto h = decode_record_header(head); !h) {
                failure = h.error();
            } else if (h->payload_length > left - kRecordHeaderSize) {
                torn = true;
            } else {
                std::vector<uint8_t> payload(h->payload_length);
                QV_ASSIGN_OR_RETURN(size_t got, fs.pread(f, pos + kRecordHeaderSize, payload));
                if (got != payload.size()) {
                    torn = true;
                } else if (!record_crc_matches(head, payload)) {
                    failure = Error::CorruptSegment;
                } else {
                    // A record past the segment's record limit cannot be a crash remnant, so the
                    // open fails instead of cutting it.
                    if (s.record_count == kSegmentRecordLimit) return fail(Error::CorruptJournal);
                    // Only records whose count is a multiple of kSegmentIndexStride get an index
                    // entry; a record at such a position with slot 0 leaves no entry.
                    if (s.record_count % kSegmentIndexStride == 0 && h->slot != 0) {
                        s.index.push_back({h->slot, pos});
                    }
                    s.record_count++;
                    s.highest_slot = std::max(s.highest_slot, h->slot);
                    pos += kRecordHeaderSize + h->payload_length;
                    continue;
                }
            }
            // A complete record that fails its checks is cut only when the rest of the file is
            // zeros, or when it lies after a full segment's last record within trailer size. A
            // read error during the zero check fails the open.
            if (!torn) {
                Status read_error = ok();
                if (all_zero(fs, f, pos, size, read_error)) {
                    torn = true;
                } else {
                    QV_TRY(read_error);
                    // Only a full segment is ever sealed, and nothing but its
                    // trailer can follow its last record: whatever of a
                    // trailer reached the disk (its start included or not)
                    // is an interrupted seal. Elsewhere it is damage.
                    torn = s.record_count == kSegmentRecordLimit && left <= kMaxTrailerSize;
                }
            }
        }
        // A tail that is neither torn, zeros nor a seal remnant is damage:
        // UnsupportedSegmentVersion is reported as CorruptJournal, and any other check failure as
        // CorruptSegment.
        if (!torn) {
            return fail(failure == Error::UnsupportedSegmentVersion ? Error::CorruptJournal : Error::CorruptSegment);
        }
        // The truncation is synced before the scan ends, so the repaired length is durable before
        // any append lands after it.
        QV_TRY(fs.truncate(f, pos));
        QV_TRY(fs.sync(f));
        break;
    }
    s.end = pos;
    return s;
}

Result<std::unique_ptr<Sha256>> hash_prefix(platform::Fs& fs, platform::File f, uint64_t end) {
    // Hashes from offset 0, header included, up to the last kept record, so the writer's running
    // hash resumes exactly where the appends will continue; a short read fails with
    // CorruptJournal.
    auto hash = std::make_unique<Sha256>();
    std::vector<uint8_t> chunk(kHashChunk);
    for (uint64_t at = 0; at < end;) {
        std::span<uint8_t> part(chunk.data(), size_t(std::min<uint64_t>(chunk.size(), end - at)));
        QV_ASSIGN_OR_RETURN(size_t n, fs.pread(f, at, part));
        if (n != part.size()) return fail(Error::CorruptJournal);
        hash->update(part);
        at += n;
    }
    return hash;
}

// Opens the unsealed active segment, checks its header against MANIFEST,
// repairs its tail and hands the writer the segment's state.
Status resume_active(JournalWriter& w, const std::string& name) {
    platform::Fs& fs = w.fs();
    platform::OpenFlags flags;
    flags.write = true;
    flags.nofollow = true;
    QV_ASSIGN_OR_RETURN(platform::File f, fs.open_at(w.consensus_dir(), name, flags));
    w.active.file = f;  // owned by the writer from here on
    QV_ASSIGN_OR_RETURN(platform::FileInfo info, fs.stat(f));
    SegmentHeader expected{w.database_id(), w.active_first_slot, w.last_sealed_digest()};
    auto header_bytes = encode_segment_header(expected);
    if (info.size < kSegmentHeaderSize) {
        // Created, but its header never reached the disk whole: it holds no
        // record. Anything but a prefix of that header (or zeros) is damage.
        std::array<uint8_t, kSegmentHeaderSize> bytes{};
        QV_ASSIGN_OR_RETURN(size_t n, fs.pread(f, 0, bytes));
        bool prefix = std::equal(bytes.begin(), bytes.begin() + n, header_bytes.begin());
        bool zeros = std::all_of(bytes.begin(), bytes.begin() + n, [](uint8_t b) { return b == 0; });
        // The bytes read must cover exactly the size stat reported, and they must be either a
        // prefix of the expected header or all zeros.
        if (n != info.size || (!prefix && !zeros)) return fail(Error::CorruptJournal);
        QV_TRY(fs.truncate(f, 0));
        QV_TRY(fs.pwrite(f, 0, header_bytes));
        QV_TRY(fs.sync(f));
        // Updated so the scan starts right after the newly written header, with no record area
        // yet.
        info.size = kSegmentHeaderSize;
    } else {
        std::array<uint8_t, kSegmentHeaderSize> bytes;
        QV_ASSIGN_OR_RETURN(size_t n, fs.pread(f, 0, bytes));
        auto h = decode_segment_header(std::span<const uint8_t>(bytes.data(), n));
        if (!h || h->database_id != expected.database_id || h->first_slot != expected.first_slot ||
            (!w.sealed_segments.empty() && h->previous_digest != expected.previous_digest)) {
            return fail(Error::CorruptJournal);
        }
    }
    QV_ASSIGN_OR_RETURN(ScanResult s, scan_active(fs, f, info.size));
    QV_ASSIGN_OR_RETURN(w.active.hash, hash_prefix(fs, f, s.end));
    w.active.end_offset = s.end;
    w.active.first_slot = w.active_first_slot;
    w.active.highest_slot = s.highest_slot;
    w.active.record_count = s.record_count;
    w.active.index = std::move(s.index);
    w.active.sealed = false;
    return ok();
}

// Resolves the file MANIFEST names as active: a sealed one gets its seal
// finished, a missing one is created, any other is repaired.
Status resolve_active(JournalWriter& w) {
    std::string name = segment_file_name(w.active_first_slot);
    // A valid trailer on the file MANIFEST still names as active means the seal reached the
    // segment but not MANIFEST, so the seal is finished instead of the file being repaired.
    auto sealed = verify_sealed_segment(w.fs(), w.consensus_dir(), name);
    if (sealed) {
        const SegmentHeader& h = sealed->reader.header();
        if (h.database_id != w.database_id() || h.first_slot != w.active_first_slot ||
            (!w.sealed_segments.empty() && h.previous_digest != w.last_sealed_digest())) {
            return fail(Error::CorruptJournal);
        }
        uint64_t size = sealed->reader.file_size();
        sealed->reader.close();
        // The trailer's highest ballot is folded into the writer before finish_seal, so the
        // writer's ballot never drops below what the sealed file records.
        w.highest_ballot = std::max(w.highest_ballot, sealed->trailer.highest_ballot);
        return w.finish_seal(sealed->trailer, size);
    }
    // Any other verification failure treats the file as unsealed, and resume_active repairs its
    // tail.
    if (sealed.error() == Error::FileNotFound) return w.create_segment(w.active_first_slot, w.last_sealed_digest());
    return resume_active(w, name);
}

// What replaying one segment saw besides the records' effects.
struct SegmentSeen {
    Ballot highest_ballot;
    // Stays at UINT64_MAX when no record in the segment carries a nonzero slot.
    uint64_t lowest_slot = UINT64_MAX;
};

Result<SegmentSeen> replay_segment(JournalWriter& w, SegmentReader& reader, ReplayState& state) {
    SegmentSeen seen;
    for (;;) {
        auto next = reader.next();
        // Reader errors go through as_corrupt_journal, so a bad record inside a segment MANIFEST
        // names is reported as CorruptJournal.
        if (!next) return fail(as_corrupt_journal(next.error()).error());
        if (!*next) return seen;
        QV_ASSIGN_OR_RETURN(PersistRecord r, replay_record(w, **next, state));
        if (r.kind == JournalRecordKind::promise || r.kind == JournalRecordKind::accept) {
            seen.highest_ballot = std::max(seen.highest_ballot, r.ballot);
        }
        if (uint64_t slot = record_header_slot(r); slot != 0) seen.lowest_slot = std::min(seen.lowest_slot, slot);
    }
}

Status raise_promise(AcceptorState& state, const Ballot& ballot) {
    // Only a strictly higher ballot is applied, so the acceptor's promise never goes down and
    // equal ballots change nothing.
    if (!(ballot > state.promised)) return ok();
    PersistRecord promise;
    promise.kind = JournalRecordKind::promise;
    promise.ballot = ballot;
    return apply_acceptor_record(state, promise);
}

Status replay_sealed(JournalWriter& w, ReplayState& state) {
    // Reset here because it is summed anew from each sealed file's size below.
    w.sealed_bytes = 0;
    for (size_t i = 0; i < w.sealed_segments.size(); i++) {
        const ManifestSegment& entry = w.sealed_segments[i];
        auto v = verify_sealed_segment(w.fs(), w.consensus_dir(), segment_file_name(entry.first_slot));
        if (!v) return as_corrupt_journal(v.error());
        const SegmentHeader& h = v->reader.header();
        // MANIFEST's last slot must equal the trailer's highest slot, or the first slot when that
        // is larger. For example, with first slot 100 and a trailer highest slot of 0, the last
        // slot must be 100.
        if (h.database_id != w.database_id() || h.first_slot != entry.first_slot ||
            v->trailer.digest != entry.digest ||
            (i > 0 && h.previous_digest != w.sealed_segments[i - 1].digest) ||
            std::max(v->trailer.highest_slot, entry.first_slot) != entry.last_slot) {
            return fail(Error::CorruptJournal);
        }
        // The promise is raised to the trailer's ballot before the records are replayed.
        QV_TRY(raise_promise(state.acceptor, v->trailer.highest_ballot));
        w.highest_ballot = std::max(w.highest_ballot, v->trailer.highest_ballot);
        w.sealed_bytes += v->reader.file_size();
        const SealedSegmentShape shape = v->shape();
        QV_ASSIGN_OR_RETURN(SegmentSeen seen, replay_segment(w, v->reader, state));
        // Records the file's shape and lowest slot, so iterators later reopen this segment without
        // hashing it again and skip it by its lowest slot.
        w.note_sealed_segment(entry.first_slot, {shape, seen.lowest_slot});
    }
    return ok();
}

Status replay_active(JournalWriter& w, ReplayState& state) {
    auto reader = SegmentReader::open(w.fs(), w.consensus_dir(), segment_file_name(w.active_first_slot));
    if (!reader) return as_corrupt_journal(reader.error());
    // The end is the one resume_active repaired to or finish_seal set, so resolve_active must run
    // first.
    reader->set_end(w.active.end_offset);
    QV_ASSIGN_OR_RETURN(SegmentSeen seen, replay_segment(w, *reader, state));
    w.active.highest_ballot = seen.highest_ballot;
    w.active.lowest_slot = seen.lowest_slot;
    return ok();
}

Result<TrimState> read_trim(platform::Fs& fs, platform::Dir dir) {
    platform::OpenFlags flags;
    flags.nofollow = true;
    auto f = fs.open_at(dir, data_dir_name::kTrim, flags);
    if (!f) {
        // With no trim file, the default TrimState is returned.
        if (f.error() == Error::FileNotFound) return TrimState{};
        return fail(f.error());
    }
    std::array<uint8_t, kTrimRecordSize> bytes;
    auto n = fs.pread(*f, 0, bytes);
    fs.close(*f);
    if (!n) return fail(n.error());
    // The bytes are passed at the length actually read; decode_trim_record decides whether a short
    // file is valid.
    return decode_trim_record(std::span<const uint8_t>(bytes.data(), *n));
}

Status reconcile_trim(AcceptorState& state, const TrimState& trim) {
    const TrimMarker& journal = state.trim_marker;
    // The trim file may be ahead of the journal's marker but never behind it. Equal decision slots
    // must also agree on the trim slot and anchor unless both are 0. A higher file slot, say 12
    // against 10, is applied to the acceptor as a trim-marker record.
    if (trim.decision_slot < journal.decision_slot) return fail(Error::TrimRegression);
    if (trim.decision_slot == journal.decision_slot) {
        if (trim.decision_slot != 0 &&
            (trim.trim_slot != journal.trim_slot || trim.anchor_digest != journal.anchor_digest)) {
            return fail(Error::TrimRegression);
        }
        return ok();
    }
    PersistRecord marker;
    marker.kind = JournalRecordKind::trim_marker;
    marker.trim_marker = {trim.decision_slot, trim.trim_slot, trim.anchor_digest};
    return apply_acceptor_record(state, marker);
}

Result<OpenedJournal> fresh_journal(platform::Fs& fs, platform::Dir data_dir, const DatabaseId& database_id) {
    OpenedJournal out;
    QV_ASSIGN_OR_RETURN(out.writer, JournalWriter::create_fresh(fs, data_dir, database_id));
    out.acceptor = std::make_unique<AcceptorState>();
    out.fresh = true;
    return out;
}

}  // namespace

Result<OpenedJournal> open_journal(platform::Fs& fs, platform::Dir data_dir, const DatabaseId& database_id) {
    // A missing consensus directory means a fresh journal; any other stat error fails the open.
    auto present = fs.stat_at(data_dir, data_dir_name::kConsensus);
    if (!present) {
        if (present.error() == Error::FileNotFound) return fresh_journal(fs, data_dir, database_id);
        return fail(present.error());
    }
    QV_ASSIGN_OR_RETURN(platform::Dir dir, fs.open_dir_at(data_dir, data_dir_name::kConsensus, false));
    auto writer = std::make_unique<JournalWriter>(fs, dir, database_id);  // owns dir from here
    // Temporary files are removed before listing, so holds_journal and remove_stray_segments see
    // only what is left.
    QV_TRY(remove_temporary_files(fs, dir));
    QV_ASSIGN_OR_RETURN(std::vector<std::string> names, fs.list(dir));
    if (!holds_journal(names)) {
        // The writer is dropped first, releasing the directory handle it owns, before a fresh
        // journal is created.
        writer.reset();
        return fresh_journal(fs, data_dir, database_id);
    }

    auto bytes = read_small_file(fs, dir, data_dir_name::kManifest, kMaxManifestSize);
    if (!bytes) {
        if (bytes.error() == Error::FileNotFound) return fail(Error::CorruptJournal);
        // An oversized MANIFEST is reported as a corrupt one.
        if (bytes.error() == Error::StreamTooLong) return fail(Error::CorruptManifest);
        return fail(bytes.error());
    }
    QV_ASSIGN_OR_RETURN(Manifest m, decode_manifest(*bytes, database_id));
    // Stray segments are deleted only after MANIFEST has decoded, so an unreadable MANIFEST
    // deletes nothing.
    QV_TRY(remove_stray_segments(fs, dir, names, m));

    JournalWriter& w = *writer;
    w.manifest_generation = m.generation;
    w.sealed_segments = m.sealed;
    w.active_first_slot = m.active_first_slot;
    w.highest_ballot = m.highest_ballot;
    w.highest_decided_slot = m.decided_slot;
    w.trim_marker = m.trim;

    // This runs after the fields above are set, because resolve_active reads the active first
    // slot, the sealed list and its last digest.
    QV_TRY(resolve_active(w));

    OpenedJournal out;
    out.acceptor = std::make_unique<AcceptorState>();
    ReplayState state{*out.acceptor, std::nullopt};
    QV_TRY(replay_sealed(w, state));
    QV_TRY(replay_active(w, state));
    // MANIFEST's ballot is applied after replay, so the promise also covers a ballot recorded only
    // in MANIFEST.
    QV_TRY(raise_promise(*out.acceptor, m.highest_ballot));

    QV_ASSIGN_OR_RETURN(out.trim, read_trim(fs, dir));
    QV_TRY(reconcile_trim(*out.acceptor, out.trim));
    check_acceptor_state(*out.acceptor);
    // The writer adopts the acceptor's trim marker only when replay or the trim file moved it past
    // MANIFEST's marker.
    if (out.acceptor->trim_marker.decision_slot > w.trim_marker.decision_slot) {
        w.trim_marker = out.acceptor->trim_marker;
    }
    out.writer = std::move(writer);
    return out;
}

// Clears the acceptor's window and promise only when this member voted in the previous
// configuration, has not applied this one's start, and the journal holds no stop commit for this
// configuration id; returns whether it cleared them.
bool forget_ended_configuration(const JournalWriter& journal, AcceptorState& acceptor,
                                const ConfigurationStart& start) {
    if (!start.voted_in_previous || start.applied_start || holds_start_of(journal.stop_commits, start.configuration_id))
        return false;
    acceptor.window.fill(WindowSlot{});
    acceptor.promised = Ballot{};
    return true;
}

}  // namespace qv
