// The test proxy in front of a small echo server: each behaviour, switching
// while bytes flow, and a stop that leaves no thread and no descriptor.
#include "tests/node/support/tcp_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "tests/transport/test_support.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 10s;  // a deadline for conditions, never a pause

// Echoes every byte back on the connection it came from, or only takes it
// in when it should not echo.
class EchoServer {
public:
    explicit EchoServer(bool echo_back = true) : echo_back_(echo_back) {
        auto address = platform::ip_address("127.0.0.1", 0);
        auto listener = platform::listen_socket(*address, 16);
        EXPECT_TRUE(listener.has_value());
        listener_ = *listener;
        port_ = *platform::local_port(listener_);
        acceptor_ = std::move(*platform::Thread::spawn([this] { accept_loop(); }));
    }
    ~EchoServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (Conn& c : conns_) platform::shutdown_socket(c.socket);
        }
        platform::shutdown_socket(listener_);
        acceptor_.join();
        platform::close_socket(listener_);
        for (Conn& c : conns_) {
            c.thread.join();
            platform::close_socket(c.socket);
        }
    }
    uint16_t port() const { return port_; }
    uint64_t echoed() {
        std::lock_guard lock(mutex_);
        return echoed_;
    }
    bool wait_echoed(uint64_t bytes) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return echoed_ >= bytes; });
    }

private:
    struct Conn {
        platform::Socket socket;
        platform::Thread thread;
    };
    void accept_loop() {
        for (;;) {
            auto s = platform::accept_socket(listener_);
            std::lock_guard lock(mutex_);
            if (stopping_ || !s) {
                if (s) platform::close_socket(*s);
                if (stopping_) return;
                continue;
            }
            Conn& c = conns_.emplace_back();
            c.socket = *s;
            c.thread = std::move(*platform::Thread::spawn([this, sock = *s] { echo(sock); }));
        }
    }
    void echo(platform::Socket s) {
        std::vector<uint8_t> buf(4096);
        for (;;) {
            auto n = platform::recv_some(s, buf);
            if (!n || *n == 0) return;
            if (echo_back_ && !platform::send_all(s, std::span(buf.data(), *n))) return;
            std::lock_guard lock(mutex_);
            echoed_ += *n;
            changed_.notify_all();
        }
    }

    const bool echo_back_;
    platform::Socket listener_;
    uint16_t port_ = 0;
    platform::Thread acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Conn> conns_;
    bool stopping_ = false;
    uint64_t echoed_ = 0;
};

