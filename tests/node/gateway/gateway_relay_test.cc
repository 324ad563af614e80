// The gateway relay: round robin over the backends with fall-through, the
// client limit, a backend that ends its side, and the stop that cuts every
// relay and waits for them all.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "node/config/config_diagnostics.h"
#include "node/gateway/gateway_relay.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "tests/transport/test_support.h"

namespace qv::test {
namespace {

uint16_t free_port() {
    // Port 0 lets the system choose a port; the socket is closed before returning, so nothing
    // listens there until the port is reused.
    auto socket = platform::listen_socket(*platform::ip_address("127.0.0.1", 0), 1);
    uint16_t port = *platform::local_port(*socket);
    platform::close_socket(*socket);
    return port;
}

// A backend that greets every connection with its tag byte and then echoes,
// or closes at once when `close_at_once` is set.
class Backend {
public:
    // The backlog of 256 lets more connections wait than the 128-client limit tested below; the
    // acceptor thread starts only once the port is known.
    Backend(char tag, bool close_at_once = false) : tag_(tag), close_at_once_(close_at_once) {
        listener_ = *platform::listen_socket(*platform::ip_address("127.0.0.1", 0), 256);
        port_ = *platform::local_port(listener_);
        acceptor_ = std::move(*platform::Thread::spawn([this] { accept_loop(); }));
    }
    // Shutting down the listener makes the blocked accept fail, which ends accept_loop; the
    // acceptor is joined before served_ is locked, so no thread is added while they are joined.
    ~Backend() {
        platform::shutdown_socket(listener_);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (auto& t : served_) t.join();
        platform::close_socket(listener_);
    }
    uint16_t port() const { return port_; }
    // The number of connections accepted whose serve has not yet closed them.
    int open_connections() const { return open_.load(); }

private:
    // A failed accept, such as after the shutdown in the destructor, ends the loop.
    void accept_loop() {
        while (true) {
            auto s = platform::accept_socket(listener_);
            if (!s) return;
            std::lock_guard lock(mutex_);
            // Counted under the lock and before the serving thread starts, so the count never dips
            // below the connections actually open.
            open_++;
            served_.push_back(std::move(*platform::Thread::spawn([this, s = *s] { serve(s); })));
        }
    }
    // Sends the one tag byte, then echoes until the peer closes, a receive fails or a send fails;
    // with close_at_once set the peer gets a close without any byte.
    void serve(platform::Socket s) {
        if (!close_at_once_) {
            const uint8_t greeting = uint8_t(tag_);
            if (platform::send_all(s, {&greeting, 1})) {
                uint8_t buffer[256];
                while (true) {
                    auto n = platform::recv_some(s, buffer);
                    if (!n || *n == 0 || !platform::send_all(s, {buffer, *n})) break;
                }
            }
        }
        platform::close_socket(s);
        open_--;
    }

    char tag_;
    bool close_at_once_;
    platform::Socket listener_;
    uint16_t port_ = 0;
    std::atomic<int> open_{0};
    std::mutex mutex_;
    std::vector<platform::Thread> served_;
    platform::Thread acceptor_;
};

// A gateway run on a thread of its own, as the node thread runs it.
class Gateway {
public:
    Gateway(std::vector<uint16_t> backend_ports, uint64_t limit) {
        config_.gateway.listen_host = "127.0.0.1";
        // The gateway listens on a port taken by free_port, which gives no port while the gateway
        // is not yet listening.
        config_.gateway.listen_port = port_ = free_port();
        config_.gateway.connection_limit = limit;
        // Backends keep the given order, which fixes the round-robin indexes the tests expect.
        for (uint16_t p : backend_ports) config_.gateway.backends.push_back({"127.0.0.1", p});
        thread_ = std::move(*platform::Thread::spawn([this] {
            DiagnosticSink sink;
            BufferedWriter writer(sink, kDiagnosticBufferBytes);
            // status_ is written on this thread and read by stop only after the join.
            status_ = run_gateway(config_, writer);
            done_ = true;
        }));
        // Ready once it accepts.
        while (!connect_and_close()) platform::sleep_ms(5);
    }
    ~Gateway() { stop(); }

