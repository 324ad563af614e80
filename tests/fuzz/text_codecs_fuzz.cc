// The small text codecs: base64, the hexadecimal forms, member endpoints and
// the names in certificates. The strict decoders take only what their
// encoder writes, so a text that decodes re-encodes to itself.
#include "engine/store/endpoint.h"
#include "tests/fuzz/fuzz_target.h"
#include "transport/cert_names.h"
#include "util/base64.h"
#include "util/hex.h"

namespace qv::fuzz {

namespace {

enum Tag : uint8_t { base64 = 0, hex = 1, endpoint = 2, cert_name = 3, tag_count };

void fuzz_base64(std::string_view text) {
    auto bytes = base64_decode(text);
    if (bytes) require(base64_encode(*bytes) == text, "base64");
}

void fuzz_hex(std::string_view text) {
    Bytes out(text.size() / 2);
    if (parse_hex_bytes_in_order(text, out)) require(hex_bytes_in_order(out) == text, "hex bytes in order");
    if (parse_hex_le_number(text, out)) require(hex_le_number(out) == text, "hex little-endian number");
    if (auto v = parse_hex_u64(text)) require(hex_u64(*v) == text, "hex u64");
}

void fuzz_endpoint(std::string_view text) {
    auto e = make_endpoint(text);
    require(e.has_value() == endpoint_text_valid(text), "endpoint validity");
    if (e) require(e->view() == text, "endpoint text");
}

void fuzz_cert_name(std::string_view text) {
    // The node reader also takes a "+" and "_" between digits, so only the
    // id round-trips, through the canonical name.
    if (auto id = node_id_from_common_name(text)) {
        require(node_id_from_common_name(format_node_cert_name(*id)) == id, "node certificate name");
    }
    if (auto suffix = admin_cert_suffix(text)) {
        require(std::string(kAdminCertPrefix) + std::string(*suffix) == text, "administrator certificate name");
        BoundedName copy = copy_bounded_name(*suffix);
        require(as_text({copy.bytes.data(), copy.length}) == *suffix, "bounded administrator name");
    }
}

}  // namespace

void fuzz_one(std::span<const uint8_t> input) {
    if (input.empty()) return;
    std::string_view text = as_text(input.subspan(1));
    switch (input[0] % tag_count) {
        case base64: return fuzz_base64(text);
        case hex: return fuzz_hex(text);
        case endpoint: return fuzz_endpoint(text);
        default: return fuzz_cert_name(text);
    }
}

std::vector<Bytes> seed_inputs() {
    Bytes some{0x00, 0xff, 0x10, 0x7f, 0x80, 0x3a};
    return {tagged(base64, to_bytes(base64_encode(some))),
            tagged(hex, to_bytes(hex_bytes_in_order(some))),
            tagged(hex, to_bytes(hex_u64(0x0123456789abcdefull))),
            tagged(endpoint, to_bytes(format_host_port("10.1.2.3", 7400).value().view())),
            tagged(cert_name, to_bytes(format_node_cert_name(42))),
            tagged(cert_name, to_bytes(std::string(kAdminCertPrefix) + "ops-1"))};
}

}  // namespace qv::fuzz