// A client socket, closed when the test is done with it.
class Client {
public:
    explicit Client(uint16_t port) {
        auto s = platform::connect_socket(*platform::ip_address("127.0.0.1", port), std::nullopt);
        EXPECT_TRUE(s.has_value());
        if (s) socket_ = *s;
    }
    ~Client() { platform::close_socket(socket_); }
    bool send(std::string_view text) {
        return platform::send_all(socket_, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
            .has_value();
    }
    // Up to `n` bytes; fewer when the connection ends first.
    std::string read(size_t n) {
        std::string out;
        std::vector<uint8_t> buf(n);
        while (out.size() < n) {
            auto got = platform::recv_some(socket_, std::span(buf.data(), n - out.size()));
            if (!got || *got == 0) break;
            out.append(reinterpret_cast<const char*>(buf.data()), *got);
        }
        return out;
    }
    // The connection was closed by the other end: no byte, end of stream.
    bool closed() { return read(1).empty(); }

private:
    platform::Socket socket_;
};

struct ProxyTest : ::testing::Test {
    EchoServer echo;
    std::unique_ptr<TcpProxy> proxy;
    void SetUp() override {
        auto started = TcpProxy::start("127.0.0.1", echo.port());
        ASSERT_TRUE(started.has_value());
        proxy = std::move(*started);
    }
    bool wait(const std::function<bool(const ProxyStats&)>& predicate) { return proxy->wait_for(predicate, kWait); }
};

TEST_F(ProxyTest, PassForwardsEachConnectionBothWays) {
    Client a(proxy->port()), b(proxy->port()), c(proxy->port());
    ASSERT_TRUE(a.send("first") && b.send("second") && c.send("third"));
    EXPECT_EQ(c.read(5), "third");
    EXPECT_EQ(a.read(5), "first");
    EXPECT_EQ(b.read(6), "second");
    // The proxy counts a direction's bytes once it has written them on: an
    // echo can come back, and be counted, before the bytes that caused it
    // are. Each count is waited for.
    EXPECT_TRUE(wait([](const ProxyStats& s) { return s.open == 3 && s.forwarded[0] == 16 && s.forwarded[1] == 16; }))
        << "forwarded " << proxy->stats().forwarded[0] << " to the target, " << proxy->stats().forwarded[1]
        << " to the clients";
}

class PartitionTest : public ProxyTest, public ::testing::WithParamInterface<ProxyDirection> {};

TEST_P(PartitionTest, CutsOpenConnectionsRefusesNewOnesAndHeals) {
    Client before(proxy->port());
    ASSERT_TRUE(before.send("up"));
    ASSERT_EQ(before.read(2), "up");

    proxy->set(GetParam(), ProxyBehaviour::partition());
    EXPECT_TRUE(before.closed());
    Client during(proxy->port());  // the kernel accepts; the proxy closes it
    during.send("lost");
    EXPECT_TRUE(during.closed());
    EXPECT_TRUE(wait([](const ProxyStats& s) { return s.refused == 1 && s.open == 0; }));
    // The server counts what it echoed after sending it back: waited for,
    // then nothing more.
    EXPECT_TRUE(echo.wait_echoed(2));
    EXPECT_EQ(echo.echoed(), 2u);

    proxy->set(GetParam(), ProxyBehaviour::pass());
    Client after(proxy->port());
    ASSERT_TRUE(after.send("healed"));
    EXPECT_EQ(after.read(6), "healed");
}

INSTANTIATE_TEST_SUITE_P(BothDirections, PartitionTest,
                         ::testing::Values(ProxyDirection::ToTarget, ProxyDirection::ToClient));

TEST_F(ProxyTest, BlackHoleToTargetSwallowsWithoutClosing) {
    Client client(proxy->port());
    proxy->set(ProxyDirection::ToTarget, ProxyBehaviour::black_hole());
    ASSERT_TRUE(client.send("abc"));
    EXPECT_TRUE(wait([](const ProxyStats& s) { return s.swallowed[0] == 3; }));
    EXPECT_EQ(echo.echoed(), 0u);
    // Still connected, and the swallowed bytes are gone for good.
    proxy->set(ProxyDirection::ToTarget, ProxyBehaviour::pass());
    ASSERT_TRUE(client.send("d"));
    EXPECT_EQ(client.read(1), "d");
}

TEST_F(ProxyTest, BlackHoleToClientSwallowsTheAnswers) {
    Client client(proxy->port());
    proxy->set(ProxyDirection::ToClient, ProxyBehaviour::black_hole());
    ASSERT_TRUE(client.send("abc"));
    EXPECT_TRUE(echo.wait_echoed(3));
    EXPECT_TRUE(wait([](const ProxyStats& s) { return s.swallowed[1] == 3; }));
    proxy->set(ProxyDirection::ToClient, ProxyBehaviour::pass());
    ASSERT_TRUE(client.send("d"));
    EXPECT_EQ(client.read(1), "d");
}

TEST_F(ProxyTest, DelayHoldsEveryChunkAndKeepsOrder) {
    Client client(proxy->port());
    ASSERT_TRUE(client.send("warm"));
    ASSERT_EQ(client.read(4), "warm");
    proxy->set(ProxyDirection::ToTarget, ProxyBehaviour::delay(60));
    proxy->set(ProxyDirection::ToClient, ProxyBehaviour::delay(40));
    auto start = Clock::now();
    ASSERT_TRUE(client.send("a") && client.send("b") && client.send("c"));
    EXPECT_EQ(client.read(3), "abc");
    // A lower bound only: a delay can never make bytes arrive sooner.
    EXPECT_GE(Clock::now() - start, 100ms);
}

TEST_F(ProxyTest, SlowLimitsTheRateAndLosesNothing) {
    Client client(proxy->port());
    proxy->set(ProxyDirection::ToClient, ProxyBehaviour::slow(10'000));
    std::string data;
    for (int i = 0; data.size() < 3000; ++i) data += std::to_string(i) + ",";
    data.resize(3000);
    auto start = Clock::now();
    ASSERT_TRUE(client.send(data));
    EXPECT_EQ(client.read(data.size()), data);
    // 3,000 bytes at 10,000 bytes/s, the first 100 at once.
    EXPECT_GE(Clock::now() - start, 250ms);
}

// Modes switched from the test thread while a client thread pushes data, then
// a stop with bytes queued, delayed and black-holed: every thread and every
// descriptor of proxy and echo server is gone afterwards.
TEST(ProxyStop, UnderTrafficLeavesNoThreadOrDescriptor) {
    const size_t threads_before = thread_count();
    const size_t fds_before = open_descriptor_count();
    {
        EchoServer echo(/*echo_back=*/false);  // nobody reads answers here
        auto proxy = TcpProxy::start("127.0.0.1", echo.port());
        ASSERT_TRUE(proxy.has_value());
        std::atomic<bool> done{false};
        auto pusher = platform::Thread::spawn([&] {
            // Two connections: one that the pusher writes on, one left idle.
            Client busy((*proxy)->port());
            Client idle((*proxy)->port());
            const std::string block(4096, 'x');
            while (!done.load() && busy.send(block)) continue;
        });
        ASSERT_TRUE(pusher.has_value());
        // A failed assertion below returns early: the pusher must still end
        // (its sends fail once the proxy is stopped) or the join hangs.
        struct EndPusher {
            std::atomic<bool>& done;
            TcpProxy& proxy;
            ~EndPusher() {
                done = true;
                proxy.stop();
            }
        } end_pusher{done, **proxy};
        ASSERT_TRUE((*proxy)->wait_for([](const ProxyStats& s) { return s.forwarded[0] > 0; }, kWait));
        const ProxyBehaviour modes[] = {ProxyBehaviour::delay(5), ProxyBehaviour::slow(50'000),
                                        ProxyBehaviour::black_hole(), ProxyBehaviour::pass(),
                                        ProxyBehaviour::delay(1000)};
        for (const ProxyBehaviour& b : modes) {
            (*proxy)->set_both(b);
            // Traffic under this mode, judged by what the proxy moves on: the
            // pusher's own count can stall for long in a full socket buffer
            // (the kernel wakes a writer only once half of it has drained).
            const uint64_t mark = (*proxy)->stats().forwarded[0] + (*proxy)->stats().swallowed[0];
            ASSERT_TRUE((*proxy)->wait_for(
                [&](const ProxyStats& s) { return s.forwarded[0] + s.swallowed[0] > mark; }, kWait));
        }
        (*proxy)->stop();
        EXPECT_EQ((*proxy)->stats().open, 0u);
        done = true;
        pusher->join();  // the pusher's send failed or it saw done
    }
    EXPECT_EQ(settled_thread_count(threads_before), threads_before);
    EXPECT_EQ(open_descriptor_count(), fds_before);
}

TEST(ProxyStart, RefusesATargetThatIsNotAnAddress) {
    auto proxy = TcpProxy::start("localhost", 1);
    ASSERT_FALSE(proxy.has_value());
    EXPECT_EQ(proxy.error(), Error::InvalidAddress);
}

}  // namespace
}  // namespace qv::test
