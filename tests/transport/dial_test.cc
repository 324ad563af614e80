/*
 * Exercises connect_endpoint and exchange_request from the client side against one-shot test
 * servers. It covers dial and per-request deadlines, address literals, refused and missing
 * endpoints, Unix socket listeners and cancellation through InflightRegistry. Each OneShotServer
 * hands its accepted Connection to a callback that echoes, stays silent or misbehaves, and the
 * client checks which Error comes back. Several tests count open descriptors and threads before
 * and after, so a failed dial or exchange must release its socket and any helper thread. Modes
 * combine plain or TLS transport, with or without a shared secret.
 */
#include "transport/dial.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "tests/transport/test_support.h"
#include "transport/auth_frame_format.h"
#include "transport/frame_format.h"
#include "transport/hello_format.h"
#include "transport/psk_handshake.h"

namespace qv {
namespace {

// The shared secret for the PSK handshake; its text is 44 bytes long.
const std::vector<uint8_t> kSecret = test::to_bytes("a shared secret of at least thirty-two bytes");

// Every echoing server answers with this, so the client can tell it received the answer to its own
// request.
std::string echo(const std::string& request) { return "echo:" + request; }

// Builds a node's certificate and key paths from the shared TLS fixtures, together with the common
// CA.
TlsFiles node_files(const std::string& name) {
    const auto& f = test::tls_fixtures();
    return TlsFiles{f.crt(name), f.key(name), f.ca};
}

// Holds an accepted connection open without a word until the client leaves.
void stay_silent(std::unique_ptr<Connection> conn) {
    // Reads and discards one byte at a time, returning only once a read fails, which happens when
    // the client closes or shuts down its end.
    uint8_t byte;
    while (conn->reader().read_exact(std::span<uint8_t>(&byte, 1))) {
    }
}

TEST(Dial, SilentServerEndsInTimeoutAndLeavesNothingBehind) {
    auto client_ctx = tls_client_context(node_files("node2"));
    ASSERT_TRUE(client_ctx);
    struct Case {
        const char* name;
        bool tls;
        bool secret;
    };
    const Case cases[] = {
        {"TLS handshake never answered", true, false},
        {"challenge never sent", false, true},
        {"both", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t fds_before = test::open_descriptor_count();
        size_t threads_before = test::thread_count();
        {
            test::OneShotServer server(stay_silent);
            ASSERT_TRUE(server.listening());
            // Each dial has a 300 ms timeout. The secret span is empty without a secret and the
            // TLS context is null without TLS, so each case adds only the stage that the silent
            // server never answers.
            ConnectOptions options{300, c.secret ? std::span<const uint8_t>(kSecret) : std::span<const uint8_t>(),
                                   c.tls ? &*client_ctx : nullptr};
            auto dialled = connect_endpoint({"127.0.0.1", std::nullopt, std::nullopt, server.port()}, options,
                                            nullptr, std::nullopt);
            ASSERT_FALSE(dialled);
            EXPECT_EQ(error_name(dialled.error()), "Timeout");
        }
        // Counts are taken after the server's scope has ended, so a timed-out dial must leave
        // behind neither a socket nor a thread.
        EXPECT_EQ(test::open_descriptor_count(), fds_before);
        EXPECT_EQ(test::settled_thread_count(threads_before), threads_before);
    }
}

TEST(Dial, CallerDeadlineWinsWhenEarlier) {
    test::OneShotServer server(stay_silent);
    // The options allow 60 s, but the caller's absolute deadline of 200 ms is earlier, so that
    // deadline must end the dial.
    ConnectOptions options{60000, kSecret, nullptr};
    uint64_t deadline = platform::monotonic_ns() + 200 * 1000000ull;
    auto dialled =
        connect_endpoint({"127.0.0.1", std::nullopt, std::nullopt, server.port()}, options, nullptr, deadline);
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error(), Error::Timeout);
}

TEST(Dial, DeadlineAlreadyReachedOpensNoSocket) {
    size_t fds_before = test::open_descriptor_count();
    // A 0 ms timeout counts as already reached, as does an absolute deadline one nanosecond in the
    // past. Both give Timeout, and the descriptor count must come back unchanged.
    ConnectOptions options{0, {}, nullptr};
    auto dialled = connect_endpoint({"127.0.0.1", std::nullopt, std::nullopt, 1}, options, nullptr, std::nullopt);
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error(), Error::Timeout);
    auto past = connect_endpoint({"127.0.0.1", std::nullopt, std::nullopt, 1}, ConnectOptions{}, nullptr,
                                 platform::monotonic_ns() - 1);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), Error::Timeout);
    EXPECT_EQ(test::open_descriptor_count(), fds_before);
}

