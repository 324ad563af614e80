// A protocol client for the C++ tests of the node's client server: one
// framed connection to a node, one request and its answer at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/config/node_config.h"
#include "transport/connection.h"
#include "util/result.h"

namespace qv::test {

class ProtocolClient {
public:
    // Dials the node the settings describe (plain TCP, its shared secret
    // when it has one).
    static Result<ProtocolClient> dial(const NodeSettings& node);
    Result<std::string> request(const std::string& text, uint64_t timeout_ms = 30'000);
    // The op "backup": the node's refusal as its answer text, or, once the
    // image came whole, "image " and its size in bytes; the image's bytes
    // into `image` when given.
    Result<std::string> backup(uint64_t timeout_ms = 30'000, std::vector<uint8_t>* image = nullptr);

private:
    std::unique_ptr<Connection> connection_;
};

// The unsigned number after "key": in an answer; none when absent.
std::optional<uint64_t> answer_number(const std::string& answer, const std::string& key);
bool answer_ok(const std::string& answer);

}  // namespace qv::test
