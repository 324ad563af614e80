/*
 * Tests the binary encoding of consensus messages. sample_messages builds one message of each kind
 * with its fields set, in the order of the kind numbers, and the tests depend on that order: the
 * length table is matched by position and the malformed cases index the samples by kind. The tests
 * pin exact lengths, the largest message against kMaxMessageBytes, round trips, the byte layout of
 * a promise, the error each malformed input gets, re-encoding of fuzzed bytes, and which messages
 * carry a payload reference.
 */
#include "engine/consensus/message_format.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/consensus/value_samples.h"
#include "util/hex.h"

namespace qv {
namespace {

// Encodes into a fresh vector, so the size of the result is the whole encoded length.
std::vector<uint8_t> encode(const PaxosMessage& m) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    encode_paxos_message(m, w);
    return out;
}

// from 3 and to 7 appear as the first eight bytes, little-endian, in the promise layout test.
PaxosMessage base(MessageKind kind) {
    PaxosMessage m;
    m.kind = kind;
    m.from = 3;
    m.to = 7;
    return m;
}

// One message of every kind with every field it carries set.
std::vector<PaxosMessage> sample_messages(const PaxosValue& value) {
    // Pushed in kind order; MalformedMessagesAreRefused reads samples[size_t(k)], so adding or
    // reordering a kind here changes which message every case mutates.
    std::vector<PaxosMessage> out;
    PaxosMessage m = base(MessageKind::prepare);
    m.ballot = {9, 3, 3};
    m.from_slot = 101;
    out.push_back(m);
    m = base(MessageKind::promise);
    m.value = value;
    m.accepted_ballot = {8, 2, 2};
    m.ballot = {9, 3, 3};
    m.slot = 140;
    out.push_back(m);
    m = base(MessageKind::promise_range);
    m.ballot = {9, 3, 3};
    m.trim_marker = {50, 40, test::digest_filled(0x11)};
    m.decided_slot = 100;
    m.from_slot = 101;
    m.to_slot = 164;
    m.count = 64;
    m.more = true;
    out.push_back(m);
    m = base(MessageKind::accept);
    m.value = value;
    m.ballot = {9, 3, 3};
    m.slot = 141;
    out.push_back(m);
    m = base(MessageKind::accepted);
    m.ballot = {9, 3, 3};
    m.slot = 141;
    m.decided_slot = 120;
    out.push_back(m);
    m = base(MessageKind::commit);
    m.value = value;
    m.slot = 141;
    out.push_back(m);
    m = base(MessageKind::learn);
    m.from_slot = 77;
    m.count = 64;
    out.push_back(m);
    m = base(MessageKind::nack);
    m.ballot = {4, 1, 3};
    m.promised_ballot = {9, 3, 3};
    m.decided_slot = 33;
    out.push_back(m);
    m = base(MessageKind::heartbeat);
    m.ballot = {9, 3, 3};
    m.decided_slot = 140;
    out.push_back(m);
    return out;
}

TEST(MessageFormat, LengthOfEveryKind) {
    const PaxosValue command = make_write_value(test::sample_write_entry());
    const PaxosValue full_stop = make_stop_value(test::sample_stop(9, 512));
    struct Case {
        MessageKind kind;
        size_t with_command;
        size_t with_full_stop;
    };
    // Fixed part plus value: prepare is 4 from + 4 to + 1 kind + 16 ballot + 8 from_slot = 33,
    // commit is 9 + 8 slot = 17; the command value adds 154 and the full stop sign 561, so a
    // promise with it is 49 + 561 = 610.
    const Case cases[] = {
        {MessageKind::prepare, 33, 33},        {MessageKind::promise, 49 + 154, 610},
        {MessageKind::promise_range, 102, 102}, {MessageKind::accept, 33 + 154, 33 + 561},
        {MessageKind::accepted, 41, 41},       {MessageKind::commit, 17 + 154, 17 + 561},
        {MessageKind::learn, 21, 21},          {MessageKind::nack, 49, 49},
        {MessageKind::heartbeat, 33, 33},
    };
    auto with_command = sample_messages(command);
    auto with_stop = sample_messages(full_stop);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(int(cases[i].kind));
        // Guards the positional match between the table and the samples.
        ASSERT_EQ(with_command[i].kind, cases[i].kind);
        EXPECT_EQ(encode(with_command[i]).size(), cases[i].with_command);
        EXPECT_EQ(encoded_message_length(with_command[i]), cases[i].with_command);
        EXPECT_EQ(encode(with_stop[i]).size(), cases[i].with_full_stop);
        // Even the full stop sign sizes must stay within the bound.
        EXPECT_LE(cases[i].with_full_stop, kMaxMessageBytes);
    }
}

