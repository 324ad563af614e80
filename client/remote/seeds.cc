/*
 * Turns a pool's seed texts into dial targets. Byte-equal duplicates are refused before any text
 * is parsed. Each text is then parsed in option order, either as a "unix:" path or as a host and
 * port split at the last colon. A Unix-socket target is refused once more than one target exists.
 */
#include "client/remote/seeds.h"

#include <charconv>

namespace qv {
namespace {

constexpr std::string_view kUnixPrefix = "unix:";

Result<DialTarget> parse_seed(const std::string& text) {
    DialTarget endpoint;
    // For "unix:/run/q.sock" the rest, "/run/q.sock", goes into both host and unix_path, and the
    // port keeps its default.
    if (text.starts_with(kUnixPrefix)) {
        if (text.size() == kUnixPrefix.size()) return fail(Error::InvalidEndpoint);
        // A relative path is taken as it is, relative to the current directory.
        endpoint.host = text.substr(kUnixPrefix.size());
        endpoint.unix_path = endpoint.host;
        return endpoint;
    }
    // The last colon splits host from port, so "[::1]:80" keeps "[::1]" as host; a colon at index
    // 0 would leave the host empty.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return fail(Error::InvalidEndpoint);
    std::string_view port = std::string_view(text).substr(colon + 1);
    uint16_t value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit and still succeeds on "80x", so the end check
    // refuses trailing bytes; "70000" fails with result_out_of_range.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || port[0] == '+' ||
        port[0] == '-')
        return fail(Error::InvalidEndpoint);
    endpoint.host = text.substr(0, colon);
    endpoint.port = value;
    return endpoint;
}

}  // namespace

Result<std::vector<DialTarget>> parse_seeds(std::span<const std::string> seeds) {
    // Compares texts, not parsed targets, so "h:80" and "h:080" both pass.
    for (size_t i = 0; i < seeds.size(); i++) {
        for (size_t j = 0; j < i; j++) {
            if (seeds[i] == seeds[j]) return fail(Error::DuplicateSeed);
        }
    }
    std::vector<DialTarget> endpoints;
    for (const std::string& seed : seeds) {
        QV_ASSIGN_OR_RETURN(DialTarget endpoint, parse_seed(seed));
        endpoints.push_back(std::move(endpoint));
    }
    // A lone "unix:" seed is allowed.
    if (endpoints.size() > 1) {
        for (const DialTarget& e : endpoints) {
            if (e.unix_path) return fail(Error::UnixSeedNotAlone);
        }
    }
    return endpoints;
}

}  // namespace qv