TEST(Dial, FarDeadlinesDoNotOverflow) {
    test::ServedClient served;
    test::OneShotServer server([&](std::unique_ptr<Connection> conn) {
        served = test::serve_client(*conn, nullptr, kSecret, echo);
    });
    auto conn = connect_endpoint({"127.0.0.1", std::nullopt, std::nullopt, server.port()},
                                 ConnectOptions{UINT64_MAX, kSecret, nullptr}, nullptr, UINT64_MAX);
    ASSERT_TRUE(conn) << error_name(conn.error());
    auto answer = exchange_request(**conn, "far", UINT64_MAX);
    ASSERT_TRUE(answer) << error_name(answer.error());
    EXPECT_EQ(*answer, "echo:far");
}

TEST(Dial, EveryClientHelloCarriesFreshBytes) {
    std::vector<HelloBytes> seen;
    for (int i = 0; i < 2; i++) {
        std::optional<HelloBytes> hello;
        test::OneShotServer server([&](std::unique_ptr<Connection> conn) {
            // The server reads only the hello, so the dial completes with no secret and no TLS.
            auto received = read_hello(conn->reader());
            if (received) hello = received->bytes;
        });
        auto conn = connect_endpoint({"127.0.0.1", std::nullopt, std::nullopt, server.port()},
                                     ConnectOptions{5000, {}, nullptr}, nullptr, std::nullopt);
        ASSERT_TRUE(conn) << error_name(conn.error());
        server.join();
        ASSERT_TRUE(hello);
        auto decoded = decode_hello(*hello);
        ASSERT_TRUE(decoded);
        // The decoded hello must mark the connection as a client.
        EXPECT_EQ(decoded->connection_class, ConnectionClass::client);
        seen.push_back(*hello);
    }
    // The 28 bytes a server ignores for a client differ from dial to dial.
    EXPECT_NE(std::vector<uint8_t>(seen[0].begin() + 3, seen[0].end()),
              std::vector<uint8_t>(seen[1].begin() + 3, seen[1].end()));
}

TEST(Dial, AddressLiteralsOnly) {
    struct Case {
        const char* host;
        Error error;
    };
    // In these cases, dotted-quad IPv4 without leading zeros and plain IPv6 literals are accepted.
    // Host names, an empty host, wrong part counts, out-of-range parts, zone ids and bracketed
    // IPv6 give InvalidAddress.
    const Case cases[] = {
        {"127.0.0.1", Error::None},   {"::1", Error::None},
        {"0.0.0.0", Error::None},     {"127.0.0.01", Error::InvalidAddress},
        {"010.0.0.1", Error::InvalidAddress}, {"256.0.0.1", Error::InvalidAddress},
        {"1.2.3", Error::InvalidAddress},     {"1.2.3.4.5", Error::InvalidAddress},
        {"localhost", Error::InvalidAddress}, {"", Error::InvalidAddress},
        {"fe80::1%lo", Error::InvalidAddress}, {"[::1]", Error::InvalidAddress},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        auto address = platform::ip_address(c.host, 7);
        EXPECT_EQ(error_name(address ? Error::None : address.error()), error_name(c.error));
    }
    // connect_endpoint applies the same rule, so "localhost" fails with InvalidAddress.
    auto named = connect_endpoint({"localhost", std::nullopt, std::nullopt, 7}, ConnectOptions{1000, {}, nullptr},
                                  nullptr, std::nullopt);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error(), Error::InvalidAddress);
}