TEST(MessageFormat, LargestMessageIsAPromiseWithAFullStopSign) {
    // Peers size their consensus frames by the 641-byte bound; nothing this
    // side encodes may come near it, and the largest real message is 610.
    size_t largest = 0;
    MessageKind largest_kind = MessageKind::prepare;
    // Also checks, for every sample value and kind, that the computed length equals the actual
    // encoding.
    for (const auto& [name, value] : test::sample_values()) {
        for (const PaxosMessage& m : sample_messages(value)) {
            size_t n = encode(m).size();
            EXPECT_EQ(n, encoded_message_length(m)) << name << " kind " << int(m.kind);
            if (n > largest) {
                largest = n;
                largest_kind = m.kind;
            }
        }
    }
    EXPECT_EQ(largest, 610u);
    EXPECT_EQ(largest_kind, MessageKind::promise);
    // 641 - 610 leaves 31 bytes of room above the largest real message.
    EXPECT_EQ(kMaxMessageBytes, 641u);
}

TEST(MessageFormat, EveryKindRoundTripsWithEveryValue) {
    for (const auto& [name, value] : test::sample_values()) {
        for (const PaxosMessage& m : sample_messages(value)) {
            SCOPED_TRACE(name + " kind " + std::to_string(int(m.kind)));
            std::vector<uint8_t> bytes = encode(m);
            auto back = decode_paxos_message(bytes);
            ASSERT_TRUE(back.has_value()) << error_name(back.error());
            EXPECT_EQ(back->kind, m.kind);
            EXPECT_EQ(back->from, m.from);
            EXPECT_EQ(back->to, m.to);
            EXPECT_EQ(back->ballot, m.ballot);
            EXPECT_EQ(back->slot, m.slot);
            // Only header fields are compared one by one; re-encoding to the same bytes covers the
            // value and every other field.
            EXPECT_EQ(encode(*back), bytes);
        }
    }
}

TEST(MessageFormat, PromisePutsBallotAndSlotBeforeTheAcceptedBallot) {
    PaxosMessage m = sample_messages(make_noop_value())[1];
    std::vector<uint8_t> bytes = encode(m);
    // 4 + 4 + 1 + 16 + 8 + 16 = 49 bytes before the value; a ballot is one 8-byte and two 4-byte
    // numbers.
    EXPECT_EQ(hex_bytes_in_order(std::span(bytes).first(49)),
              "03000000"                          // from
              "07000000"                          // to
              "01"                                // promise
              "09000000000000000300000003000000"  // promise ballot
              "8c00000000000000"                  // slot 140
              "08000000000000000200000002000000"  // accepted ballot
    );
    EXPECT_EQ(bytes.size(), 49u + 154u);
}

