// A member endpoint: "host:port" text of 1 to 64 printable, non-space ASCII
// bytes. Held in a fixed buffer so registries have a bounded size; the same
// byte rules keep an endpoint from breaking the line-based control files.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace qv {

inline constexpr size_t kMaxEndpointLength = 64;

struct Endpoint {
    std::array<char, kMaxEndpointLength> bytes{};
    uint8_t length = 0;

    // Never reads past the buffer, even when `length` was set out of range.
    std::string_view view() const {
        return {bytes.data(), length <= kMaxEndpointLength ? length : kMaxEndpointLength};
    }
    friend bool operator==(const Endpoint& a, const Endpoint& b) {
        return a.length == b.length && a.view() == b.view();
    }
};

// 1 to 64 bytes, each from 0x21 to 0x7E, at least one ':'.
bool endpoint_text_valid(std::string_view text);

// InvalidEndpoint unless endpoint_text_valid.
Result<Endpoint> make_endpoint(std::string_view text);

// Host, ':' and the port in decimal. NoSpaceLeft when that exceeds 64 bytes;
// the bytes themselves are checked where the endpoint joins a registry.
Result<Endpoint> format_host_port(std::string_view host, uint16_t port);

}  // namespace qv
