/*
 * Builds and parses the identities carried in certificate common names: node names end in a
 * decimal id, administrator names in a short lowercase suffix. A fixed-size copy holds an
 * administrator name.
 */
#include "transport/cert_names.h"

#include <algorithm>

namespace qv {

std::string format_node_cert_name(uint32_t node_id) {
    return std::string(kNodeCertPrefix) + std::to_string(node_id);
}

// Decimal u32 with an optional leading "+" and single "_" between digits.
static std::optional<uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    bool last_was_digit = false;
    // "+1_000" gives 1000, while "_1", "1_" and "1__0" are refused, because a "_" must follow a
    // digit and must not end the text.
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '_') {
            if (!last_was_digit || i + 1 == text.size()) return std::nullopt;
            last_was_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
        // The check runs after each digit, so value is at most UINT32_MAX before the next multiply
        // and the 64-bit arithmetic cannot overflow; "4294967296" is refused.
        if (value > UINT32_MAX) return std::nullopt;
        last_was_digit = true;
    }
    return uint32_t(value);
}

std::optional<uint32_t> node_id_from_common_name(std::string_view name) {
    // Using <= also refuses the bare prefix with nothing after it.
    if (name.size() <= kNodeCertPrefix.size() || !name.starts_with(kNodeCertPrefix)) return std::nullopt;
    auto id = parse_u32(name.substr(kNodeCertPrefix.size()));
    if (!id || *id == 0) return std::nullopt;
    return id;
}

std::optional<std::string_view> admin_cert_suffix(std::string_view name) {
    if (!name.starts_with(kAdminCertPrefix)) return std::nullopt;
    std::string_view rest = name.substr(kAdminCertPrefix.size());
    if (rest.empty() || rest.size() > kMaxAdminNameBytes) return std::nullopt;
    for (char c : rest) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed) return std::nullopt;
    }
    return rest;
}

BoundedName copy_bounded_name(std::string_view name) {
    BoundedName out;
    // The count is at most 32, so it fits the uint8_t length field.
    size_t n = std::min(name.size(), kMaxAdminNameBytes);
    std::copy_n(name.begin(), n, out.bytes.begin());
    out.length = uint8_t(n);
    return out;
}

}  // namespace qv