TEST(MessageFormat, MalformedMessagesAreRefused) {
    auto samples = sample_messages(make_noop_value());
    auto bytes_of = [&](MessageKind k) { return encode(samples[size_t(k)]); };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        Error expected;
    };
    std::vector<Case> cases;
    // Copies a sample's encoding and overwrites one byte at `at`.
    auto with = [&](MessageKind k, size_t at, uint8_t v) {
        auto b = bytes_of(k);
        b[at] = v;
        return b;
    };
    // Byte 8 is the kind byte, right after from and to.
    cases.push_back({"kind 9", with(MessageKind::heartbeat, 8, 9), Error::MalformedMessage});
    cases.push_back({"kind with high bits", with(MessageKind::heartbeat, 8, 0x18),
                     Error::MalformedMessage});
    {
        // A heartbeat is exactly 33 bytes: one byte extra is malformed, one short is truncated.
        auto b = bytes_of(MessageKind::heartbeat);
        b.push_back(0);
        cases.push_back({"heartbeat of 34 bytes", b, Error::MalformedMessage});
    }
    {
        auto b = bytes_of(MessageKind::heartbeat);
        b.pop_back();
        cases.push_back({"heartbeat of 32 bytes", b, Error::TruncatedRecord});
    }
    // Offset 101 is promise_range's more flag and 97 its count; learn's count sits at 17 and must
    // be 1 to 64.
    cases.push_back({"promise_range more 2", with(MessageKind::promise_range, 101, 2),
                     Error::MalformedMessage});
    cases.push_back({"promise_range count 65", with(MessageKind::promise_range, 97, 65),
                     Error::MalformedMessage});
    cases.push_back({"learn count 0", with(MessageKind::learn, 17, 0), Error::MalformedMessage});
    cases.push_back({"learn count 65", with(MessageKind::learn, 17, 65), Error::MalformedMessage});
    // Byte 33 of an accept is the first byte of its value, the tag.
    cases.push_back({"accept value tag 2", with(MessageKind::accept, 33, 2), Error::InvalidEntryTag});
    cases.push_back({"commit value padding", with(MessageKind::commit, 17 + 60, 1),
                     Error::NonCanonicalPadding});
    {
        auto b = bytes_of(MessageKind::commit);
        // 20 bytes keeps commit's 17-byte head and only 3 bytes of its value.
        b.resize(20);
        cases.push_back({"commit cut inside its value", b, Error::TruncatedRecord});
    }
    cases.push_back({"empty", {}, Error::TruncatedRecord});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = decode_paxos_message(c.bytes);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(error_name(m.error()), error_name(c.expected));
    }
}

TEST(MessageFormat, RandomBytesFailOrReencodeIdentically) {
    // Fixed seed, so a failing case number repeats.
    std::mt19937_64 rng(7);
    auto values = test::sample_values();
    size_t decoded = 0;
    for (int i = 0; i < 20000; i++) {
        auto messages = sample_messages(values[rng() % values.size()].value);
        std::vector<uint8_t> bytes = encode(messages[rng() % messages.size()]);
        int flips = 1 + int(rng() % 3);
        // One to three bytes are overwritten, with a random byte three times in four and with zero
        // otherwise.
        for (int f = 0; f < flips; f++) bytes[rng() % bytes.size()] = uint8_t(rng() % 4 ? rng() : 0);
        // One input in five is also resized to 0 through size + 1 bytes; size + 1 appends a zero
        // byte.
        if (rng() % 5 == 0) bytes.resize(rng() % (bytes.size() + 2));
        auto m = decode_paxos_message(bytes);
        if (!m) continue;
        decoded++;
        // Anything the decoder accepts must be canonical: encoding it again gives back exactly the
        // input bytes.
        ASSERT_EQ(encode(*m), bytes) << "case " << i;
    }
    // Ensures enough mutated inputs decode for the re-encode check to mean something.
    EXPECT_GT(decoded, 1000u);
}

TEST(MessageFormat, PayloadRefOnlyForWriteValuesOfPromiseAcceptCommit) {
    const WriteEntry entry = test::sample_write_entry();
    for (const PaxosMessage& m : sample_messages(make_write_value(entry))) {
        bool carries = m.kind == MessageKind::promise || m.kind == MessageKind::accept ||
                       m.kind == MessageKind::commit;
        // Only promise, accept and commit of a write value yield a reference, and it equals the
        // entry's payload digest; stop and noop values yield none for any kind.
        PayloadRef ref = message_payload_ref(m);
        ASSERT_EQ(ref.has_value(), carries) << int(m.kind);
        if (carries) {
            EXPECT_EQ(*ref, entry.payload_digest);
        }
    }
    for (const PaxosMessage& m : sample_messages(make_stop_value(test::sample_stop(3, 0))))
        EXPECT_FALSE(message_payload_ref(m).has_value());
    for (const PaxosMessage& m : sample_messages(make_noop_value()))
        EXPECT_FALSE(message_payload_ref(m).has_value());
}

}  // namespace
}  // namespace qv
