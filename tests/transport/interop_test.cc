// Our transport against peers that share none of its code: the openssl
// command's TLS client and server, and a client written in Python from the
// wire definitions.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "tests/transport/test_support.h"
#include "transport/cert_names.h"
#include "transport/credential_files.h"
#include "transport/dial.h"
#include "transport/frame_format.h"
#include "transport/hello_format.h"

// environ is passed to posix_spawnp so the openssl server runs with the test's own environment.
extern char** environ;

namespace qv {
namespace {

using test::tls_fixtures;

// The file is read byte for byte; a file that does not exist yet reads as an empty string, which
// the polling loops depend on.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Pairs a named fixture's certificate and key with the shared test CA.
TlsFiles node_files(const std::string& name) {
    const auto& f = tls_fixtures();
    return TlsFiles{f.crt(name), f.key(name), f.ca};
}

// Each test gets a fresh folder for the files it exchanges with the openssl and python processes.
class Interop : public ::testing::Test {
protected:
    void SetUp() override { dir_ = test::make_temp_dir(); }
    void TearDown() override { test::run_command("rm -rf '" + dir_ + "'"); }
    std::string dir_;
};

// What our TLS server saw of one connection.
struct TlsServed {
    Error error = Error::None;
    std::string peer_name;
    std::string request;
};

// Accepts TLS, reads a hello and one request, answers it and hangs up.
void serve_one_request(std::unique_ptr<Connection> conn, const TlsContext& ctx, TlsServed& served) {
    // The true argument demands a client certificate; the TLS 1.2 case expects its
    // TlsHandshakeFailed to be recorded here.
    Status st = conn->start_tls(ctx, TlsSide::accept, true);
    if (!st) {
        served.error = st.error();
        return;
    }
    // After a mutual handshake a peer name is present; it is the name the test later passes to
    // admin_cert_suffix.
    served.peer_name = *conn->peer_name();
    auto hello = read_frame(conn->reader());
    if (!hello || hello->kind != FrameKind::hello || !decode_hello(hello->payload)) {
        served.error = Error::InvalidHello;
        return;
    }
    auto request = read_frame(conn->reader());
    if (!request || request->kind != FrameKind::client_request) {
        served.error = Error::InvalidFrame;
        return;
    }
    served.request.assign(request->payload.begin(), request->payload.end());
    // The answer echoes the request after a prefix, so the test can tell it came from this
    // handler; it is flushed before the connection is dropped.
    std::string answer = "pong:" + served.request;
    st = write_frame(conn->writer(), FrameKind::client_response, test::to_bytes(answer));
    if (st) st = conn->writer().flush();
    if (!st) served.error = st.error();
}

// Produces the exact wire bytes of one plain frame in memory; write errors are discarded.
std::string frame_bytes(FrameKind kind, std::string_view payload) {
    test::MemorySink sink;
    BufferedWriter writer(sink);
    (void)write_frame(writer, kind, test::to_bytes(payload));
    (void)writer.flush();
    return std::string(sink.bytes.begin(), sink.bytes.end());
}

TEST_F(Interop, OpensslClientWithAdministratorCertificate) {
    const auto& f = tls_fixtures();
    auto ctx = tls_server_context_mutual(node_files("node1"));
    ASSERT_TRUE(ctx);
    HelloBytes hello = encode_hello(Hello{});
    // The framed hello followed by one framed request is the byte stream that s_client sends from
    // its stdin.
    std::string input = frame_bytes(FrameKind::hello, std::string(hello.begin(), hello.end())) +
                        frame_bytes(FrameKind::client_request, "{\"op\":\"status\"}");
    test::write_file(dir_ + "/in", input);
    struct Case {
        const char* version;
        bool completes;
    };
    for (const Case& c : {Case{"-tls1_3", true}, Case{"-tls1_2", false}}) {
        SCOPED_TRACE(c.version);
        TlsServed served;
        // Each case gets its own server, since it accepts only one connection; served is written
        // on that thread and read only after join.
        test::OneShotServer server(
            [&](std::unique_ptr<Connection> conn) { serve_one_request(std::move(conn), *ctx, served); });
        // -quiet makes s_client forward its stdin unchanged and write the raw reply to out;
        // timeout caps the run at 20 seconds.
        int rc = test::run_command("timeout 20 openssl s_client " + std::string(c.version) +
                                   " -connect 127.0.0.1:" + std::to_string(server.port()) + " -cert " +
                                   f.crt("admin") + " -key " + f.key("admin") + " -CAfile " + f.ca +
                                   " -verify_return_error -quiet < " + dir_ + "/in > " + dir_ + "/out 2> " + dir_ +
                                   "/err");
        server.join();
        std::string out = read_text(dir_ + "/out");
        if (c.completes) {
            EXPECT_EQ(error_name(served.error), "None") << read_text(dir_ + "/err");
            EXPECT_EQ(served.peer_name, "qavel-admin-ops");
            // The expected suffix for qavel-admin-ops is ops, the text after qavel-admin-.
            EXPECT_EQ(admin_cert_suffix(served.peer_name), std::optional<std::string_view>("ops"));
            EXPECT_EQ(served.request, "{\"op\":\"status\"}");
            EXPECT_EQ(out, frame_bytes(FrameKind::client_response, "pong:{\"op\":\"status\"}"));
        } else {
            // A refused handshake gives a nonzero exit, and no answer reaches the output file.
            EXPECT_NE(rc, 0);
            EXPECT_EQ(error_name(served.error), "TlsHandshakeFailed");
            EXPECT_EQ(out.find("pong"), std::string::npos);
        }
    }
}

// Runs `openssl s_server` on a free loopback port until the test ends.
class OpensslServer {
public:
    OpensslServer(const std::string& cert, const std::string& key, const std::string& out_path) {
        {
            // A throwaway listener on port 0 finds a free port; it is closed at once so s_server
            // can bind that number.
            auto probe = platform::listen_socket(*platform::ip_address("127.0.0.1", 0), 1);
            port_ = *platform::local_port(*probe);
            platform::close_socket(*probe);
        }
        // stdin stays open (a pipe we hold), so the server does not take its
        // end as a request to hang up.
        if (pipe(stdin_pipe_) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdin is the pipe's read end, and its copy of the write end is closed, so
        // only the test holds the write end.
        posix_spawn_file_actions_adddup2(&actions, stdin_pipe_[0], 0);
        posix_spawn_file_actions_addclose(&actions, stdin_pipe_[1]);
        // s_server writes what it receives to this file, which DialToOpensslServer polls.
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string accept = "127.0.0.1:" + std::to_string(port_);
        const char* argv[] = {"openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(),
                              "-key", key.c_str(), "-tls1_3", "-quiet", nullptr};
        // If the spawn fails, pid_ is -1, so ready() returns false and the destructor sends no
        // signal.
        if (posix_spawnp(&pid_, "openssl", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(stdin_pipe_[0]);
    }
    ~OpensslServer() {
        if (pid_ > 0) {
            // SIGTERM stops s_server, and waitpid reaps it before the next case starts its own
            // server.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        close(stdin_pipe_[1]);
    }
    // Waits until the port takes connections.
    bool ready() const {
        if (pid_ <= 0) return false;
        auto address = *platform::ip_address("127.0.0.1", port_);
        // 200 tries, each with a 100 ms connect deadline and a 25 ms pause, so a server that never
        // listens takes at least 5 seconds to give false.
        for (int i = 0; i < 200; i++) {
            auto s = platform::connect_socket(address, platform::monotonic_ns() + 100 * 1000000ull);
            if (s) {
                platform::close_socket(*s);
                return true;
            }
            platform::sleep_ms(25);
        }
        return false;
    }
    uint16_t port() const { return port_; }

private:
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int stdin_pipe_[2] = {-1, -1};
};

TEST_F(Interop, DialToOpensslServer) {
    const auto& f = tls_fixtures();
    auto client_ctx = tls_client_context(node_files("node2"));
    ASSERT_TRUE(client_ctx);
    struct Case {
        const char* cert;
        Error error;
    };
    // foreign-node1 has node1's common name but a different CA, so its failure shows that the dial
    // checks the issuer and not only the name.
    for (const Case& c : {Case{"foreign-node1", Error::TlsHandshakeFailed}, Case{"node1", Error::None}}) {
        SCOPED_TRACE(c.cert);
        std::string out = dir_ + "/" + c.cert + ".out";
        OpensslServer server(f.crt(c.cert), f.key(c.cert), out);
        ASSERT_TRUE(server.ready());
        auto conn = connect_endpoint({"127.0.0.1", std::nullopt, 1, server.port()},
                                     ConnectOptions{10000, {}, &*client_ctx}, nullptr, std::nullopt);
        if (c.error != Error::None) {
            ASSERT_FALSE(conn);
            EXPECT_EQ(error_name(conn.error()), error_name(c.error));
            continue;
        }
        ASSERT_TRUE(conn) << error_name(conn.error());
        // The server prints what it received: our hello frame.
        std::string expected = std::string("\x20\x00\x00\x00\x01\x0a\x00\x01", 8);
        std::string got;
        // Polls every 25 ms for up to about 5 seconds, until all 36 bytes have arrived.
        for (int i = 0; i < 200 && got.size() < 36; i++) {
            platform::sleep_ms(25);
            got = read_text(out);
        }
        // Only the first 8 bytes are fixed; the other 28 of the 36 differ from hello to hello, so
        // only the size is checked for them.
        EXPECT_EQ(got.substr(0, 8), expected);
        EXPECT_EQ(got.size(), 36u);
    }
}

TEST_F(Interop, IndependentPythonClientInSharedSecretMode) {
    std::string secret_file = dir_ + "/secret";
    // The text is 40 bytes followed by CRLF; the Python client reads the same file, and its server
    // proof checks only if both sides take the same secret from it.
    test::write_file(secret_file, "python and C++ share this secret of 40 b\r\n", 0600);
    auto secret = read_secret_file(secret_file);
    ASSERT_TRUE(secret);
    // Checked before the server starts: a failed assertion must not leave it
    // waiting in accept.
    const char* source_dir = std::getenv("QV_SOURCE_DIR");
    ASSERT_NE(source_dir, nullptr);
    test::ServedClient served;
    test::OneShotServer server([&](std::unique_ptr<Connection> conn) {
        served = test::serve_client(*conn, nullptr, secret->secret(),
                                    [](const std::string& r) { return "echo:" + r; });
    });
    std::string script = std::string(source_dir) + "/tests/transport/psk_client.py";
    // Output and errors both go to out, and timeout ends a hung client after 30 seconds.
    int rc = test::run_command("timeout 30 /usr/bin/python3 " + script + " 127.0.0.1 " +
                               std::to_string(server.port()) + " " + secret_file + " > " + dir_ + "/out 2>&1");
    server.join();
    std::string out = read_text(dir_ + "/out");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out,
              "server proof ok\n"
              "answer 0: echo:{\"op\":\"status\"}\n"
              "answer 1: echo:second\n"
              "forged frame refused\n");
    EXPECT_EQ(served.requests, 2);
    // The forged frame ends serve_client's loop with AuthenticationFailed, after exactly two
    // genuine requests.
    EXPECT_EQ(error_name(served.error), "AuthenticationFailed");
}

}  // namespace
}  // namespace qv
