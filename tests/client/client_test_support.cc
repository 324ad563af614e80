/*
 * Implements the test client and its helpers by framed exchanges over a single connection. `dial`
 * opens the connection that `request` and `backup` then use, each bounded by an absolute monotonic
 * deadline. `ask`, `ask_text` and `exec` dial afresh for every call and turn failures into text.
 * The `answer_*` helpers read fields by plain substring search on the answer text, not by parsing
 * JSON. `exec_on_leader` retries through `wait_until` until some leader answers ok.
 */
#include "tests/client/client_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/server/request_loop.h"
#include "platform/clock.h"
#include "transport/dial.h"
#include "util/le.h"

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
    // The deadline is absolute: the default 30,000 ms adds 30,000,000,000 ns to the current
    // monotonic time.
    return exchange_request(*connection_, text, platform::monotonic_ns() + timeout_ms * 1'000'000);
}

Result<std::string> ProtocolClient::backup(uint64_t timeout_ms, std::vector<uint8_t>* image) {
    QV_ASSIGN_OR_RETURN(ExchangeWatchdog * watchdog, connection_->exchange_watchdog());
    // The watchdog covers the request write and every frame read in the loop below, not each read
    // separately.
    QV_TRY(watchdog->arm(platform::monotonic_ns() + timeout_ms * 1'000'000));
    Result<std::string> outcome = [&]() -> Result<std::string> {
        const std::string_view text = R"({"op":"backup"})";
        QV_TRY(write_connection_frame(*connection_, FrameKind::client_request,
                                      {reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
        QV_TRY(connection_->writer().flush());
        uint64_t size = 0;
        uint64_t received = 0;
        for (;;) {
            QV_ASSIGN_OR_RETURN(ReceivedFrame frame, read_connection_frame(*connection_));
            switch (frame.kind) {
                // A client response may arrive at any point, also after chunks, and ends the
                // exchange with the node's text.
                case FrameKind::client_response: return std::string(frame.payload.begin(), frame.payload.end());
                case FrameKind::backup_header:
                    if (frame.payload.size() < 8) return fail(Error::InvalidFrame);
                    // The size from the header's first 8 bytes pre-sizes a zero-filled image, so
                    // chunks can land at any offset.
                    size = get_u64(frame.payload.data());
                    if (image != nullptr) image->assign(size_t(size), 0);
                    break;
                case FrameKind::backup_chunk:
                    if (frame.payload.size() < 8) return fail(Error::InvalidFrame);
                    if (image != nullptr) {
                        const uint64_t offset = get_u64(frame.payload.data());
                        // A chunk's data must fit inside [offset, size); `size - offset` is
                        // computed only once offset ≤ size holds. With size 100 and offset 90, 12
                        // data bytes are rejected because 12 > 10. A chunk before any header meets
                        // size 0, so any data fails.
                        if (offset > size || frame.payload.size() - 8 > size - offset) return fail(Error::InvalidFrame);
                        std::copy(frame.payload.begin() + 8, frame.payload.end(),
                                  image->begin() + std::ptrdiff_t(offset));
                    }
                    // Bytes are counted even without an image, so `backup_end` still checks the
                    // total.
                    received += frame.payload.size() - 8;
                    break;
                case FrameKind::backup_end:
                    // A repeated chunk inflates `received` and makes the end fail here.
                    if (received != size) return fail(Error::InvalidFrame);
                    return "image " + std::to_string(size);
                default: return fail(Error::InvalidFrame);
            }
        }
    }();
    // Disarm runs on every path out of the lambda; a true result is reported as Timeout in place
    // of the outcome.
    if (watchdog->disarm()) return fail(Error::Timeout);
    return outcome;
}

Result<std::string> ask(const NodeSettings& node, const std::string& request, uint64_t timeout_ms) {
    QV_ASSIGN_OR_RETURN(ProtocolClient client, ProtocolClient::dial(node));
    return client.request(request, timeout_ms);
}

std::string ask_text(const NodeSettings& node, const std::string& request, uint64_t timeout_ms,
                     std::vector<uint8_t>* image) {
    // An empty request selects the backup stream on a new connection instead of a text request.
    if (!request.empty()) return answer_text(ask(node, request, timeout_ms));
    Result<ProtocolClient> client = ProtocolClient::dial(node);
    if (!client) return answer_text(fail(client.error()));
    return answer_text(client->backup(timeout_ms, image));
}

// The SQL is spliced in as it stands: "select 1" gives {"op":"exec","sql":"select 1"}.
std::string exec_request(const std::string& sql) { return R"j({"op":"exec","sql":")j" + sql + R"j("})j"; }

std::string exec(const NodeSettings& node, const std::string& sql, uint64_t timeout_ms) {
    return ask_text(node, exec_request(sql), timeout_ms);
}

std::string answer_text(const Result<std::string>& answer) {
    return answer ? *answer : "no answer: " + std::string(error_name(answer.error()));
}

ClusterOptions client_cluster_options() {
    ClusterOptions options;
    options.client_server = serve_client_connection;
    options.tick_ms = 100;
    return options;
}

std::optional<uint32_t> exec_on_leader(Cluster& cluster, const std::string& sql, std::string& last,
                                       uint64_t timeout_ms) {
    std::optional<uint32_t> leader;
    const bool done = wait_until(
        [&] {
            // Asking for the leader on every attempt follows a leader that moved; each exec uses
            // its own 60 s default.
            leader = cluster.wait_for_leader();
            if (!leader) return false;
            last = exec(cluster.settings(*leader), sql);
            return answer_ok(last);
        },
        timeout_ms);
    // On timeout the caller still has the final answer in `last`.
    if (!done) return std::nullopt;
    return leader;
}

std::optional<uint64_t> answer_number(const std::string& answer, const std::string& key) {
    const std::string needle = "\"" + key + "\":";
    const size_t at = answer.find(needle);
    if (at == std::string::npos) return std::nullopt;
    uint64_t value = 0;
    size_t i = at + needle.size();
    // At least one digit must follow the colon directly. A space or a minus sign gives none, and
    // {"slot":42,...} gives 42.
    if (i >= answer.size() || answer[i] < '0' || answer[i] > '9') return std::nullopt;
    for (; i < answer.size() && answer[i] >= '0' && answer[i] <= '9'; i++) value = value * 10 + uint64_t(answer[i] - '0');
    return value;
}

std::string answer_string(const std::string& answer, const std::string& key) {
    const std::string needle = "\"" + key + "\":\"";
    const size_t at = answer.find(needle);
    if (at == std::string::npos) return {};
    const size_t start = at + needle.size();
    // The value ends at the first double quote after the opening one.
    const size_t end = answer.find('"', start);
    return end == std::string::npos ? std::string() : answer.substr(start, end - start);
}

// Only an answer whose text starts exactly with {"ok":true counts; other spacing or key order does
// not.
bool answer_ok(const std::string& answer) { return answer.starts_with("{\"ok\":true"); }

std::string hash_state(const std::string& answer) {
    if (!answer_ok(answer)) {
        ADD_FAILURE() << "hash: " << answer;
        return {};
    }
    // A chain of "ab" and a content of "cd" give "ab/cd"; the applied slot is left out.
    return answer_string(answer, "chain") + "/" + answer_string(answer, "content");
}

}  // namespace qv::test
