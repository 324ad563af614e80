// The journal's files, one decoder at a time: a segment header, a record
// (header, CRC and payload), a sealed segment's trailer, MANIFEST and TRIM.
#include "engine/journal/manifest_format.h"
#include "engine/journal/segment_format.h"
#include "engine/journal/trim_format.h"
#include "tests/consensus/value_samples.h"
#include "tests/fuzz/fuzz_target.h"

namespace qv::fuzz {

namespace {

// These are the selector values for the first input byte; with five tags, a byte of 7 picks
// trailer, since 7 % 5 = 2.
enum Tag : uint8_t { segment_header = 0, record = 1, trailer = 2, manifest = 3, trim = 4, tag_count };

// Returns the same id on every call, so a manifest encoded in the seeds decodes against the id
// that fuzz_manifest passes.
DatabaseId database_id() {
    DatabaseId id{};
    for (size_t i = 0; i < id.size(); i++) id[i] = uint8_t(0x61 + i);
    return id;
}

// Two records count as the same when their encoded payloads are equal byte for byte, so no
// field-by-field comparison is needed.
bool same_record(const PersistRecord& a, const PersistRecord& b) {
    return encode_record_payload(a) == encode_record_payload(b);
}

void fuzz_segment_header(std::span<const uint8_t> input) {
    auto h = decode_segment_header(input);
    if (!h) return;
    // Only the database id, first slot and previous digest are compared after the round trip.
    auto again = decode_segment_header(encode_segment_header(*h));
    require(again && again->database_id == h->database_id && again->first_slot == h->first_slot &&
                again->previous_digest == h->previous_digest,
            "segment header");
}

void fuzz_record(std::span<const uint8_t> input) {
    // An input shorter than a record header cannot hold one; the check also makes the fixed-size
    // span below valid.
    if (input.size() < kRecordHeaderSize) return;
    std::span<const uint8_t, kRecordHeaderSize> header(input.data(), kRecordHeaderSize);
    auto h = decode_record_header(header);
    // Subtracting after the size check cannot wrap, and a payload_length larger than the bytes
    // that remain rejects the input.
    if (!h || input.size() - kRecordHeaderSize < h->payload_length) return;
    std::span<const uint8_t> payload = input.subspan(kRecordHeaderSize, h->payload_length);
    // The payload is decoded only when the CRC in the header matches, as a reader of the journal
    // would require.
    if (!record_crc_matches(header, payload)) return;
    auto r = decode_record_payload(payload);
    if (!r) return;
    Bytes encoded = encode_record_payload(*r);
    auto again = decode_record_payload(encoded);
    require(again && same_record(*again, *r), "record payload");
    // The header is built from the payload bytes, so it is rebuilt and compared only when the
    // re-encoded payload equals the input's payload.
    if (std::equal(encoded.begin(), encoded.end(), payload.begin(), payload.end())) {
        auto rebuilt = encode_record_header(h->kind, h->sequence, h->slot, encoded);
        require(std::equal(rebuilt.begin(), rebuilt.end(), header.begin()), "record header");
    }
}

void fuzz_trailer(std::span<const uint8_t> input) {
    auto t = decode_trailer(input);
    if (!t) return;
    Bytes bytes = encode_trailer_body(*t);
    // Encodes the body again, then completes it with the digest that was decoded; the result must
    // equal the whole input.
    finish_trailer(bytes, t->digest);
    require(std::equal(bytes.begin(), bytes.end(), input.begin(), input.end()), "trailer bytes");
}

void fuzz_manifest(std::span<const uint8_t> input) {
    // The decoder is given the expected database id, so the id is never compared among the fields
    // below.
    auto m = decode_manifest(input, database_id());
    if (!m) return;
    auto bytes = encode_manifest(*m);
    require(bytes.has_value(), "manifest encodes");
    auto again = decode_manifest(*bytes, database_id());
    // Compares each decoded field in turn, because the manifests are not compared as whole values.
    require(again && again->generation == m->generation && again->highest_ballot == m->highest_ballot &&
                again->decided_slot == m->decided_slot && again->trim == m->trim &&
                again->active_first_slot == m->active_first_slot && again->sealed == m->sealed,
            "manifest");
}

void fuzz_trim(std::span<const uint8_t> input) {
    auto t = decode_trim_record(input);
    if (!t) return;
    // Trim records round-trip through encode and decode and must compare equal as whole values.
    auto again = decode_trim_record(encode_trim_record(*t));
    require(again && *again == *t, "trim record");
}

}  // namespace

void fuzz_one(std::span<const uint8_t> input) {
    if (input.empty()) return;
    // Drops the selector byte; every decoder reads only the bytes after it.
    std::span<const uint8_t> rest = input.subspan(1);
    switch (input[0] % tag_count) {
        case segment_header: return fuzz_segment_header(rest);
        case record: return fuzz_record(rest);
        case trailer: return fuzz_trailer(rest);
        case manifest: return fuzz_manifest(rest);
        default: return fuzz_trim(rest);
    }
}

std::vector<Bytes> seed_inputs() {
    std::vector<Bytes> seeds;
    // The segment header seed has first slot 17 and a digest filled with 3.
    seeds.push_back(tagged(segment_header, encode_segment_header({database_id(), 17, test::digest_filled(3)})));

    std::vector<test::NamedValue> values = test::sample_values();
    // Builds one record of each kind (promise, accept, commit and trim marker) and frames each one
    // like a journal entry.
    PersistRecord records[4];
    records[0].kind = JournalRecordKind::promise;
    records[0].ballot = {4, 0, 2};
    records[1].kind = JournalRecordKind::accept;
    records[1].ballot = {4, 0, 2};
    records[1].slot = 18;
    records[1].value = values[1].value;
    records[2].kind = JournalRecordKind::commit;
    records[2].slot = 18;
    records[2].value = values.back().value;
    records[3].kind = JournalRecordKind::trim_marker;
    records[3].trim_marker = {30, 16, test::digest_filled(9)};
    uint64_t sequence = 1;
    for (const PersistRecord& r : records) {
        Bytes payload = encode_record_payload(r);
        // Sequence numbers run from 1 to 4, and each header takes its slot from record_header_slot
        // for that record.
        auto header = encode_record_header(uint8_t(r.kind), sequence++, record_header_slot(r), payload);
        Bytes bytes(header.begin(), header.end());
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        seeds.push_back(tagged(record, bytes));
    }

    SegmentTrailer t;
    t.highest_slot = 80;
    t.record_count = 130;
    t.highest_ballot = {4, 0, 2};
    t.decided_slot = 79;
    t.index = {{17, 64}, {81, 9000}};
    Bytes trailer_bytes = encode_trailer_body(t);
    // The trailer seed is finished the same way fuzz_trailer rebuilds one, so it re-encodes to its
    // own bytes.
    finish_trailer(trailer_bytes, test::digest_filled(0x70));
    seeds.push_back(tagged(trailer, trailer_bytes));

    Manifest m;
    m.generation = 5;
    m.database_id = database_id();
    m.highest_ballot = {4, 0, 2};
    m.decided_slot = 79;
    m.trim = {30, 16, test::digest_filled(9)};
    m.active_first_slot = 81;
    m.sealed = {{17, 80, test::digest_filled(0x11)}};
    seeds.push_back(tagged(manifest, encode_manifest(m).value()));
    // The second manifest has nothing sealed and no trim, and its active segment starts at slot 1.
    m.sealed.clear();
    m.active_first_slot = 1;
    m.trim = {};
    seeds.push_back(tagged(manifest, encode_manifest(m).value()));

    TrimState ts;
    ts.decision_slot = 30;
    ts.trim_slot = 16;
    ts.anchor_digest = test::digest_filled(9);
    ts.configuration_id = 2;
    // pin_count is 2, matching the two pins set below it.
    ts.pin_count = 2;
    ts.pins[0] = {7, 12, 0xdeadbeef, 0xfeedface};
    ts.pins[1] = {8, 13, 1, 2};
    auto trim_bytes = encode_trim_record(ts);
    seeds.push_back(tagged(trim, trim_bytes));
    return seeds;
}

}  // namespace qv::fuzz
