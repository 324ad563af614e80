#include "tests/client/client_test_support.h"

#include "platform/clock.h"
#include "transport/dial.h"

namespace qv::test {

Result<ProtocolClient> ProtocolClient::dial(const NodeSettings& node) {
    DialTarget endpoint;
    endpoint.host = node.listen_host;
    endpoint.port = node.listen_port;
    ConnectOptions options;
    options.connect_timeout_ms = 5'000;
    options.shared_secret = node.transport_secret.view();
    ProtocolClient client;
    QV_ASSIGN_OR_RETURN(client.connection_, connect_endpoint(endpoint, options, nullptr, std::nullopt));
    return client;
}

Result<std::string> ProtocolClient::request(const std::string& text, uint64_t timeout_ms) {
    return exchange_request(*connection_, text, platform::monotonic_ns() + timeout_ms * 1'000'000);
}

std::optional<uint64_t> answer_number(const std::string& answer, const std::string& key) {
    const std::string needle = "\"" + key + "\":";
    const size_t at = answer.find(needle);
    if (at == std::string::npos) return std::nullopt;
    uint64_t value = 0;
    size_t i = at + needle.size();
    if (i >= answer.size() || answer[i] < '0' || answer[i] > '9') return std::nullopt;
    for (; i < answer.size() && answer[i] >= '0' && answer[i] <= '9'; i++) value = value * 10 + uint64_t(answer[i] - '0');
    return value;
}

bool answer_ok(const std::string& answer) { return answer.starts_with("{\"ok\":true"); }

}  // namespace qv::test
