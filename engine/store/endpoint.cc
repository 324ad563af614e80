/*
 * Builds fixed-capacity Endpoint values, either from checked text or from a host and port joined
 * by a colon.
 */
#include "engine/store/endpoint.h"

#include <algorithm>
#include <charconv>

namespace qv {

// Text is valid when it is non-empty, no longer than the maximum, all printable ASCII other than
// space, and has at least one colon anywhere. "a:1" passes; "a 1:2" fails on the space.
bool endpoint_text_valid(std::string_view text) {
    if (text.empty() || text.size() > kMaxEndpointLength) return false;
    bool has_colon = false;
    for (char c : text) {
        auto b = static_cast<uint8_t>(c);
        if (b < 0x21 || b > 0x7E) return false;
        has_colon = has_colon || c == ':';
    }
    return has_colon;
}

Result<Endpoint> make_endpoint(std::string_view text) {
    if (!endpoint_text_valid(text)) return fail(Error::InvalidEndpoint);
    Endpoint e;
    std::copy(text.begin(), text.end(), e.bytes.begin());
    e.length = static_cast<uint8_t>(text.size());
    return e;
}

Result<Endpoint> format_host_port(std::string_view host, uint16_t port) {
    char digits[5];
    // The largest port, 65535, has five digits, so it always fits in `digits`.
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
    size_t port_len = static_cast<size_t>(end - digits);
    // The length is checked before anything is copied. For example, a host five bytes shorter than
    // the maximum with port 8080 needs max-5+1+4 bytes, which is exactly the maximum.
    if (host.size() > kMaxEndpointLength || host.size() + 1 + port_len > kMaxEndpointLength) {
        return fail(Error::NoSpaceLeft);
    }
    Endpoint e;
    auto out = std::copy(host.begin(), host.end(), e.bytes.begin());
    *out++ = ':';
    std::copy(digits, end, out);
    e.length = static_cast<uint8_t>(host.size() + 1 + port_len);
    return e;
}

}  // namespace qv
