// Consensus values and ballots. The encoding is canonical, so a value that
// decodes re-encodes to exactly the bytes it was read from.
#include "engine/consensus/value_format.h"
#include "tests/consensus/value_samples.h"
#include "tests/fuzz/fuzz_target.h"
#include "util/le.h"

namespace qv::fuzz {

void fuzz_one(std::span<const uint8_t> input) {
    ByteReader r(input);
    auto value = decode_paxos_value(r);
    if (value) {
        // A value may be followed by other input, so only the prefix the reader consumed, up to
        // r.position(), is compared.
        std::span<const uint8_t> read = input.first(r.position());
        require(encoded_value_length(*value) == read.size(), "value length");
        Bytes again;
        ByteWriter w(again);
        encode_paxos_value(*value, w);
        require(std::equal(again.begin(), again.end(), read.begin(), read.end()), "value bytes");
        ByteReader r2(again);
        auto twice = decode_paxos_value(r2);
        // at_end confirms that the second decode consumed exactly the re-encoded bytes, no more
        // and no fewer.
        require(twice && r2.at_end() && paxos_value_equal(*twice, *value), "value decodes again");
    }
    // The same input is read again from its start as a ballot, with a fresh reader, whether or not
    // it decoded as a value.
    ByteReader rb(input);
    if (auto ballot = decode_ballot(rb)) {
        Bytes again;
        ByteWriter w(again);
        encode_ballot(*ballot, w);
        // Only the first kBallotBytes of the input are compared, so any input after the ballot is
        // ignored.
        require(std::equal(again.begin(), again.end(), input.begin(), input.begin() + kBallotBytes), "ballot bytes");
    }
}

std::vector<Bytes> seed_inputs() {
    std::vector<Bytes> seeds;
    for (const test::NamedValue& sample : test::sample_values()) {
        Bytes bytes;
        ByteWriter w(bytes);
        encode_paxos_value(sample.value, w);
        seeds.push_back(bytes);
    }
    return seeds;
}

}  // namespace qv::fuzz