TEST(Dial, RefusedConnectionPassesThrough) {
    uint16_t port;
    {
        // Binds to port 0 to get a free port, then closes the listener, so a connect to that port
        // finds nobody listening.
        auto listener = platform::listen_socket(*platform::ip_address("127.0.0.1", 0), 1);
        ASSERT_TRUE(listener);
        port = *platform::local_port(*listener);
        platform::close_socket(*listener);
    }
    auto dialled = connect_endpoint({"127.0.0.1", std::nullopt, std::nullopt, port},
                                    ConnectOptions{1000, {}, nullptr}, nullptr, std::nullopt);
    ASSERT_FALSE(dialled);
    // The refusal reaches the caller as ConnectionRefused and is not folded into Timeout.
    EXPECT_EQ(dialled.error(), Error::ConnectionRefused);
}

struct ExchangeCase {
    const char* name;
    bool tls;
    bool secret;
    const char* host;
};

TEST(Exchange, RequestsAndAnswersInEveryMode) {
    auto server_ctx = tls_server_context_mutual(node_files("node1"));
    auto client_ctx = tls_client_context(node_files("node2"));
    ASSERT_TRUE(server_ctx && client_ctx);
    const ExchangeCase cases[] = {
        {"plain", false, false, "127.0.0.1"},
        {"shared secret", false, true, "127.0.0.1"},
        {"TLS", true, false, "127.0.0.1"},
        {"TLS and shared secret", true, true, "127.0.0.1"},
        {"IPv6", false, true, "::1"},
    };
    for (const ExchangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::span<const uint8_t> secret = c.secret ? std::span<const uint8_t>(kSecret) : std::span<const uint8_t>();
        test::ServedClient served;
        test::OneShotServer server(
            [&](std::unique_ptr<Connection> conn) {
                served = test::serve_client(*conn, c.tls ? &*server_ctx : nullptr, secret, echo);
            },
            c.host);
        if (!server.listening()) {
            GTEST_SKIP() << "no " << c.host << " on this machine";
        }
        ConnectOptions options{5000, secret, c.tls ? &*client_ctx : nullptr};
        // The third DialTarget field is set only in the TLS cases.
        auto conn = connect_endpoint({c.host, std::nullopt, c.tls ? std::optional<uint32_t>(1) : std::nullopt,
                                      server.port()},
                                     options, nullptr, std::nullopt);
        ASSERT_TRUE(conn) << error_name(conn.error());
        // authenticated() is true exactly when the shared-secret handshake ran, whether or not TLS
        // is used.
        EXPECT_EQ((*conn)->authenticated(), c.secret);
        std::string big(200000, 'b');
        // Three requests share one connection: a small JSON body, an empty body and 200,000 bytes,
        // and each must come back echoed.
        for (const std::string& request : {std::string("{\"op\":\"status\"}"), std::string(), big}) {
            auto answer = exchange_request(**conn, request, platform::monotonic_ns() + 5000 * 1000000ull);
            ASSERT_TRUE(answer) << error_name(answer.error());
            EXPECT_EQ(*answer, echo(request));
        }
        connection_close(std::move(*conn));
        server.join();
        // The server's count covers all three requests, so none was lost or merged.
        EXPECT_EQ(served.requests, 3);
        // Closing shuts the socket down before the TLS close notify, so that
        // it can never block on a peer that stopped reading: a TLS server
        // sees the stream end without one.
        EXPECT_EQ(error_name(served.error), c.tls ? "ReadFailed" : "EndOfStream");
        if (c.tls) {
            // The TLS server sees the name from the client certificate built from node2's files.
            EXPECT_EQ(served.peer_name, "qavel-node-2");
        }
    }
}

// A server that runs the hello and handshake, then misbehaves on the request.
enum class Misbehaviour { wrong_kind, silent, reflect };

