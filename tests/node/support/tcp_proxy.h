// A TCP proxy for cluster tests: it listens on 127.0.0.1 (port 0), forwards
// every accepted connection to one target, and misbehaves on request, per
// direction, switched at runtime from the test thread:
//
//   pass        bytes go through as they come;
//   partition   the link is down: open connections are cut, new ones are
//               closed at accept, and no byte in flight is forwarded. A TCP
//               stream cannot lose one direction and live on, so a partition
//               of either direction ends every connection;
//   black hole  bytes in that direction are read and swallowed; nothing is
//               closed, so the sender sees a peer that went silent;
//   delay       each chunk read is written a fixed time after it arrived;
//   slow        that direction is limited to a number of bytes per second.
//
// A connection ends as a whole when either side closes it. Each connection
// runs a reader and a writer thread per direction; the queue between them is
// bounded, so a slow or delayed direction pushes back on its sender. stop()
// (or the destructor) joins every thread and closes every descriptor; it
// never waits on the network.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/socket.h"
#include "platform/thread.h"
#include "util/result.h"

namespace qv::test {

enum class ProxyDirection : uint8_t { ToTarget = 0, ToClient = 1 };

struct ProxyBehaviour {
    enum class Mode : uint8_t { Pass, Partition, BlackHole, Delay, Slow };
    Mode mode = Mode::Pass;
    uint64_t delay_ms = 0;          // Delay
    uint64_t bytes_per_second = 0;  // Slow; at least 1

    static ProxyBehaviour pass() { return {}; }
    static ProxyBehaviour partition() { return {Mode::Partition, 0, 0}; }
    static ProxyBehaviour black_hole() { return {Mode::BlackHole, 0, 0}; }
    static ProxyBehaviour delay(uint64_t ms) { return {Mode::Delay, ms, 0}; }
    static ProxyBehaviour slow(uint64_t bytes_per_second) { return {Mode::Slow, 0, bytes_per_second}; }
};

// Counts since start, indexed by ProxyDirection where they have a direction.
struct ProxyStats {
    uint64_t accepted = 0;  // connections accepted, refused ones included
    uint64_t refused = 0;   // closed at accept by a partition, or the target could not be dialled
    uint64_t open = 0;      // connections being forwarded now
    std::array<uint64_t, 2> forwarded{};  // bytes written on
    std::array<uint64_t, 2> swallowed{};  // bytes read and dropped
};

class TcpProxy {
public:
    // Listens on 127.0.0.1 port 0 and forwards to the target address.
    static Result<std::unique_ptr<TcpProxy>> start(std::string_view target_host, uint16_t target_port);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    uint16_t port() const { return port_; }

    void set(ProxyDirection direction, ProxyBehaviour behaviour);
    void set_both(ProxyBehaviour behaviour);

    ProxyStats stats() const;
    // Waits until the predicate holds for the stats, at most `timeout`.
    bool wait_for(const std::function<bool(const ProxyStats&)>& predicate, std::chrono::milliseconds timeout) const;

    // Idempotent; afterwards the proxy holds no thread and no descriptor.
    void stop();

private:
    struct Chunk;
    struct Pipe;
    struct Link;

    TcpProxy(platform::Socket listener, uint16_t port, platform::SocketAddress target);
    void accept_loop();
    void admit(platform::Socket client);
    void reap_finished_links();
    void read_pipe(Link& link, ProxyDirection direction);
    void write_pipe(Link& link, ProxyDirection direction);
    void end_link(Link& link);
    ProxyBehaviour behaviour(ProxyDirection direction) const;
    bool partitioned() const;
    void count(const std::function<void(ProxyStats&)>& change);

    platform::Socket listener_;
    uint16_t port_;
    platform::SocketAddress target_;
    platform::Thread acceptor_;

    // Lock order: links_mutex_, then a pipe's mutex, then behaviour_mutex_
    // and stats_mutex_ (leaves, never held while taking another lock).
    std::mutex links_mutex_;
    std::list<std::unique_ptr<Link>> links_;
    bool stopping_ = false;  // guarded by links_mutex_; copied to each link
    bool stopped_ = false;

    mutable std::mutex behaviour_mutex_;
    std::array<ProxyBehaviour, 2> behaviour_{};

    mutable std::mutex stats_mutex_;
    mutable std::condition_variable stats_changed_;
    ProxyStats stats_;
};

}  // namespace qv::test
