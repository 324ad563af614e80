// A protocol client for the C++ tests of the node's client server: one
// framed connection to a node, one request and its answer at a time; and
// what those tests share around it: one-off requests, the fields of an
// answer, a cluster serving clients.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/config/node_config.h"
#include "tests/node/support/cluster_harness.h"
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

// One request on a connection of its own: its answer, or the failure of
// the dial or the exchange.
Result<std::string> ask(const NodeSettings& node, const std::string& request, uint64_t timeout_ms = 60'000);
// As ask(), as text: the failure's name in place of an answer. An empty
// request asks for the backup stream (its bytes into `image` when given).
std::string ask_text(const NodeSettings& node, const std::string& request, uint64_t timeout_ms = 60'000,
                     std::vector<uint8_t>* image = nullptr);
// The op "exec" of `sql`, which holds no double quote or backslash.
std::string exec_request(const std::string& sql);
// ask_text() of exec_request(sql).
std::string exec(const NodeSettings& node, const std::string& sql, uint64_t timeout_ms = 60'000);
// The answer, or "no answer: " and the failure's name.
std::string answer_text(const Result<std::string>& answer);

// A cluster whose members serve clients, with ticks slow enough that a
// crowded machine or a sanitizer's build keeps its leader through reads of
// seconds and writes of megabytes.
ClusterOptions client_cluster_options();
// Runs `sql` through whichever member leads, again until it answers ok,
// following a leader that moves meanwhile. The member it answered on; none
// past `timeout_ms`, the last answer in `last` either way.
std::optional<uint32_t> exec_on_leader(Cluster& cluster, const std::string& sql, std::string& last,
                                       uint64_t timeout_ms = 120'000);

// The unsigned number after "key": in an answer; none when absent.
std::optional<uint64_t> answer_number(const std::string& answer, const std::string& key);
// The text of "key":"..." in an answer; empty when absent.
std::string answer_string(const std::string& answer, const std::string& key);
bool answer_ok(const std::string& answer);
// The state a hash answer reports: its chain head and content digest, not
// the applied slot (a slot that changes no data, a trim or a barrier, may be
// applied between two answers). A failure that shows the answer, and an
// empty state, when the answer is not ok.
std::string hash_state(const std::string& answer);

}  // namespace qv::test