// Reads the hello frame, runs the server side of the PSK handshake when with_secret is set, then
// reads the request raw. It then answers according to `how` (a client_request frame, the request
// sent back unchanged, or nothing) and holds the connection open so the client's error comes from
// the answer and not from the stream ending.
void misbehave(std::unique_ptr<Connection> conn, bool with_secret, Misbehaviour how) {
    auto hello = read_frame(conn->reader());
    if (!hello) return;
    AuthSession session;
    if (with_secret) {
        auto s = psk_authenticate_server(conn->reader(), conn->writer(), kSecret, hello->payload);
        if (!s) return;
        session = std::move(*s);
    }
    // Read the request's bytes raw, so they can be sent back as they came.
    auto header = read_frame_header(conn->reader());
    if (!header) return;
    auto body = read_frame_payload(conn->reader(), header->payload_length);
    if (!body) return;
    switch (how) {
        case Misbehaviour::wrong_kind:
            if (with_secret) {
                (void)write_auth_frame(session, conn->writer(), FrameKind::client_request, test::to_bytes("{}"));
            } else {
                (void)write_frame(conn->writer(), FrameKind::client_request, test::to_bytes("{}"));
            }
            break;
        case Misbehaviour::reflect:
            (void)write_frame_header(conn->writer(), header->kind, header->payload_length);
            (void)conn->writer().write(*body);
            break;
        case Misbehaviour::silent:
            break;
    }
    (void)conn->writer().flush();
    stay_silent(std::move(conn));
}

TEST(Exchange, WrongOrMissingAnswers) {
    struct Case {
        const char* name;
        bool secret;
        Misbehaviour how;
        Error error;
    };
    // A frame of the request kind, sealed or plain, and the client's own request sent back both
    // give InvalidFrame. With no answer at all, the 300 ms deadline gives Timeout.
    const Case cases[] = {
        {"request kind as answer", false, Misbehaviour::wrong_kind, Error::InvalidFrame},
        {"request kind as sealed answer", true, Misbehaviour::wrong_kind, Error::InvalidFrame},
        {"own request reflected", true, Misbehaviour::reflect, Error::InvalidFrame},
        {"plain request reflected", false, Misbehaviour::reflect, Error::InvalidFrame},
        {"no answer before the deadline", true, Misbehaviour::silent, Error::Timeout},
        {"no plain answer before the deadline", false, Misbehaviour::silent, Error::Timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t threads_before = test::thread_count();
        {
            test::OneShotServer server(
                [&](std::unique_ptr<Connection> conn) { misbehave(std::move(conn), c.secret, c.how); });
            ConnectOptions options{5000, c.secret ? std::span<const uint8_t>(kSecret) : std::span<const uint8_t>(),
                                   nullptr};
            auto conn = connect_endpoint({"127.0.0.1", std::nullopt, std::nullopt, server.port()}, options, nullptr,
                                         std::nullopt);
            ASSERT_TRUE(conn) << error_name(conn.error());
            auto answer =
                exchange_request(**conn, "{\"op\":\"status\"}", platform::monotonic_ns() + 300 * 1000000ull);
            ASSERT_FALSE(answer);
            EXPECT_EQ(error_name(answer.error()), error_name(c.error));
        }
        // The exchange's failure must leave no thread behind once the server has finished.
        EXPECT_EQ(test::settled_thread_count(threads_before), threads_before);
    }
}

TEST(Exchange, DeadlineAlreadyPassedSendsNothing) {
    test::ServedClient served;
    test::OneShotServer server([&](std::unique_ptr<Connection> conn) {
        served = test::serve_client(*conn, nullptr, {}, echo);
    });
    auto conn = connect_endpoint({"127.0.0.1", std::nullopt, std::nullopt, server.port()},
                                 ConnectOptions{5000, {}, nullptr}, nullptr, std::nullopt);
    ASSERT_TRUE(conn);
    // A deadline that has already passed fails before anything is written, so the server counts
    // zero requests.
    auto answer = exchange_request(**conn, "{}", platform::monotonic_ns() - 1);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), Error::Timeout);
    connection_close(std::move(*conn));
    server.join();
    EXPECT_EQ(served.requests, 0);
}