    platform::Socket client() {
        // The deadline is on the monotonic clock in nanoseconds, two seconds ahead.
        return *platform::connect_socket(*platform::ip_address("127.0.0.1", port_), platform::monotonic_ns() + 2'000'000'000);
    }
    // The host's stop: the byte, then a connect that wakes the accept.
    NodeStartStatus stop() {
        // The joinable check lets stop run twice, from a test and then from the destructor, and
        // still return the stored status.
        if (thread_.joinable()) {
            // The flag is set before the wake-up connect, so the accept that wakes up sees the
            // stop request.
            config_.outcome.stop_requested.store(1);
            connect_and_close();
            thread_.join();
        }
        return status_;
    }
    bool done() const { return done_.load(); }

private:
    bool connect_and_close() {
        // A one-second deadline; false while nothing accepts yet, which the constructor's
        // readiness loop relies on.
        auto s = platform::connect_socket(*platform::ip_address("127.0.0.1", port_), platform::monotonic_ns() + 1'000'000'000);
        if (!s) return false;
        platform::close_socket(*s);
        return true;
    }

    NodeConfig config_;
    uint16_t port_ = 0;
    NodeStartStatus status_ = NodeStartStatus::Running;
    std::atomic<bool> done_{false};
    platform::Thread thread_;
};

// The first byte the relay hands over, or 0 when the client was closed.
char first_byte(platform::Socket s) {
    uint8_t b = 0;
    auto n = platform::recv_some(s, {&b, 1});
    // No backend uses a tag of 0, so 0 unambiguously means the client got no byte.
    return n && *n == 1 ? char(b) : 0;
}

TEST(GatewayRelay, ClientsTakeTheBackendsRoundRobinAndSkipAnUnreachableOne) {
    Backend b('b');
    Backend c('c');
    // The first backend is on a free port where nothing listens, so it is the unreachable one.
    Gateway gateway({free_port(), b.port(), c.port()}, 128);
    std::string tags;
    for (int i = 0; i < 4; i++) {
        platform::Socket s = gateway.client();
        tags += first_byte(s);
        // The relay carries bytes both ways.
        const uint8_t ping[3] = {'p', 'i', 'n'};
        ASSERT_TRUE(platform::send_all(s, ping));
        uint8_t echoed[3];
        size_t got = 0;
        while (got < 3) got += *platform::recv_some(s, {echoed + got, 3 - got});
        EXPECT_EQ(std::string(echoed, echoed + 3), "pin");
        platform::close_socket(s);
    }
    // The readiness connect took start index 0, so the clients start at 1,
    // 2, 0 and 1; index 0 is unreachable and falls through to the next.
    EXPECT_EQ(tags, "bcbb");
    // Stopped means the run ended through the stop request.
    EXPECT_EQ(gateway.stop(), NodeStartStatus::Stopped);
}

TEST(GatewayRelay, TheClientBeyondTheLimitIsClosedAtOnce) {
    Backend b('b');
    Gateway gateway({b.port()}, 128);
    std::vector<platform::Socket> clients;
    // first_byte blocks until each greeting arrives, so all 128 clients are relayed before the
    // next connect.
    for (int i = 0; i < 128; i++) {
        clients.push_back(gateway.client());
        ASSERT_EQ(first_byte(clients.back()), 'b') << i;
    }
    platform::Socket refused = gateway.client();
    EXPECT_EQ(first_byte(refused), 0);
    platform::close_socket(refused);
    // Backend connections do not count: a freed place takes a client again.
    platform::close_socket(clients.back());
    clients.pop_back();
    // The place frees only once the relay notices the close, so the test retries for up to five
    // seconds.
    const uint64_t deadline = platform::monotonic_ms() + 5'000;
    char again = 0;
    while (again == 0 && platform::monotonic_ms() < deadline) {
        platform::Socket s = gateway.client();
        again = first_byte(s);
        platform::close_socket(s);
    }
    EXPECT_EQ(again, 'b');
    for (auto s : clients) platform::close_socket(s);
}

TEST(GatewayRelay, ABackendThatEndsItsSideEndsTheRelay) {
    Backend closing('x', true);
    Gateway gateway({closing.port()}, 128);
    platform::Socket s = gateway.client();
    // The backend closes without sending, and the relay closes the client.
    EXPECT_EQ(first_byte(s), 0);
    platform::close_socket(s);
}

TEST(GatewayRelay, StopCutsEveryRelayAndWaitsForThem) {
    Backend b('b');
    // The thread count before the gateway starts, used as the baseline the count must return to.
    const size_t threads = thread_count();
    std::vector<platform::Socket> clients;
    {
        // The inner scope destroys the gateway before the thread count is checked.
        Gateway gateway({b.port()}, 128);
        for (int i = 0; i < 8; i++) {
            clients.push_back(gateway.client());
            ASSERT_EQ(first_byte(clients.back()), 'b');
        }
        // One backend connection for each of the 8 relayed clients.
        EXPECT_EQ(b.open_connections(), 8);
        EXPECT_EQ(gateway.stop(), NodeStartStatus::Stopped);
    }
    // Every relay had unregistered before the gateway returned; their threads
    // and the backend's end right after.
    EXPECT_EQ(settled_thread_count(threads), threads);
    // After the stop, each client is closed without any further byte.
    for (auto s : clients) {
        EXPECT_EQ(first_byte(s), 0);
        platform::close_socket(s);
    }
    const uint64_t deadline = platform::monotonic_ms() + 5'000;
    while (b.open_connections() != 0 && platform::monotonic_ms() < deadline) platform::sleep_ms(5);
    EXPECT_EQ(b.open_connections(), 0);
}

TEST(GatewayRelay, RefusedSettingsAndABusyAddressEndTheGateway) {
    NodeConfig config;
    DiagnosticSink sink;
    BufferedWriter writer(sink, kDiagnosticBufferBytes);
    config.gateway.listen_host = "127.0.0.1";
    config.gateway.connection_limit = 128;
    // A configuration without any backend is refused as invalid.
    EXPECT_EQ(run_gateway(config, writer), NodeStartStatus::InvalidConfiguration);  // no backend
    config.gateway.backends.push_back({"127.0.0.1", 1});
    // A listener holds the port the gateway is told to use, so its listen fails and the failure
    // message names AddressInUse.
    auto busy = *platform::listen_socket(*platform::ip_address("127.0.0.1", 0), 1);
    config.gateway.listen_port = *platform::local_port(busy);
    EXPECT_EQ(run_gateway(config, writer), NodeStartStatus::Failed);
    EXPECT_EQ(node_failure_message(config.outcome), "AddressInUse");
    platform::close_socket(busy);
}

TEST(GatewayRelay, TheRegistryRefusesAfterStopAndKeysEntriesByUniqueIds) {
    RelayRegistry registry;
    auto pair = *platform::socket_pair();
    // Registered with a limit of 1 as a counted client.
    auto a = relay_register(registry, pair.first, 1, true);
    ASSERT_TRUE(a);
    EXPECT_FALSE(relay_register(registry, pair.second, 1, true)) << "the limit counts clients";
    // An uncounted entry is accepted even with the counted limit reached.
    auto b = relay_register(registry, pair.second, 1, false);
    ASSERT_TRUE(b);
    EXPECT_NE(*a, *b);
    relay_unregister(registry, *a);
    // A second unregister of an id already gone removes nothing; entries keeps b, and counted is
    // back to 0 because a was the counted one.
    relay_unregister(registry, *a);  // gone already: nothing else is removed
    EXPECT_EQ(registry.entries.size(), 1u);
    EXPECT_EQ(registry.counted, 0u);
    relay_unregister(registry, *b);
    // After stop_and_drain every registration is refused, counted or not.
    relay_stop_and_drain(registry);
    auto other = *platform::socket_pair();
    EXPECT_FALSE(relay_register(registry, other.first, 1, false));
    platform::close_socket(other.first);
    platform::close_socket(other.second);
}

}  // namespace
}  // namespace qv::test
