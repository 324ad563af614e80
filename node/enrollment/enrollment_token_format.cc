/*
 * Encodes and decodes the fixed 70-byte token file record and derives a token's id and file name
 * from the token. The id is a SHA-256 over a fixed label followed by the token, so file names and
 * records hold only the id. Decoding refuses any buffer whose size, magic or version differs, or
 * whose target, issuer, database id or expiry is zero.
 */
#include "node/enrollment/enrollment_token_format.h"

#include <algorithm>
#include <cstring>

#include "util/hex.h"
#include "util/le.h"

namespace qv {
namespace {

constexpr uint8_t kMagic[4] = {'Q', 'V', 'E', 'R'};
constexpr uint16_t kVersion = 1;

// Fixed in the build: changing it invalidates every issued token.
constexpr std::string_view kTokenIdLabel = "qavel enrollment token id v1.";
// Pins the label's length, since every token id depends on its exact bytes.
static_assert(kTokenIdLabel.size() == 29);

}  // namespace

Digest enrollment_token_id(std::span<const uint8_t, kEnrollmentTokenBytes> token) {
    std::span<const uint8_t> label(reinterpret_cast<const uint8_t*>(kTokenIdLabel.data()),
                                   kTokenIdLabel.size());
    // The label comes first, then the 32 token bytes.
    return sha256({label, token});
}

std::string token_file_name(const Digest& token_id, std::string_view suffix) {
    // A 32-byte digest becomes 64 hex digits; with ".pending" appended the name is 72 characters.
    std::string name = hex_bytes_in_order(token_id);
    name.append(suffix);
    return name;
}

std::array<uint8_t, kEnrollmentTokenFileBytes> encode_enrollment_token_record(
    const EnrollmentTokenRecord& record) {
    std::array<uint8_t, kEnrollmentTokenFileBytes> out{};
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    // Fields lie back to back: 4 magic, 2 version, 4 and 4 node ids, 16 database id, 8 expiry, 32
    // token id, ending exactly at byte 70.
    put_u16(out.data() + 4, kVersion);
    put_u32(out.data() + 6, record.target_node_id);
    put_u32(out.data() + 10, record.issuer_node_id);
    // The id's two halves are little-endian u64s, so its bytes go in as they are.
    std::memcpy(out.data() + 14, record.database_id.data(), record.database_id.size());
    put_u64(out.data() + 30, record.expires_unix_seconds);
    std::memcpy(out.data() + 38, record.token_id.data(), record.token_id.size());
    return out;
}

Result<EnrollmentTokenRecord> decode_enrollment_token_record(std::span<const uint8_t> bytes) {
    // Exactly 70 bytes; a longer or shorter buffer is refused rather than read in part.
    if (bytes.size() != kEnrollmentTokenFileBytes) return fail(Error::InvalidToken);
    if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return fail(Error::InvalidToken);
    if (get_u16(bytes.data() + 4) != kVersion) return fail(Error::InvalidToken);
    EnrollmentTokenRecord record;
    record.target_node_id = get_u32(bytes.data() + 6);
    record.issuer_node_id = get_u32(bytes.data() + 10);
    std::memcpy(record.database_id.data(), bytes.data() + 14, record.database_id.size());
    record.expires_unix_seconds = get_u64(bytes.data() + 30);
    std::memcpy(record.token_id.data(), bytes.data() + 38, record.token_id.size());
    bool zero_database = std::all_of(record.database_id.begin(), record.database_id.end(),
                                     [](uint8_t b) { return b == 0; });
    // The token id is not checked here; consume_enrollment_token compares it with the presented
    // token's id.
    if (record.target_node_id == 0 || record.issuer_node_id == 0 || zero_database ||
        record.expires_unix_seconds == 0)
        return fail(Error::InvalidToken);
    return record;
}

}  // namespace qv