// One watchdog guards every exchange of a connection: a deadline nearer than
// the ones before it must still fire on time, and answered exchanges must
// never fire it.
TEST(Exchange, EachExchangeKeepsItsOwnDeadline) {
    struct Step {
        const char* request;  // "hang" is never answered
        uint64_t deadline_ms;
    };
    struct Case {
        const char* name;
        bool secret;
        std::vector<Step> steps;
    };
    // The first two cases arm long deadlines before a 300 ms one. The third has deadlines that
    // drop and then rise (5 s, 4 s, 6 s), all answered in time, before the unanswered step.
    const Case cases[] = {
        {"far deadlines, then a near one unanswered", true, {{"a", 60000}, {"b", 60000}, {"hang", 300}}},
        {"plain: a near deadline after a far one", false, {{"a", 60000}, {"hang", 300}}},
        {"near deadlines answered in time, then one unanswered", true,
         {{"a", 5000}, {"b", 4000}, {"c", 6000}, {"hang", 300}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::condition_variable released_cond;
        bool released = false;
        // The server blocks on "hang" until `released` is set after all the steps, so that
        // exchange can end only by the client's deadline.
        auto answer_or_hang = [&](const std::string& request) {
            if (request == "hang") {
                std::unique_lock lock(mutex);
                released_cond.wait(lock, [&] { return released; });
            }
            return echo(request);
        };
        const std::span<const uint8_t> secret = c.secret ? std::span<const uint8_t>(kSecret) : std::span<const uint8_t>();
        test::OneShotServer server(
            [&](std::unique_ptr<Connection> conn) { (void)test::serve_client(*conn, nullptr, secret, answer_or_hang); });
        auto conn = connect_endpoint({"127.0.0.1", std::nullopt, std::nullopt, server.port()},
                                     ConnectOptions{5000, secret, nullptr}, nullptr, std::nullopt);
        ASSERT_TRUE(conn) << error_name(conn.error());
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.request);
            const uint64_t start = platform::monotonic_ms();
            auto answer = exchange_request(**conn, step.request, platform::monotonic_ns() + step.deadline_ms * 1000000ull);
            if (std::string(step.request) != "hang") {
                ASSERT_TRUE(answer) << error_name(answer.error());
                EXPECT_EQ(*answer, echo(step.request));
                continue;
            }
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), Error::Timeout);
            // Far below the 60 s deadlines armed before it.
            EXPECT_LT(platform::monotonic_ms() - start, 30000u);
        }
        {
            // The blocked server handler is released before the connection closes, so server.join
            // can return.
            std::lock_guard lock(mutex);
            released = true;
        }
        released_cond.notify_all();
        connection_close(std::move(*conn));
        server.join();
    }
}

TEST(Exchange, PeerThatHungUpFailsWritesWithoutASignal) {
    // A write to a peer that has gone must come back as an error; a SIGPIPE
    // would end this whole test process.
    auto server_ctx = tls_server_context_mutual(node_files("node1"));
    auto client_ctx = tls_client_context(node_files("node2"));
    ASSERT_TRUE(server_ctx && client_ctx);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        test::OneShotServer server([&](std::unique_ptr<Connection> conn) {
            // The server takes the TLS handshake when needed, reads only the hello and returns,
            // which drops the connection.
            if (tls) (void)conn->start_tls(*server_ctx, TlsSide::accept, true);
            (void)read_frame(conn->reader());  // the hello, then hang up
        });
        auto conn = connect_endpoint({"127.0.0.1", std::nullopt, std::nullopt, server.port()},
                                     ConnectOptions{5000, {}, tls ? &*client_ctx : nullptr}, nullptr, std::nullopt);
        ASSERT_TRUE(conn) << error_name(conn.error());
        server.join();
        // The first writes may fit into socket buffers, so up to eight 1 MiB requests are sent
        // until a write meets the closed peer. The resulting error must be a write failure, not
        // Timeout.
        std::string big(1 << 20, 'w');
        Result<std::string> answer = fail(Error::None);
        for (int i = 0; i < 8; i++) {
            answer = exchange_request(**conn, big, platform::monotonic_ns() + 5000 * 1000000ull);
            if (!answer) break;
        }
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error(), Error::Timeout);
    }
}

class UnixSockets : public ::testing::Test {
protected:
    void SetUp() override { dir_ = test::make_temp_dir(); }
    void TearDown() override { test::run_command("rm -rf '" + dir_ + "'"); }
    std::string dir_;
};

