// Identities carried in certificate common names: a node is
// "qavel-node-<id>", an administrator "qavel-admin-<name>".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::string_view kNodeCertPrefix = "qavel-node-";
inline constexpr std::string_view kAdminCertPrefix = "qavel-admin-";
inline constexpr size_t kMaxAdminNameBytes = 32;
// The peer name buffer holds names of 1..63 bytes.
inline constexpr size_t kMaxPeerNameBytes = 63;

// The prefix and the id in decimal without leading zeros.
std::string format_node_cert_name(uint32_t node_id);
// The prefix and a non-zero u32 in decimal (a leading "+" and "_" between
// digits are read too). Callers that pin a peer compare the whole name with
// format_node_cert_name instead.
std::optional<uint32_t> node_id_from_common_name(std::string_view name);
// The 1..32 characters of a-z, 0-9 and "-" after the administrator prefix.
std::optional<std::string_view> admin_cert_suffix(std::string_view name);

struct BoundedName {
    std::array<uint8_t, kMaxAdminNameBytes> bytes{};
    uint8_t length = 0;
};
// An administrator name (at most 32 bytes; longer input is cut to 32).
BoundedName copy_bounded_name(std::string_view name);

}  // namespace qv
