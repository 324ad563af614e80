// Consensus messages as a peer sends them. The encoding is canonical, so a
// message that decodes re-encodes to exactly its input.
#include "engine/consensus/message_format.h"
#include "tests/consensus/value_samples.h"
#include "tests/fuzz/fuzz_target.h"
#include "util/le.h"

namespace qv::fuzz {

namespace {

// Encodes into a fresh byte vector, so the checks below can compare whole encodings against the
// input and against each other.
Bytes encode(const PaxosMessage& m) {
    Bytes bytes;
    ByteWriter w(bytes);
    encode_paxos_message(m, w);
    return bytes;
}

}  // namespace

void fuzz_one(std::span<const uint8_t> input) {
    auto message = decode_paxos_message(input);
    if (!message) return;
    Bytes again = encode(*message);
    require(encoded_message_length(*message) == again.size(), "message length");
    // The two-range std::equal also compares lengths, so a decoder that accepted bytes after a
    // complete message would fail here.
    require(std::equal(again.begin(), again.end(), input.begin(), input.end()), "message bytes");
    auto twice = decode_paxos_message(again);
    // Decodes the re-encoded bytes and encodes them again, so an encoding that changes after one
    // more round trip aborts the run.
    require(twice && encode(*twice) == again, "message decodes again");
}

std::vector<Bytes> seed_inputs() {
    std::vector<Bytes> seeds;
    std::vector<test::NamedValue> values = test::sample_values();
    // Builds one seed per kind, from 0 through kMaxMessageKind inclusive, with every field filled
    // the same way.
    for (uint8_t kind = 0; kind <= kMaxMessageKind; kind++) {
        PaxosMessage m;
        m.kind = MessageKind(kind);
        m.from = 1;
        m.to = 2;
        m.ballot = {7, 1, 1};
        m.accepted_ballot = {6, 0, 2};
        m.promised_ballot = {8, 0, 3};
        m.trim_marker = {40, 32, test::digest_filled(0x20)};
        m.slot = 41;
        m.decided_slot = 40;
        m.from_slot = 33;
        m.to_slot = 96;
        m.count = 64;
        m.more = true;
        // Values cycle through the samples by kind; with three samples, kind 5 would take sample 5
        // % 3 = 2.
        m.value = values[kind % values.size()].value;
        seeds.push_back(encode(m));
    }
    return seeds;
}

}  // namespace qv::fuzz
