/*
 * Implements the scripted fake node and its answer builders. The constructor listens on an
 * ephemeral loopback port and starts an accept thread, which gives each accepted socket its own
 * serving thread. That thread optionally runs TLS, reads the hello, optionally runs the
 * shared-secret handshake, then loops: it reads a client-request frame, records it under the mutex
 * and answers from the script. stop() sets stopped_ under the mutex, wakes hanging servers, shuts
 * every socket down, and joins the acceptor before the servers. FakeSessions models per-session
 * sequence numbering for scripts that accept writes.
 */
#include "tests/remote/fake_node.h"

#include <unistd.h>

#include "client/server/client_request.h"
#include "tests/transport/test_support.h"
#include "transport/connection.h"
#include "transport/hello_format.h"
#include "transport/psk_handshake.h"

namespace qv::test {

std::string status_answer(const std::string& database_hex, bool typed_v1) {
    std::string text = R"({"ok":true,"node_id":1,"database_id":")" + database_hex +
                       R"(","role":"leader","ballot":{"round":1,"priority":0,"node":1},"leader":1)";
    if (typed_v1) text += R"(,"typed_v1":true)";
    return text + R"(,"installation_error":null})";
}

std::string error_answer(const std::string& code, const std::string& message) {
    return R"({"ok":false,"error":")" + code + R"(","message":")" + message + R"("})";
}

std::string not_leader_answer(std::optional<uint32_t> id, const std::string& host, uint16_t port) {
    // With no id the leader field is JSON null; otherwise id, host and port form an object.
    if (!id) return R"({"ok":false,"error":"not_leader","leader":null})";
    return R"({"ok":false,"error":"not_leader","leader":{"id":)" + std::to_string(*id) + R"(,"host":")" + host +
           R"(","port":)" + std::to_string(port) + "}}";
}

std::string op_of(const std::string& request) {
    auto parsed = parse_client_request(request);
    // A request that does not parse counts as op "<malformed>", so request_count still counts it
    // rather than failing.
    return parsed ? parsed->op : std::string("<malformed>");
}

FakeNode::FakeNode(Script script, FakeNodeOptions options) : script_(std::move(script)), options_(std::move(options)) {
    auto address = platform::ip_address("127.0.0.1", 0);
    auto listener = platform::listen_socket(*address, 64);
    // If listening fails the constructor returns with port_ left at 0 and no accept thread
    // started.
    if (!listener) return;
    listener_ = *listener;
    port_ = *platform::local_port(listener_);
    acceptor_ = *platform::Thread::spawn([this] { accept_loop(); });
}

FakeNode::~FakeNode() { stop(); }

void FakeNode::accept_loop() {
    for (;;) {
        auto accepted = platform::accept_socket(listener_);
        // The lock is taken only after accept returns, so stop() shutting the listener down makes
        // accept fail and the loop end; a socket accepted just as stop began is closed here
        // instead of served.
        std::lock_guard lock(mutex_);
        if (stopped_ || !accepted) {
            if (accepted) platform::close_socket(*accepted);
            return;
        }
        connections_++;
        sockets_.push_back(*accepted);
        platform::Socket socket = *accepted;
        threads_.push_back(*platform::Thread::spawn([this, socket] { serve(socket); }));
    }
}

void FakeNode::serve(platform::Socket socket) {
    // The connection shuts the socket down when it ends; stop() closes it.
    std::unique_ptr<Connection> conn = Connection::over_socket(platform::Socket{dup(socket.fd)});
    if (options_.tls != nullptr && !conn->start_tls(*options_.tls, TlsSide::accept, false)) return;
    auto hello = read_hello(conn->reader());
    if (!hello) return;
    if (!options_.secret.empty()) {
        std::span<const uint8_t> secret(reinterpret_cast<const uint8_t*>(options_.secret.data()),
                                        options_.secret.size());
        auto session = psk_authenticate_server(conn->reader(), conn->writer(), secret, hello->bytes);
        if (!session) return;
        conn->set_auth_session(std::move(*session));
    }
    for (;;) {
        auto request = read_connection_frame(*conn);
        // A read failure or a frame of any other kind ends this connection without an answer.
        if (!request || request->kind != FrameKind::client_request) return;
        std::string text(request->payload.begin(), request->payload.end());
        {
            std::lock_guard lock(mutex_);
            // Once stopped, no further request is recorded or answered.
            if (stopped_) return;
            requests_.push_back(text);
        }
        // The script runs outside the mutex, so a script can call requests() without deadlocking
        // on mutex_.
        Reply reply = script_(text);
        if (reply.kind == Reply::Kind::close) return;
        if (reply.kind == Reply::Kind::hang) {
            std::unique_lock lock(mutex_);
            // A hanging reply parks this thread until stop() sets stopped_ and notifies.
            stopped_cv_.wait(lock, [&] { return stopped_; });
            return;
        }
        std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(reply.text.data()), reply.text.size());
        if (!write_connection_frame(*conn, FrameKind::client_response, bytes) || !conn->writer().flush()) return;
        if (reply.kind == Reply::Kind::answer_then_close) return;
    }
}

