// Deadlines on sockets: the watchdog that shuts a socket down when its
// deadline passes, connects that cannot complete, and the options every
// socket of the transport carries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"
#include "tests/transport/test_support.h"
#include "transport/connect_watchdog.h"
#include "transport/dial.h"

namespace qv {
namespace {

constexpr uint64_t kMs = 1000000ull;

// Both ends of a socket pair, closed when the test ends.
struct Pair {
    platform::Socket guarded;
    platform::Socket peer;
    Pair() {
        auto made = platform::socket_pair();
        EXPECT_TRUE(made);
        if (made) std::tie(guarded, peer) = *made;
    }
    ~Pair() {
        platform::close_socket(guarded);
        platform::close_socket(peer);
    }
    // A byte crosses in each direction.
    bool usable() const {
        uint8_t byte = 'x';
        if (!platform::send_all(peer, std::span<const uint8_t>(&byte, 1))) return false;
        auto got = platform::recv_some(guarded, std::span<uint8_t>(&byte, 1));
        if (!got || *got != 1) return false;
        return bool(platform::send_all(guarded, std::span<const uint8_t>(&byte, 1))) &&
               platform::recv_some(peer, std::span<uint8_t>(&byte, 1)).value_or(0) == 1;
    }
};

TEST(ConnectWatchdog, StopsQuietlyBeforeItsDeadline) {
    struct Case {
        const char* name;
        std::optional<uint64_t> deadline_from_now_ms;  // nullopt: no deadline
        bool passed_already;
        Error start_error;
    };
    const Case cases[] = {
        {"no deadline", std::nullopt, false, Error::None},
        {"far deadline", 60000, false, Error::None},
        {"deadline already passed", std::nullopt, true, Error::Timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t threads_before = test::thread_count();
        Pair pair;
        std::optional<uint64_t> deadline;
        if (c.deadline_from_now_ms) deadline = platform::monotonic_ns() + *c.deadline_from_now_ms * kMs;
        if (c.passed_already) deadline = platform::monotonic_ns() - 1;
        {
            ConnectWatchdog watchdog;
            Status started = watchdog.start(pair.guarded, deadline);
            EXPECT_EQ(error_name(started ? Error::None : started.error()), error_name(c.start_error));
            EXPECT_FALSE(watchdog.stop());
            // Stopped means joined: no thread is left that could later shut
            // down a descriptor number reused by someone else.
            EXPECT_EQ(test::thread_count(), threads_before);
            EXPECT_FALSE(watchdog.stop());
        }
        EXPECT_TRUE(pair.usable());
    }
}

TEST(ConnectWatchdog, PassedDeadlineShutsTheSocketDown) {
    // A read blocked past the deadline is woken by the shutdown.
    {
        Pair pair;
        ConnectWatchdog watchdog;
        ASSERT_TRUE(watchdog.start(pair.guarded, platform::monotonic_ns() + 100 * kMs));
        uint8_t byte;
        auto got = platform::recv_some(pair.guarded, std::span<uint8_t>(&byte, 1));
        EXPECT_EQ(got.value_or(1), 0u);
        EXPECT_TRUE(watchdog.stop());
    }
    // Work that finished after the deadline still counts as late, and the
    // socket is shut down either way.
    {
        Pair pair;
        ConnectWatchdog watchdog;
        ASSERT_TRUE(watchdog.start(pair.guarded, platform::monotonic_ns() + 20 * kMs));
        platform::sleep_ms(60);
        EXPECT_TRUE(watchdog.stop());
        uint8_t byte;
        EXPECT_EQ(platform::recv_some(pair.guarded, std::span<uint8_t>(&byte, 1)).value_or(1), 0u);
    }
}

// A listener that never accepts: once its queue is full, further connects
// cannot complete, and a dial must end at its deadline.
TEST(ConnectDeadline, ConnectBehindAFullQueueEndsInTimeout) {
    std::string dir = test::make_temp_dir();
    struct Case {
        const char* name;
        DialTarget endpoint;
        std::optional<platform::SocketAddress> address;
    };
    std::vector<Case> cases;
    cases.push_back({"TCP", {"127.0.0.1", std::nullopt, std::nullopt, 0}, platform::ip_address("127.0.0.1", 0).value()});
    cases.push_back({"Unix", {"", dir + "/full.sock", std::nullopt, 0},
                     platform::unix_address(dir + "/full.sock").value()});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t fds_before = test::open_descriptor_count();
        auto listener = platform::listen_socket(*c.address, 0);
        ASSERT_TRUE(listener) << error_name(listener.error());
        if (!c.endpoint.unix_path) c.endpoint.port = *platform::local_port(*listener);
        std::vector<std::unique_ptr<Connection>> queued;
        Error last = Error::None;
        for (int i = 0; i < 8 && last == Error::None; i++) {
            auto dialled = connect_endpoint(c.endpoint, ConnectOptions{200, {}, nullptr}, nullptr, std::nullopt);
            if (dialled) {
                queued.push_back(std::move(*dialled));
            } else {
                last = dialled.error();
            }
        }
        EXPECT_EQ(error_name(last), "Timeout");
        queued.clear();
        platform::close_socket(*listener);
        EXPECT_EQ(test::open_descriptor_count(), fds_before);
    }
    test::run_command("rm -rf '" + dir + "'");
}

bool close_on_exec(platform::Socket s) { return (fcntl(s.fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool blocking(platform::Socket s) { return (fcntl(s.fd, F_GETFL) & O_NONBLOCK) == 0; }
int no_delay(platform::Socket s) {
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0) return -1;
    return value;
}

TEST(SocketOptions, EveryDescriptorIsCloseOnExecAndTcpSendsAtOnce) {
    struct Seen {
        bool close_on_exec = false;
        bool blocking = false;
        int no_delay = -1;
    };
    Seen accepted;
    {
        test::OneShotServer server([&](std::unique_ptr<Connection> conn) {
            accepted = {close_on_exec(conn->socket()), blocking(conn->socket()), no_delay(conn->socket())};
        });
        auto conn = connect_endpoint({"127.0.0.1", std::nullopt, std::nullopt, server.port()},
                                     ConnectOptions{5000, {}, nullptr}, nullptr, std::nullopt);
        ASSERT_TRUE(conn) << error_name(conn.error());
        platform::Socket dialled = (*conn)->socket();
        EXPECT_TRUE(close_on_exec(dialled));
        // The connect was polled without blocking; the socket handed on blocks.
        EXPECT_TRUE(blocking(dialled));
        EXPECT_EQ(no_delay(dialled), 1);
        server.join();
    }
    EXPECT_TRUE(accepted.close_on_exec);
    EXPECT_TRUE(accepted.blocking);
    EXPECT_EQ(accepted.no_delay, 1);

    std::string dir = test::make_temp_dir();
    auto tcp_listener = platform::listen_socket(*platform::ip_address("127.0.0.1", 0), 4);
    auto unix_listener = platform::listen_socket(*platform::unix_address(dir + "/s.sock"), 4);
    auto pair = platform::socket_pair();
    ASSERT_TRUE(tcp_listener && unix_listener && pair);
    for (platform::Socket s : {*tcp_listener, *unix_listener, pair->first, pair->second}) {
        EXPECT_TRUE(close_on_exec(s));
        platform::close_socket(s);
    }
    test::run_command("rm -rf '" + dir + "'");
}

}  // namespace
}  // namespace qv