TEST_F(UnixSockets, OwnerOnlySocketServesRequests) {
    std::string path = dir_ + "/node.sock";
    auto listener = platform::listen_socket(*platform::unix_address(path), 4);
    ASSERT_TRUE(listener) << error_name(listener.error());
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The listener's socket file is created with mode 0600, owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    test::ServedClient served;
    platform::Socket l = *listener;
    // The accept runs on its own thread because the test's own thread does the dialing.
    auto thread = platform::Thread::spawn([&] {
        auto accepted = platform::accept_socket(l);
        if (!accepted) return;
        auto conn = Connection::over_socket(*accepted);
        served = test::serve_client(*conn, nullptr, kSecret, echo);
    });
    DialTarget endpoint{"", path, std::nullopt, 0};
    auto conn = connect_endpoint(endpoint, ConnectOptions{5000, kSecret, nullptr}, nullptr, std::nullopt);
    ASSERT_TRUE(conn) << error_name(conn.error());
    // std::nullopt gives this exchange no deadline.
    auto answer = exchange_request(**conn, "over unix", std::nullopt);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "echo:over unix");

    // A live socket is not taken over.
    auto second = platform::listen_socket(*platform::unix_address(path), 4);
    // Listening on a path where a listener is still live gives AddressInUse, and the existing
    // socket is left alone.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), Error::AddressInUse);

    connection_close(std::move(*conn));
    thread->join();
    platform::close_socket(l);
    EXPECT_EQ(served.requests, 1);

    // Once nobody listens, the stale socket file is replaced.
    auto again = platform::listen_socket(*platform::unix_address(path), 4);
    // After the first listener has closed, listening on the same path succeeds.
    ASSERT_TRUE(again) << error_name(again.error());
    platform::close_socket(*again);
}

TEST_F(UnixSockets, RefusesPathsThatAreNotSocketsOrTooLong) {
    std::string file = dir_ + "/plain";
    test::write_file(file, "data", 0600);
    // A regular file at the path is never replaced: listen_socket gives PathAlreadyExists, and the
    // shell check confirms the file still holds "data".
    auto over_file = platform::listen_socket(*platform::unix_address(file), 4);
    ASSERT_FALSE(over_file);
    EXPECT_EQ(over_file.error(), Error::PathAlreadyExists);
    auto content = test::run_command("test \"$(cat '" + file + "')\" = data");
    EXPECT_EQ(content, 0);

    // A path of dir_ plus 121 characters is rejected with NameTooLong by unix_address, and
    // connect_endpoint reports the same error.
    std::string long_path = dir_ + "/" + std::string(120, 'x');
    auto address = platform::unix_address(long_path);
    ASSERT_FALSE(address);
    EXPECT_EQ(address.error(), Error::NameTooLong);
    auto dialled = connect_endpoint({"", long_path, std::nullopt, 0}, ConnectOptions{1000, {}, nullptr}, nullptr,
                                    std::nullopt);
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error(), Error::NameTooLong);

    // A socket path with no file behind it gives FileNotFound.
    auto missing = connect_endpoint({"", dir_ + "/absent.sock", std::nullopt, 0}, ConnectOptions{1000, {}, nullptr},
                                    nullptr, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), Error::FileNotFound);
}

TEST(InflightRegistry, ClosingCancelsDials) {
    InflightRegistry closed;
    // A registry that is already closing refuses a new dial with Canceled.
    closed.begin_close();
    auto refused = connect_endpoint({"127.0.0.1", std::nullopt, std::nullopt, 1}, ConnectOptions{1000, {}, nullptr},
                                    &closed, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::Canceled);

    // A dial stuck in its handshake is woken by the close, well before its
    // own deadline.
    InflightRegistry registry;
    test::OneShotServer server(stay_silent);
    std::atomic<bool> started{false};
    // The closer waits for `started`, then 100 ms more, so begin_close lands while the dial is
    // stuck in its handshake with the silent server. With a 60 s timeout, only the cancel can end
    // the dial this early.
    auto closer = platform::Thread::spawn([&] {
        while (!started) platform::sleep_ms(1);
        platform::sleep_ms(100);
        registry.begin_close();
    });
    started = true;
    auto dialled = connect_endpoint({"127.0.0.1", std::nullopt, std::nullopt, server.port()},
                                    ConnectOptions{60000, kSecret, nullptr}, &registry, std::nullopt);
    closer->join();
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error(), Error::Canceled);
}

}  // namespace
}  // namespace qv