std::vector<std::string> FakeNode::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t FakeNode::request_count(const std::string& op) {
    size_t n = 0;
    for (const std::string& r : requests()) n += op_of(r) == op ? 1 : 0;
    return n;
}

void FakeNode::stop() {
    std::vector<platform::Thread> threads;
    {
        std::lock_guard lock(mutex_);
        // A second stop(), such as the destructor's after an explicit call, returns at once.
        if (stopped_) return;
        stopped_ = true;
        stopped_cv_.notify_all();
        if (listener_.valid()) platform::shutdown_socket(listener_);
        for (platform::Socket s : sockets_) platform::shutdown_socket(s);
    }
    // The acceptor is joined before threads_ is taken, so no server thread can be added after the
    // move.
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        threads = std::move(threads_);
    }
    for (platform::Thread& t : threads) t.join();
    for (platform::Socket s : sockets_) platform::close_socket(s);
    sockets_.clear();
    if (listener_.valid()) platform::close_socket(listener_);
    listener_ = {};
}

std::string FakeSessions::open_session() {
    std::lock_guard lock(mutex_);
    uint64_t id = next_session_++;
    sessions_[id] = Session{};
    return R"({"ok":true,"session_id":)" + std::to_string(id) + "}";
}

std::string FakeSessions::exec(uint64_t session, uint64_t sequence, const std::string& key, bool* applied_now) {
    std::lock_guard lock(mutex_);
    // applied_now is cleared first so that every early return leaves it false.
    if (applied_now != nullptr) *applied_now = false;
    auto it = sessions_.find(session);
    // After expire_all every session id answers UnknownSession.
    if (it == sessions_.end()) return error_answer("session", "UnknownSession");
    Session& s = it->second;
    // With last_sequence 4: sequence 4 replays without counting, 5 applies and becomes last, 3 or
    // less is ResultExpired, and 6 or more is SequenceGap. A new session starts at 0, so its first
    // write must be 1.
    if (sequence == s.last_sequence)
        return R"({"ok":true,"format":"typed-v1","changes":1,"slot":0,"replayed":true})";
    if (sequence < s.last_sequence) return error_answer("session", "ResultExpired");
    if (sequence > s.last_sequence + 1) return error_answer("session", "SequenceGap");
    s.last_sequence = sequence;
    // Counts are kept per key across all sessions, so one key applied under two sessions shows 2.
    applied_[key]++;
    if (applied_now != nullptr) *applied_now = true;
    return R"({"ok":true,"format":"typed-v1","changes":1,"slot":)" + std::to_string(sequence) +
           R"(,"replayed":false,"last_insert_rowid":)" + std::to_string(sequence) + "}";
}

void FakeSessions::expire_all() {
    std::lock_guard lock(mutex_);
    sessions_.clear();
}

std::map<std::string, int> FakeSessions::applied() {
    std::lock_guard lock(mutex_);
    return applied_;
}

// The secret is forty 's' bytes, written with mode 0600.
SecretFixture::SecretFixture() : dir(make_temp_dir()), path(dir + "/secret"), secret(40, 's') {
    write_file(path, secret, 0600);
}

// The directory is removed through a shell rm -rf of its single-quoted path.
SecretFixture::~SecretFixture() { run_command("rm -rf '" + dir + "'"); }

}  // namespace qv::test
