/*
 * Converts a Registry to and from its little-endian byte form, adds a trailing SHA-256 for the
 * blob file, and reads and writes the REGISTRY pointer text. compute_registry_digest and
 * encode_registry_blob both hash the output of registry_encode. The digest therefore equals the
 * last 32 bytes of a stored blob. Decoding checks the structure, then leaves the remaining rules
 * to validate_registry.
 */
#include "engine/store/registry_format.h"

#include <algorithm>
#include <string_view>

#include "engine/store/text_fields.h"
#include "util/hex.h"
#include "util/le.h"

namespace qv {

std::vector<uint8_t> registry_encode(const Registry& r) {
    std::vector<uint8_t> out;
    out.reserve(kMaxEncodedRegistrySize);
    ByteWriter w(out);
    w.bytes(std::span<const uint8_t>(kRegistryMagic));
    w.u16(kRegistryVersion);
    w.bytes(r.database_id);
    w.u64(r.configuration_id);
    w.u64(r.base_configuration_id);
    w.u32(r.highest_allocated_node_id);
    auto members = r.member_list();
    w.u16(static_cast<uint16_t>(members.size()));
    for (const RegistryMember& m : members) {
        std::string_view ep = m.endpoint.view();
        w.u32(m.node_id);
        w.u8(static_cast<uint8_t>(m.role));
        // Endpoints are at most 64 bytes long, so the length fits in one byte.
        w.u8(static_cast<uint8_t>(ep.size()));
        w.bytes(ep);
    }
    // The clamp keeps a broken history_count from walking past the ring.
    uint32_t count = std::min<uint32_t>(r.history_count, kMembershipHistoryCapacity);
    w.u16(static_cast<uint16_t>(count));
    // Entries are written oldest first, which unrolls the ring: with head 30 and count 3, slots
    // 30, 31 and 0 are written in that order.
    for (uint32_t i = 0; i < count; i++) {
        const MembershipHistoryEntry& e = r.history_entry(i);
        w.u64(e.operation_id);
        w.u64(e.expected_configuration_id);
        w.u32(e.old_node_id);
        w.u32(e.new_node_id);
        w.bytes(e.digest);
        w.u64(e.resulting_configuration_id);
    }
    return out;
}

Result<Registry> registry_decode(std::span<const uint8_t> bytes) {
    // The 44 header bytes cover every field up to the member count, so those fields are read
    // before any other bounds check.
    if (bytes.size() < kRegistryHeaderSize) return fail(Error::CorruptRegistry);
    ByteReader rd(bytes);
    auto magic = rd.bytes(4);
    if (!std::equal(magic.begin(), magic.end(), std::begin(kRegistryMagic))) {
        return fail(Error::CorruptRegistry);
    }
    if (rd.u16() != kRegistryVersion) return fail(Error::CorruptRegistry);

    Registry r;
    rd.copy(r.database_id.data(), r.database_id.size());
    r.configuration_id = rd.u64();
    r.base_configuration_id = rd.u64();
    r.highest_allocated_node_id = rd.u32();
    uint16_t member_count = rd.u16();
    if (member_count == 0 || member_count > kMaxRegistryMembers) return fail(Error::CorruptRegistry);
    for (uint16_t i = 0; i < member_count; i++) {
        uint32_t node_id = rd.u32();
        uint8_t role_byte = rd.u8();
        uint8_t length = rd.u8();
        auto ep = rd.bytes(length);
        auto role = node_role_from_byte(role_byte);
        // The reader's state is checked once per member, after the endpoint bytes are taken. An
        // unknown role byte or a length above 64 also fails.
        if (!rd.ok() || !role || length > kMaxEndpointLength) return fail(Error::CorruptRegistry);
        std::string_view text(reinterpret_cast<const char*>(ep.data()), ep.size());
        auto member = parse_member_endpoint(node_id, *role, text);
        // Whatever reason parse_member_endpoint gives is reported as CorruptRegistry.
        if (!member) return fail(Error::CorruptRegistry);
        r.members[i] = *member;
    }
    r.member_count = member_count;

    uint16_t history_count = rd.u16();
    if (!rd.ok() || history_count > kMembershipHistoryCapacity) return fail(Error::CorruptRegistry);
    for (uint16_t i = 0; i < history_count; i++) {
        // Entries are stored from slot 0 onward, so a decoded ring always starts at head 0: the
        // slots 30, 31 and 0 from the encoding example come back as 0, 1 and 2.
        MembershipHistoryEntry& e = r.history[i];
        e.operation_id = rd.u64();
        e.expected_configuration_id = rd.u64();
        e.old_node_id = rd.u32();
        e.new_node_id = rd.u32();
        rd.copy(e.digest.data(), e.digest.size());
        e.resulting_configuration_id = rd.u64();
    }
    // Bytes left over after the last history entry make the encoding invalid.
    if (!rd.at_end()) return fail(Error::CorruptRegistry);
    r.history_head = 0;
    r.history_count = history_count;

    QV_TRY(validate_registry(r));
    return r;
}

Digest compute_registry_digest(const Registry& registry) {
    std::vector<uint8_t> encoded = registry_encode(registry);
    // Hashes the same bytes that encode_registry_blob hashes, so the result equals a blob's
    // trailing 32 bytes.
    return sha256({encoded});
}

std::vector<uint8_t> encode_registry_blob(const Registry& registry) {
    std::vector<uint8_t> blob = registry_encode(registry);
    Digest d = sha256({blob});
    blob.insert(blob.end(), d.begin(), d.end());
    return blob;
}

Result<Registry> decode_registry_blob(std::span<const uint8_t> bytes) {
    // A 32-byte input passes this check with an empty body, which registry_decode then refuses
    // because it is shorter than the header.
    if (bytes.size() < 32) return fail(Error::CorruptRegistry);
    auto body = bytes.first(bytes.size() - 32);
    Digest d = sha256({body});
    if (!std::equal(d.begin(), d.end(), bytes.end() - 32)) return fail(Error::CorruptRegistry);
    return registry_decode(body);
}

std::string encode_registry_pointer(uint64_t configuration_id) { return hex_u64(configuration_id); }

Result<uint64_t> decode_registry_pointer(std::span<const uint8_t> bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Only spaces and line feeds are trimmed, so a file ending in a newline still reads; carriage
    // returns and tabs are not trimmed.
    auto blank = [](char c) { return c == ' ' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    auto id = parse_hex_u64_either_case(text);
    if (!id) return fail(Error::CorruptRegistryPointer);
    return *id;
}

}  // namespace qv
