// A scripted fake node for the remote pool's tests: a loopback listener that
// speaks the real framing, hello, shared-secret handshake and TLS, and
// answers each client request from a script.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "platform/thread.h"
#include "transport/tls_context.h"

namespace qv::test {

// What the node does with one request.
struct Reply {
    enum class Kind { answer, answer_then_close, close, hang } kind = Kind::answer;
    std::string text;

    static Reply answer(std::string text) { return {Kind::answer, std::move(text)}; }
    static Reply answer_then_close(std::string text) { return {Kind::answer_then_close, std::move(text)}; }
    static Reply close() { return {Kind::close, {}}; }
    // Never answers: the connection stays open until the node stops.
    static Reply hang() { return {Kind::hang, {}}; }
};

using Script = std::function<Reply(const std::string& request)>;

// A status answer of the node's shape for the fields the pool reads.
std::string status_answer(const std::string& database_hex = "0000000000000000000000000000000a",
                          bool typed_v1 = true);
// {"ok":false,"error":"<code>","message":"<message>"}
std::string error_answer(const std::string& code, const std::string& message);
// {"ok":false,"error":"not_leader","leader":...}
std::string not_leader_answer(std::optional<uint32_t> id, const std::string& host = "", uint16_t port = 0);
// The "op" of a request.
std::string op_of(const std::string& request);

struct FakeNodeOptions {
    const TlsContext* tls = nullptr;  // a server context, or plain TCP
    std::string secret;               // empty: no shared-secret handshake
};

class FakeNode {
public:
    explicit FakeNode(Script script, FakeNodeOptions options = {});
    ~FakeNode();
    FakeNode(const FakeNode&) = delete;
    FakeNode& operator=(const FakeNode&) = delete;

    uint16_t port() const { return port_; }
    std::string seed() const { return "127.0.0.1:" + std::to_string(port_); }
    // Every request received, in arrival order.
    std::vector<std::string> requests();
    size_t request_count(const std::string& op);
    int connections() const { return connections_.load(); }
    // Ends every connection and joins the threads; bounded in time.
    void stop();

private:
    void accept_loop();
    void serve(platform::Socket socket);

    Script script_;
    FakeNodeOptions options_;
    platform::Socket listener_;
    uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::condition_variable stopped_cv_;
    bool stopped_ = false;
    std::vector<std::string> requests_;
    std::vector<platform::Socket> sockets_;
    std::vector<platform::Thread> threads_;
    platform::Thread acceptor_;
};

// The session rules of a node, for scripts that accept writes: sessions,
// sequences, replays, and a count of applications per key.
class FakeSessions {
public:
    // The answer to {"op":"session"}.
    std::string open_session();
    // Applies the write under (session, sequence) when it is the next one:
    // a repeat of the last answers "replayed", others "session" errors.
    // `key` names what the write does; applied() counts it.
    std::string exec(uint64_t session, uint64_t sequence, const std::string& key, bool* applied_now = nullptr);
    // Forgets every session (as expiry does).
    void expire_all();
    std::map<std::string, int> applied();

private:
    struct Session {
        uint64_t last_sequence = 0;
    };
    std::mutex mutex_;
    uint64_t next_session_ = 1;
    std::map<uint64_t, Session> sessions_;
    std::map<std::string, int> applied_;
};

// A private file holding a 40-byte shared secret, and that secret.
struct SecretFixture {
    std::string dir;
    std::string path;
    std::string secret;
    SecretFixture();
    ~SecretFixture();
};

}  // namespace qv::test
