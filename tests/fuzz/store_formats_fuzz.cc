// The binary files and blobs of the store: payloads, applied barriers, and
// registries (encoded, as a blob under its digest, and the REGISTRY pointer).
#include "engine/store/applied_barrier_format.h"
#include "engine/store/payload_format.h"
#include "engine/store/registry.h"
#include "engine/store/registry_format.h"
#include "tests/consensus/value_samples.h"
#include "tests/fuzz/fuzz_target.h"

namespace qv::fuzz {

namespace {

// These are the selector values for the first input byte; tag_count is the modulus fuzz_one
// applies to it.
enum Tag : uint8_t { payload = 0, barrier = 1, registry = 2, registry_blob = 3, registry_pointer = 4, tag_count };

// Returns the same id on every call, so barriers seeded with it decode against the id that
// fuzz_barrier passes.
DatabaseId database_id() {
    DatabaseId id{};
    for (size_t i = 0; i < id.size(); i++) id[i] = uint8_t(0x61 + i);
    return id;
}

void fuzz_payload(std::span<const uint8_t> input) {
    // A successful shape check yields a view, and ranges and pages are read back through it by
    // index.
    auto view = check_payload_shape(input);
    if (!view) return;
    std::vector<PayloadRange> ranges;
    std::vector<PayloadPage> pages;
    for (uint32_t i = 0; i < view->range_count; i++) ranges.push_back(payload_range(*view, i));
    for (uint32_t i = 0; i < view->page_count; i++) {
        pages.push_back({payload_page_descriptor(*view, i), payload_page_image(*view, i)});
    }
    // Rebuilds the payload from the parts read through the view, so any field the view does not
    // expose shows up as a byte difference.
    Bytes again = encode_payload(view->page_size, view->database_id, ranges, pages);
    // The reserved bytes 5..7 are not read, and the encoder writes zeros there.
    Bytes expected(input.begin(), input.end());
    std::fill(expected.begin() + 5, expected.begin() + 8, 0);
    require(again == expected, "payload bytes");
    // The rebuilt payload must also pass the shape check by itself.
    require(check_payload_shape(again).has_value(), "payload checks again");
}

void fuzz_barrier(std::span<const uint8_t> input) {
    // A barrier has a fixed size, so only the first kAppliedBarrierSize bytes are read and
    // anything after them is ignored.
    if (input.size() < kAppliedBarrierSize) return;
    DatabaseId id = database_id();
    auto b = decode_applied_barrier(input.first<kAppliedBarrierSize>(), id);
    if (!b) return;
    auto again = encode_applied_barrier(*b);
    auto twice = decode_applied_barrier(again, id);
    require(twice && *twice == *b, "barrier");
}

// Two registries count as the same when they encode to equal bytes.
bool same_registry(const Registry& a, const Registry& b) { return registry_encode(a) == registry_encode(b); }

void fuzz_registry(std::span<const uint8_t> input) {
    auto r = registry_decode(input);
    if (!r) return;
    Bytes again = registry_encode(*r);
    auto twice = registry_decode(again);
    // Compares decoded registries by their encodings, so the registry bytes must be stable after
    // one round trip.
    require(twice && same_registry(*twice, *r), "registry");
}

void fuzz_registry_blob(std::span<const uint8_t> input) {
    auto r = decode_registry_blob(input);
    if (!r) return;
    Bytes blob = encode_registry_blob(*r);
    // The blob decodes into a registry, so the round trip is checked through same_registry like
    // the plain encoding.
    auto twice = decode_registry_blob(blob);
    require(twice && same_registry(*twice, *r), "registry blob");
}

void fuzz_registry_pointer(std::span<const uint8_t> input) {
    auto id = decode_registry_pointer(input);
    if (!id) return;
    // The pointer is text, so it is turned back into bytes before it is decoded again.
    auto again = decode_registry_pointer(to_bytes(encode_registry_pointer(*id)));
    require(again && *again == *id, "registry pointer");
}

Registry sample_registry() {
    std::vector<RegistryMember> members;
    // Builds four members with ids 1, 2, 3 and 7, covering each role, and derives each endpoint
    // from the member's id.
    const std::pair<uint32_t, NodeRole> roles[] = {
        {1, NodeRole::DataVoter}, {2, NodeRole::DataVoter}, {3, NodeRole::Witness}, {7, NodeRole::ReadReplica}};
    for (auto [id, role] : roles) {
        members.push_back(parse_member_endpoint(id, role, "10.0.0." + std::to_string(id) + ":7400").value());
    }
    // registry_build receives 5 as its second argument, the same number the registry pointer seed
    // encodes.
    return registry_build(database_id(), 5, members).value();
}

}  // namespace

void fuzz_one(std::span<const uint8_t> input) {
    // An empty input has no selector byte, so it is skipped.
    if (input.empty()) return;
    std::span<const uint8_t> rest = input.subspan(1);
    switch (input[0] % tag_count) {
        case payload: return fuzz_payload(rest);
        case barrier: return fuzz_barrier(rest);
        case registry: return fuzz_registry(rest);
        case registry_blob: return fuzz_registry_blob(rest);
        default: return fuzz_registry_pointer(rest);
    }
}

std::vector<Bytes> seed_inputs() {
    std::vector<Bytes> seeds;
    DatabaseId id = database_id();
    Bytes image_a(512, 0x11), image_b(512, 0x22), image_c(512, 0x33);
    PayloadRange ranges[] = {{0, 0, 0, 2, 3}, {4, 9, 2, 1, 1}};
    PayloadPage pages[] = {{{1, 0}, image_a}, {{5, 6}, image_b}, {{2, 6}, image_c}};
    // The page size of 512 matches the length of each page image.
    seeds.push_back(tagged(payload, encode_payload(512, id, ranges, pages)));

    AppliedBarrier b;
    b.database_id = id;
    b.last_write_batch_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    b.generation = 4;
    b.applied_slot = 90;
    b.configuration_id = 5;
    b.page_count = 12;
    b.last_write_slot = 88;
    b.page_size = 4096;
    b.history_digest = test::digest_filled(0x40);
    b.chain_head = test::digest_filled(0x80);
    // The barrier is encoded from a value with every field set, and the encoding is used as the
    // barrier seed.
    auto barrier_bytes = encode_applied_barrier(b);
    seeds.push_back(tagged(barrier, barrier_bytes));

    Registry r = sample_registry();
    seeds.push_back(tagged(registry, registry_encode(r)));
    seeds.push_back(tagged(registry_blob, encode_registry_blob(r)));
    // The pointer seed is the text encoding of 5, turned into bytes.
    seeds.push_back(tagged(registry_pointer, to_bytes(encode_registry_pointer(5))));
    return seeds;
}

}  // namespace qv::fuzz
